/*
 * Provides bit-level H.264 helpers used by the readers and converters. It has a start-code search
 * and a walker over Annex-B units that reports each unit's bounds and type. It also has an RBSP
 * bit reader that steps over emulation-prevention bytes and decodes Exp-Golomb codes. A sequence
 * parameter set parser built on the reader gives the picture size, interlacing and VUI timing.
 * Last, a packet rewrite puts an access unit delimiter at the front of an access unit.
 */
#include "mux/LH264Syntax.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr size_t kNotFound = LAnnexBUnits::kNotFound;
constexpr size_t kSequenceParametersRead = 512;  // far more than any SPS up to its cropping

}  // namespace

// Returns the index of the first 00 of a 00 00 01 whose 01 lies at `from + 2` or later. For
// example, with bytes 00 00 01 65 and `from` 0, it finds the 01 at index 2 and returns 0. memchr
// jumps from one candidate 01 to the next.
size_t LFindAnnexBStartCode(const uint8_t* data, size_t size, size_t from) {
  // Starting at `from + 2` keeps `i - 2` from going below `from`, so the look-back never
  // underflows.
  for (size_t i = from + 2; i < size;) {
    const void* one = std::memchr(data + i, 1, size - i);
    if (!one) return kNotFound;
    i = size_t(static_cast<const uint8_t*>(one) - data);
    if (data[i - 1] == 0 && data[i - 2] == 0) return i - 2;
    ++i;
  }
  return kNotFound;
}

bool LAnnexBUnits::Next(Unit& unit) {
  size_t code = LFindAnnexBStartCode(data, size, position);
  // A start code with no header byte after it is not a unit.
  if (code == kNotFound || code + 3 >= size) return false;
  // One zero before the code is taken as part of a 4-byte start code, but only if it lies past
  // where this search began.
  unit.begin = code > position && data[code - 1] == 0 ? code - 1 : code;
  unit.payload = code + 3;
  unit.type = data[unit.payload] & 0x1F;
  // The next search starts at this payload, so it cannot find the same code again.
  position = unit.payload;
  return true;
}

size_t LAnnexBUnits::End(const Unit& unit) const {
  size_t next = LFindAnnexBStartCode(data, size, unit.payload);
  if (next == kNotFound) return size;
  // A zero just before the next code belongs to that code's 4-byte form. Any zeros before that
  // zero stay in this unit.
  return next > unit.payload && data[next - 1] == 0 ? next - 1 : next;
}

int LRbspBits::ReadBit() {
  if (bitInByte == 8) {
    ++byte;
    bitInByte = 0;
    // On entering a byte, an 03 that follows 00 00 is skipped; for example, 00 00 03 01 reads as
    // 00 00 01.
    if (byte < size && data[byte] == 3 && byte >= 2 && data[byte - 1] == 0 && data[byte - 2] == 0) ++byte;
  }
  if (byte >= size) return -1;
  return data[byte] >> (7 - bitInByte++) & 1;
}

bool LRbspBits::ReadBits(int count, uint32_t& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    int bit = ReadBit();
    if (bit < 0) return false;
    value = value << 1 | uint32_t(bit);
  }
  return true;
}

// Exp-Golomb decoding counts the leading zeros, then reads that many suffix bits. For example,
// bits 00101 give 2 zeros and suffix 01, so the value is (4 − 1) + 1 = 4.
bool LRbspBits::ReadUE(uint32_t& value) {
  int zeros = 0;
  for (;;) {
    int bit = ReadBit();
    if (bit < 0 || zeros > 31) return false;
    if (bit) break;
    ++zeros;
  }
  uint64_t suffix = 0;
  for (int i = 0; i < zeros; ++i) {
    int bit = ReadBit();
    if (bit < 0) return false;
    suffix = suffix << 1 | uint64_t(bit);
  }
  value = uint32_t((uint64_t(1) << zeros) - 1 + suffix);
  return true;
}

bool LRbspBits::ReadSE(int32_t& value) {
  uint32_t code;
  if (!ReadUE(code)) return false;
  // Odd codes give positive values and even codes negative ones: 1 gives 1, 2 gives −1, 3 gives 2
  // and 4 gives −2.
  value = code & 1 ? int32_t((code + 1) / 2) : -int32_t(code / 2);
  return true;
}

