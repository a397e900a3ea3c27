/*
 * Turns container access units into the Annex-B bytes a transport stream carries. Configure resets
 * the state, then reads either an 'avcC' record, which sets the unit length width and stores its
 * parameter sets, or Annex-B parameter sets. Convert splits a packet with SplitUnits into `units`,
 * whose pointers point into the caller's bytes and are valid only until the next split. It then
 * records any parameter sets, judges the key frame from the first slice and the SEIs before it,
 * and writes every unit behind a 4-byte start code. Remember keeps the latest set for each id, so
 * sets met in the stream replace configured sets with the same id.
 */
#include "mux/LH264AnnexBConverter.h"

#include "mux/LH264Syntax.h"

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr int kRecoveryPointSEI = 6;

int TypeOf(const uint8_t* unit) { return unit[0] & 0x1F; }

// The id a parameter set is known by: a picture set's comes first in its payload, a sequence
// set's after the profile, constraint and level bytes.
bool ParameterSetId(const uint8_t* unit, size_t size, uint32_t& id) {
  // The unit still has its one-byte NAL header. A sequence set also has its profile, constraint
  // and level bytes before the id, so it skips 4 bytes; a picture set skips 1.
  size_t skip = TypeOf(unit) == kH264SPS ? 4 : 1;
  if (size <= skip) return false;
  LRbspBits bits(unit + skip, size - skip);
  return bits.ReadUE(id);
}

// slice_type 2 (I) or 4 (SI), also as 7 and 9 (every slice of the picture of that type).
bool IsIntraSlice(const uint8_t* unit, size_t size) {
  LRbspBits bits(unit + 1, size - 1);
  uint32_t firstMacroblock = 0, sliceType = 0;
  return bits.ReadUE(firstMacroblock) && bits.ReadUE(sliceType) && (sliceType % 5 == 2 || sliceType % 5 == 4);
}

// Walks the SEI messages one after another. For example, type bytes FF 05 add up to type 260. A
// recovery point returns true before its payload is read.
bool HasRecoveryPoint(const uint8_t* unit, size_t size) {
  LRbspBits bits(unit + 1, size - 1);
  for (;;) {
    uint32_t type = 0, length = 0, byte = 0;
    do {
      if (!bits.ReadBits(8, byte)) return false;
      type += byte;
    } while (byte == 0xFF);
    if (type == kRecoveryPointSEI) return true;
    do {
      if (!bits.ReadBits(8, byte)) return false;
      length += byte;
    } while (byte == 0xFF);
    // Skips this message's payload byte by byte; a payload that runs past the unit ends the search
    // with false.
    for (uint32_t i = 0; i < length; ++i)
      if (!bits.ReadBits(8, byte)) return false;
    // rbsp_trailing_bits: 0x80 ends the messages.
    LRbspBits peek = bits;
    // Reads from a copy, so that when another message follows, its first type byte is not
    // consumed.
    if (!peek.ReadBits(8, byte) || byte == 0x80) return false;
  }
}

}  // namespace

bool LH264AnnexBConverter::Configure(const uint8_t* configuration, size_t size, std::string& error) {
  lengthSize = 0;
  sequenceSets.clear();
  pictureSets.clear();
  // An empty configuration means Annex-B units follow with no known sets.
  if (size == 0) return true;
  // An 'avcC' record begins with configurationVersion 1. An Annex-B start code begins with 0, so
  // those bytes take this branch.
  if (configuration[0] != 1) {
    // Annex-B parameter sets in place of a record (transport streams, bare streams).
    std::string ignored;  // a configuration without units states no sets
    // lengthSize was just reset to 0, so SplitUnits parses Annex-B here. Bytes without units leave
    // no sets and still succeed.
    if (SplitUnits(configuration, size, ignored))
      for (const Unit& unit : units) Remember(unit);
    return true;
  }
  // configurationVersion, profile, compatibility, level, 6 bits + lengthSizeMinusOne, 3 bits +
  // the number of sequence sets; each set behind a 16-bit length; the number of picture sets.
  if (size < 7) {
    error = "the H.264 decoder configuration is cut short";
    return false;
  }
  // The low two bits are lengthSizeMinusOne; for example, byte 4 equal to 0xFF gives 4-byte
  // lengths.
  lengthSize = (configuration[4] & 3) + 1;
  if (lengthSize == 3) {
    error = "the H.264 decoder configuration states 3-byte unit lengths, which no stream uses";
    return false;
  }
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) break;  // a record without picture sets: they come in the stream
    // The first list's count is the low 5 bits of its byte; the second list's count is the whole
    // byte.
    unsigned count = list == 0 ? configuration[at] & 0x1F : configuration[at];
    ++at;
    for (unsigned i = 0; i < count; ++i) {
      // The first test makes sure both length bytes exist before the second test reads them.
      if (at + 2 > size || at + 2 + (size_t(configuration[at]) << 8 | configuration[at + 1]) > size) {
        error = "a parameter set runs past the end of the H.264 decoder configuration";
        return false;
      }
      size_t length = size_t(configuration[at]) << 8 | configuration[at + 1];
      // Remember goes by each unit's own type, so the list a set came from does not decide where
      // it is stored.
      if (length > 0) Remember({configuration + at + 2, length});
      at += 2 + length;
    }
  }
  return true;
}

