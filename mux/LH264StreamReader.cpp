#include "mux/LH264StreamReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kReadSize = 1 << 20;
constexpr size_t kInspectBytes = 512;  // a slice header's start, or a sequence parameter set
constexpr size_t kNotFound = size_t(-1);

enum NalType { kSlice = 1, kSlicePartitionA = 2, kIDRSlice = 5, kSEI = 6, kSPS = 7, kPPS = 8, kDelimiter = 9 };

// Exp-Golomb reads over the start of a NAL unit's payload, skipping emulation prevention bytes.
class RbspBits {
 public:
  RbspBits(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool ReadBits(int count, uint32_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      int bit = ReadBit();
      if (bit < 0) return false;
      value = value << 1 | uint32_t(bit);
    }
    return true;
  }
  bool ReadSE(int32_t& value) {
    uint32_t code;
    if (!ReadUE(code)) return false;
    value = code & 1 ? int32_t((code + 1) / 2) : -int32_t(code / 2);
    return true;
  }
  bool ReadUE(uint32_t& value) {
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

 private:
  int ReadBit() {
    if (bitInByte == 8) {
      ++byte;
      bitInByte = 0;
      if (byte < size && data[byte] == 3 && byte >= 2 && data[byte - 1] == 0 && data[byte - 2] == 0) ++byte;
    }
    if (byte >= size) return -1;
    return data[byte] >> (7 - bitInByte++) & 1;
  }

  const uint8_t* data;
  size_t size;
  size_t byte = 0;
  int bitInByte = 0;
};

// The picture size from a sequence parameter set (after its NAL header byte); false when it
// cannot be read.
bool ReadPictureSize(RbspBits& bits, uint32_t& width, uint32_t& height) {
  uint32_t profile, skipped, chromaFormat = 1, value;
  int32_t delta;
  if (!bits.ReadBits(8, profile) || !bits.ReadBits(16, skipped) || !bits.ReadUE(value)) return false;
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    if (!bits.ReadUE(chromaFormat) || chromaFormat > 3) return false;
    if (chromaFormat == 3 && !bits.ReadBits(1, value)) return false;  // separate colour planes
    uint32_t scalingMatrix;
    if (!bits.ReadUE(value) || !bits.ReadUE(value) || !bits.ReadBits(1, value) || !bits.ReadBits(1, scalingMatrix))
      return false;
    for (int list = 0; scalingMatrix && list < (chromaFormat == 3 ? 12 : 8); ++list) {
      uint32_t present;
      if (!bits.ReadBits(1, present)) return false;
      for (int j = 0, last = 8, next = 8; present && j < (list < 6 ? 16 : 64) && next != 0; ++j) {
        if (!bits.ReadSE(delta)) return false;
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
    if (!bits.ReadBits(1, value) || !bits.ReadSE(delta) || !bits.ReadSE(delta) || !bits.ReadUE(cycle) || cycle > 255)
      return false;
    for (uint32_t i = 0; i < cycle; ++i)
      if (!bits.ReadSE(delta)) return false;
  }
  uint32_t widthInMbs, heightInMapUnits, frameMbsOnly, cropping, crop[4] = {};
  if (!bits.ReadUE(value) || !bits.ReadBits(1, value) || !bits.ReadUE(widthInMbs) || !bits.ReadUE(heightInMapUnits) ||
      !bits.ReadBits(1, frameMbsOnly))
    return false;
  if (!frameMbsOnly && !bits.ReadBits(1, value)) return false;
  if (!bits.ReadBits(1, value) || !bits.ReadBits(1, cropping)) return false;
  for (int i = 0; cropping && i < 4; ++i)
    if (!bits.ReadUE(crop[i])) return false;
  uint64_t cropX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
  uint64_t cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
  uint64_t fullWidth = (uint64_t(widthInMbs) + 1) * 16, fullHeight = (uint64_t(heightInMapUnits) + 1) * 16 * (2 - frameMbsOnly);
  uint64_t cutX = cropX * (uint64_t(crop[0]) + crop[1]), cutY = cropY * (uint64_t(crop[2]) + crop[3]);
  if (cutX >= fullWidth || cutY >= fullHeight || fullWidth > 0xFFFF || fullHeight > 0xFFFF) return false;
  width = uint32_t(fullWidth - cutX);
  height = uint32_t(fullHeight - cutY);
  return true;
}

}  // namespace

LH264StreamReader::~LH264StreamReader() {
  if (descriptor >= 0) ::close(descriptor);
}

bool LH264StreamReader::Open(const std::string& filePath) {
  path = filePath;
  descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    errorText = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) fileSize = uint64_t(status.st_size);
  return true;
}

LH264StreamReader::Result LH264StreamReader::Fail(const std::string& text) {
  errorText = path + ": " + text;
  return kError;
}

