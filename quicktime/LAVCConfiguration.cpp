/*
 * Converts H.264 avcC parameter sets and length-prefixed NAL units into an Annex-B stream by
 * putting a start code before each unit. Both routines move an offset through the input and stop
 * at the first length that would run past its end.
 */
#include "quicktime/LAVCConfiguration.h"

namespace {

const unsigned char kStartCode4Bytes[4] = {0, 0, 0, 1};

// Appends every non-empty parameter set of a count-prefixed list; false when the record ends first.
bool ReadParameterSets(const unsigned char* record, size_t size, size_t& at, unsigned count,
                       std::vector<unsigned char>& out) {
  for (unsigned i = 0; i < count; ++i) {
    if (at + 2 > size) return false;
    // A 16-bit big-endian length: the bytes 01 02 give 258.
    size_t length = size_t(record[at]) << 8 | record[at + 1];
    at += 2;
    if (length > size - at) return false;
    if (length) {
      out.insert(out.end(), kStartCode4Bytes, kStartCode4Bytes + 4);
      out.insert(out.end(), record + at, record + at + length);
    }
    at += length;
  }
  return true;
}

}  // namespace

bool LParseAVCConfiguration(const unsigned char* record, size_t size, uint8_t& nalLengthSize,
                            std::vector<unsigned char>& spsAnnexB, std::vector<unsigned char>& ppsAnnexB) {
  if (!record || size < 6) return false;
  // Only the low two bits of byte 4 are used, so 0xFF gives a length size of 4.
  nalLengthSize = uint8_t((record[4] & 3) + 1);
  size_t at = 6;
  // The SPS count is the low five bits of byte 5. A truncated SPS list, or a record with no PPS
  // count byte, still returns true with whatever was appended.
  if (!ReadParameterSets(record, size, at, record[5] & 31u, spsAnnexB) || at >= size) return true;
  unsigned pictureSets = record[at++];
  ReadParameterSets(record, size, at, pictureSets, ppsAnnexB);
  return true;
}

void LAppendAnnexBUnits(std::vector<unsigned char>& out, const unsigned char* data, size_t size, unsigned lengthSize,
                        const unsigned char* startCode, size_t startCodeSize) {
  if (lengthSize < 1 || lengthSize > 4 || !data) return;
  uint64_t consumed = 0;
  // The offset is 64-bit so that offset plus a 4-byte length cannot overflow. With lengthSize 2,
  // the bytes 00 02 AA BB append the start code followed by AA BB.
  while (consumed + lengthSize <= size) {
    uint64_t length = 0;
    for (unsigned i = 0; i < lengthSize; ++i) length = length << 8 | data[consumed + i];
    if (consumed + lengthSize + length > size) break;  // a truncated last unit is dropped
    const unsigned char* unit = data + consumed + lengthSize;
    out.insert(out.end(), startCode, startCode + startCodeSize);
    out.insert(out.end(), unit, unit + length);
    consumed += lengthSize + length;
  }
}