bool LH264AnnexBConverter::SplitUnits(const uint8_t* data, size_t size, std::string& error) {
  units.clear();
  if (lengthSize == 0) {
    LAnnexBUnits found(data, size);
    LAnnexBUnits::Unit unit;
    while (found.Next(unit)) {
      size_t end = found.End(unit);
      while (end > unit.payload && data[end - 1] == 0) --end;  // a 4-byte start code's zero, or trailing zeros
      if (end > unit.payload) units.push_back({data + unit.payload, end - unit.payload});
    }
  } else {
    for (size_t at = 0; at < size;) {
      if (size - at < size_t(lengthSize)) {
        error = "a NAL unit's length is cut short at the end of its packet";
        return false;
      }
      size_t length = 0;
      // The length is big-endian; for example, 4-byte lengths 00 00 01 2C give 300.
      for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + size_t(i)];
      at += size_t(lengthSize);
      // Compared with the bytes left rather than `at + length`, so a huge length cannot wrap the
      // sum.
      if (length > size - at) {
        error = "a NAL unit's length (" + std::to_string(length) + " bytes) runs past the end of its packet";
        return false;
      }
      // A zero-length unit is skipped but is not an error; a packet made only of such units fails
      // below.
      if (length > 0) units.push_back({data + at, length});
      at += length;
    }
  }
  if (units.empty()) {
    error = "a packet without a NAL unit";
    return false;
  }
  return true;
}

void LH264AnnexBConverter::Remember(const Unit& unit) {
  int type = TypeOf(unit.data);
  uint32_t id = 0;
  // A set whose id cannot be read is dropped. Assigning into the map replaces an earlier set with
  // the same id.
  if ((type == kH264SPS || type == kH264PPS) && ParameterSetId(unit.data, unit.size, id))
    (type == kH264SPS ? sequenceSets : pictureSets)[id].assign(unit.data, unit.data + unit.size);
}

bool LH264AnnexBConverter::Convert(const uint8_t* data, size_t size, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  if (!SplitUnits(data, size, error)) return false;
  // Only the first slice decides the picture type, and only SEIs before it count toward a recovery
  // point.
  bool ownSets = false, idr = false, intra = false, recoveryPoint = false, sliceSeen = false;
  for (const Unit& unit : units) {
    int type = TypeOf(unit.data);
    if (type == kH264SPS || type == kH264PPS) {
      ownSets = true;
      Remember(unit);
    } else if (type == kH264SEI && !sliceSeen) {
      recoveryPoint = recoveryPoint || HasRecoveryPoint(unit.data, unit.size);
    } else if (LIsH264Slice(type) && !sliceSeen) {
      sliceSeen = true;
      idr = type == kH264IDRSlice;
      intra = IsIntraSlice(unit.data, unit.size);
    }
  }
  // Stored in the member for KeyFrame().
  keyFrame = idr || (intra && recoveryPoint);
  // A packet carrying any sequence or picture set of its own gets nothing put in front of it.
  if (keyFrame && !ownSets) out = ParameterSets();
  for (const Unit& unit : units) {
    // Every unit gets a 4-byte start code, whether it had a 3-byte or a 4-byte one in the input.
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return true;
}

std::vector<uint8_t> LH264AnnexBConverter::ParameterSets() const {
  std::vector<uint8_t> out;
  // All sequence sets come first, then all picture sets, each in ascending id order because
  // std::map keeps its keys sorted.
  for (const auto* sets : {&sequenceSets, &pictureSets})
    for (const auto& set : *sets) {
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), set.second.begin(), set.second.end());
    }
  return out;
}