namespace {

// The video usability information up to its timing; a parameter set cut short there keeps its
// picture format and has no timing.
void ReadTiming(LRbspBits& bits, LH264PictureFormat& format) {
  uint32_t present, value, unitsInTick, timeScale, fixed;
  if (!bits.ReadBits(1, present) || !present) return;
  if (!bits.ReadBits(1, present)) return;  // aspect ratio
  // An aspect_ratio_idc of 255 is followed by two 16-bit fields, which are skipped.
  if (present && (!bits.ReadBits(8, value) || (value == 255 && (!bits.ReadBits(16, value) || !bits.ReadBits(16, value)))))
    return;
  if (!bits.ReadBits(1, present) || (present && !bits.ReadBits(1, value))) return;  // overscan
  if (!bits.ReadBits(1, present)) return;                                         // video signal type
  if (present) {
    uint32_t colourDescription;
    // Four bits of video format and range, then 24 bits of colour description when that flag is
    // set.
    if (!bits.ReadBits(4, value) || !bits.ReadBits(1, colourDescription) ||
        (colourDescription && !bits.ReadBits(24, value)))
      return;
  }
  if (!bits.ReadBits(1, present) || (present && (!bits.ReadUE(value) || !bits.ReadUE(value)))) return;  // chroma
  if (!bits.ReadBits(1, present) || !present) return;
  // A zero tick or a zero time scale leaves the format's timing untouched.
  if (!bits.ReadBits(32, unitsInTick) || !bits.ReadBits(32, timeScale) || !bits.ReadBits(1, fixed) || !unitsInTick ||
      !timeScale)
    return;
  format.unitsInTick = unitsInTick;
  format.timeScale = timeScale;
  format.fixedFrameRate = fixed;
}

}  // namespace

bool LReadH264PictureFormat(const uint8_t* payload, size_t size, LH264PictureFormat& format) {
  LRbspBits bits(payload, std::min(size, kSequenceParametersRead));
  uint32_t profile, skipped, chromaFormat = 1, value;
  int32_t delta;
  // profile_idc, then 16 bits of constraint flags and level, then seq_parameter_set_id.
  if (!bits.ReadBits(8, profile) || !bits.ReadBits(16, skipped) || !bits.ReadUE(value)) return false;
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    // The profiles listed above carry chroma format, bit depths and scaling lists. Other profiles
    // keep chromaFormat 1.
    if (!bits.ReadUE(chromaFormat) || chromaFormat > 3) return false;
    if (chromaFormat == 3 && !bits.ReadBits(1, value)) return false;  // separate colour planes
    uint32_t scalingMatrix;
    if (!bits.ReadUE(value) || !bits.ReadUE(value) || !bits.ReadBits(1, value) || !bits.ReadBits(1, scalingMatrix))
      return false;
    for (int list = 0; scalingMatrix && list < (chromaFormat == 3 ? 12 : 8); ++list) {
      uint32_t present;
      if (!bits.ReadBits(1, present)) return false;
      // Lists 0–5 have 16 coefficients and later lists have 64; a list ends early when `next`
      // becomes 0. The values are only skipped.
      for (int j = 0, last = 8, next = 8; present && j < (list < 6 ? 16 : 64) && next != 0; ++j) {
        if (!bits.ReadSE(delta)) return false;
        // Adding 256 keeps the sum non-negative before the modulo. For example, last 8 and delta
        // −8 give 0, which ends the list.
        next = (last + delta + 256) % 256;
        if (next) last = next;
      }
    }
  }
  uint32_t pocType;
  if (!bits.ReadUE(value) || !bits.ReadUE(pocType)) return false;
  if (pocType == 0 && !bits.ReadUE(value)) return false;
  if (pocType == 1) {
    uint32_t cycle;
    // A cycle longer than 255 is refused, which also bounds the loop below.
    if (!bits.ReadBits(1, value) || !bits.ReadSE(delta) || !bits.ReadSE(delta) || !bits.ReadUE(cycle) || cycle > 255)
      return false;
    for (uint32_t i = 0; i < cycle; ++i)
      if (!bits.ReadSE(delta)) return false;
  }
  uint32_t widthInMbs, heightInMapUnits, frameMbsOnly, cropping, crop[4] = {};
  // max_num_ref_frames, the gaps flag, the width in macroblocks, the height in map units, and
  // frame_mbs_only_flag.
  if (!bits.ReadUE(value) || !bits.ReadBits(1, value) || !bits.ReadUE(widthInMbs) || !bits.ReadUE(heightInMapUnits) ||
      !bits.ReadBits(1, frameMbsOnly))
    return false;
  if (!frameMbsOnly && !bits.ReadBits(1, value)) return false;
  if (!bits.ReadBits(1, value) || !bits.ReadBits(1, cropping)) return false;
  for (int i = 0; cropping && i < 4; ++i)
    if (!bits.ReadUE(crop[i])) return false;
  uint64_t cropX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
  // Crop units follow the chroma format: 4:2:0 and 4:2:2 count in 2 pixels across. Down, 4:2:0
  // counts in 2 pixels and field coding doubles that. For example, widthInMbs 119 gives 1920
  // pixels, and heightInMapUnits 67 with frame coding gives 1088. A bottom crop of 4 then cuts 2 ×
  // 4 = 8 rows, leaving 1080.
  uint64_t cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
  uint64_t fullWidth = (uint64_t(widthInMbs) + 1) * 16;
  uint64_t fullHeight = (uint64_t(heightInMapUnits) + 1) * 16 * (2 - frameMbsOnly);
  uint64_t cutX = cropX * (uint64_t(crop[0]) + crop[1]), cutY = cropY * (uint64_t(crop[2]) + crop[3]);
  // Refuses a crop that takes the whole picture, and sizes over 16 bits.
  if (cutX >= fullWidth || cutY >= fullHeight || fullWidth > 0xFFFF || fullHeight > 0xFFFF) return false;
  format.width = uint32_t(fullWidth - cutX);
  format.height = uint32_t(fullHeight - cutY);
  format.interlaced = !frameMbsOnly;
  // Timing that is absent or cut short does not fail the parse.
  ReadTiming(bits, format);
  return true;
}