bool LH264StreamReader::Refill() {
  if (unitStart > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(unitStart));
    scan -= unitStart;
    unitStart = 0;
  }
  size_t old = buffer.size();
  buffer.resize(old + kReadSize);
  ssize_t got;
  do {
    got = ::read(descriptor, buffer.data() + old, kReadSize);
  } while (got < 0 && errno == EINTR);
  buffer.resize(old + (got > 0 ? size_t(got) : 0));
  if (got < 0) {
    Fail(std::string("read failed: ") + std::strerror(errno));
    return false;
  }
  if (got == 0) atEnd = true;
  bytesRead += uint64_t(got);
  return true;
}

size_t LH264StreamReader::FindStartCode(size_t from) const {
  const uint8_t* base = buffer.data();
  size_t size = buffer.size();
  for (size_t i = from + 2; i < size;) {
    const void* one = std::memchr(base + i, 1, size - i);
    if (!one) return kNotFound;
    i = size_t(static_cast<const uint8_t*>(one) - base);
    if (base[i - 1] == 0 && base[i - 2] == 0) return i - 2;
    ++i;
  }
  return kNotFound;
}

LH264StreamReader::NalInfo LH264StreamReader::Inspect(size_t payload) {
  NalInfo info{buffer[payload] & 0x1F, false, false};
  if (info.type == kSPS) {
    RbspBits bits(buffer.data() + payload + 1, std::min(kInspectBytes, buffer.size() - payload - 1));
    uint32_t width, height;
    if (ReadPictureSize(bits, width, height)) {
      pictureWidth = width;
      pictureHeight = height;
    }
    return info;
  }
  if (info.type != kSlice && info.type != kSlicePartitionA && info.type != kIDRSlice) return info;
  size_t available = std::min(kInspectBytes, buffer.size() - payload - 1);
  RbspBits bits(buffer.data() + payload + 1, available);
  uint32_t firstMb = 0, sliceType = 0;
  if (!bits.ReadUE(firstMb)) return info;
  info.startsPicture = firstMb == 0;
  if (bits.ReadUE(sliceType)) info.isBSlice = sliceType % 5 == 1;
  return info;
}

LH264StreamReader::Result LH264StreamReader::Emit(size_t end, LH264AccessUnit& unit) {
  unit.bytes.assign(buffer.begin() + std::ptrdiff_t(unitStart), buffer.begin() + std::ptrdiff_t(end));
  unit.isKeyFrame = pending.isKeyFrame;
  unit.hasDelimiter = pending.hasDelimiter;
  unitStart = end;
  pending = LH264AccessUnit();
  unitHasNal = unitHasSlice = false;
  ++unitsRead;
  return kUnit;
}

LH264StreamReader::Result LH264StreamReader::Next(LH264AccessUnit& unit) {
  if (descriptor < 0) return Fail("not open");
  for (;;) {
    size_t startCode = FindStartCode(scan);
    bool inspectable = startCode != kNotFound && startCode + 3 + 1 + kInspectBytes <= buffer.size();
    if (!inspectable && !atEnd) {
      if (startCode == kNotFound && buffer.size() >= 2 && buffer.size() - 2 > scan) scan = buffer.size() - 2;
      if (!Refill()) return kError;
      continue;
    }
    if (startCode == kNotFound || startCode + 3 >= buffer.size()) {
      if (unitsRead == 0 && !unitHasSlice)
        return Fail("no H.264 pictures found (is it an elementary stream in Annex-B form?)");
      if (!unitHasSlice) return kEnd;  // trailing units without a picture are dropped
      return Emit(buffer.size(), unit);
    }
    if (unitsRead == 0 && !unitHasNal) {
      for (size_t i = unitStart; i < startCode; ++i)
        if (buffer[i] != 0) return Fail("does not begin with a start code: not an H.264 elementary stream in Annex-B form");
    }
    size_t nalStart = startCode;
    while (nalStart > unitStart && buffer[nalStart - 1] == 0) --nalStart;
    NalInfo nal = Inspect(startCode + 3);
    scan = startCode + 3;
    if (nal.isBSlice)
      return Fail("holds B slices (pictures out of order), which cannot be given times without decoding; "
                  "encode it without B-frames (x264: --bframes 0)");
    bool isSlice = nal.type >= kSlice && nal.type <= kIDRSlice;
    bool beginsUnit = (nal.type == kDelimiter && unitHasNal) ||
                      (unitHasSlice && ((isSlice && nal.startsPicture) || nal.type == kSEI || nal.type == kSPS ||
                                        nal.type == kPPS || (nal.type >= 14 && nal.type <= 18)));
    Result result = beginsUnit ? Emit(nalStart, unit) : kError;
    if (!unitHasNal && nal.type == kDelimiter) pending.hasDelimiter = true;
    unitHasNal = true;
    if (isSlice) unitHasSlice = true;
    if (nal.type == kIDRSlice) pending.isKeyFrame = true;
    if (beginsUnit) return result;
  }
}
