#pragma once
// Program table sections of MPEG-2 systems streams: the CRC_32 that ends every section and a
// helper that writes a long-form section (table_id, section_length, body, CRC) through a writer.

#include <cstddef>
#include <cstdint>

#include "foundation/LByteWriter.h"

// CRC_32 of MPEG-2 systems Annex A: polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, no final inversion.
uint32_t LMpegCRC32(const uint8_t* data, size_t size);

// Begin writes table_id and a placeholder length; the caller writes the body; End fills in the
// 12-bit section_length under the four high bits given (0xB for PAT and PMT: syntax indicator
// and reserved bits) and appends the CRC over the whole section.
class LMpegSection {
 public:
  static constexpr size_t kMaxSectionLength = 1021;  // section_length of a program table

  LMpegSection(LByteWriter& writer, uint8_t tableId, uint8_t lengthHighBits = 0xB);
  // False when the section is longer than a section may be or the writer ran out of room.
  bool End();

 private:
  LByteWriter& writer;
  size_t start;
  uint8_t highBits;
};