bool LFindH264PictureFormat(const uint8_t* data, size_t size, LH264PictureFormat& format) {
  LAnnexBUnits units(data, size);
  LAnnexBUnits::Unit unit;
  // Only units before the first slice are searched, and the first sequence set that parses wins.
  while (units.Next(unit) && !LIsH264Slice(unit.type)) {
    if (unit.type == kH264SPS && LReadH264PictureFormat(data + unit.payload + 1, units.End(unit) - unit.payload - 1, format))
      return true;
  }
  return false;
}

bool LEnsureAccessUnitDelimiter(LMediaPacket& packet) {
  static const uint8_t kDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  const uint8_t* data = packet.data.array;
  // A null array or a size of zero or less counts as empty; the packet then gets the delimiter
  // alone.
  size_t size = packet.size > 0 && data ? size_t(packet.size) : 0;
  LAnnexBUnits units(data, size);
  LAnnexBUnits::Unit unit;
  size_t delimiterBegin = 0, delimiterEnd = 0;
  bool first = true, found = false;
  // Only units before the first slice are searched; a delimiter after a slice is not moved.
  while (!found && units.Next(unit) && !LIsH264Slice(unit.type)) {
    if (unit.type == kH264Delimiter) {
      // The first unit is already a delimiter, so the packet stays as it is.
      if (first) return true;
      delimiterBegin = unit.begin;
      delimiterEnd = units.End(unit);
      found = true;
    }
    first = false;
  }
  size_t delimiterSize = found ? delimiterEnd - delimiterBegin : sizeof kDelimiter;
  size_t total = found ? size : size + sizeof kDelimiter;
  // The new size must fit packet.size, which is 32 bits.
  if (total > size_t(INT32_MAX)) return false;
  LArray<unsigned char> with;
  if (!with.SetArraySizeLarge(total)) return false;
  if (found) {
    // The delimiter, then what stood before it, then the rest.
    std::memcpy(with.array, data + delimiterBegin, delimiterSize);
    std::memcpy(with.array + delimiterSize, data, delimiterBegin);
    // The rest keeps its offsets, since delimiterSize + delimiterBegin == delimiterEnd.
    std::memcpy(with.array + delimiterEnd, data + delimiterEnd, size - delimiterEnd);
  } else {
    std::memcpy(with.array, kDelimiter, sizeof kDelimiter);
    if (size) std::memcpy(with.array + sizeof kDelimiter, data, size);
  }
  // The packet is replaced only here, so every earlier false return leaves it unchanged.
  packet.data = std::move(with);
  packet.size = int32_t(total);
  return true;
}
