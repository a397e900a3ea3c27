/*
 * Computes the MPEG-2 systems CRC_32 from a 256-entry table built at compile time. It also
 * brackets a section: the constructor writes table_id and a zero length, and End patches
 * section_length and appends the CRC.
 */
#include "mux/LMpegSection.h"

#include <array>

namespace {

// Entry i: the CRC register after shifting i << 24 through eight steps of the polynomial.
constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCRCTable = MakeCRCTable();

}  // namespace

uint32_t LMpegCRC32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ kCRCTable[(crc >> 24) ^ data[i]];
  return crc;
}

LMpegSection::LMpegSection(LByteWriter& writer, uint8_t tableId, uint8_t lengthHighBits)
    : writer(writer), start(writer.Position()), highBits(lengthHighBits) {
  writer.Put8(tableId);
  writer.PutBE16(0);
}

bool LMpegSection::End() {
  // section_length counts the bytes after the 3-byte table_id and length field, plus the 4 CRC
  // bytes not yet written. With a 10-byte body, Position() - start is 13, so the length is 13 - 3
  // + 4 = 14.
  size_t length = writer.Position() - start - 3 + 4;  // after section_length, through the CRC
  if (writer.Overflowed() || length > kMaxSectionLength) return false;
  writer.PatchBE16(start + 1, uint32_t(highBits) << 12 | uint32_t(length));
  // The CRC covers the section from table_id through the body. It is taken after the length is
  // patched, so the length is included in it.
  writer.PutBE32(LMpegCRC32(writer.At(start), writer.Position() - start));
  return !writer.Overflowed();
}
