#pragma once
// The H.264 decoder configuration record ('avcC', ISO/IEC 14496-15) and length-prefixed NAL units:
// what the encoder and the editor's side both need to turn frames into an Annex-B stream.

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads the NAL length size ((byte 4 & 3) + 1) and every non-empty SPS and PPS, each appended with
// a 00 00 00 01 start code. Nothing is read beyond size; false when the record is shorter than its
// fixed part (the outputs are then left as they were).
bool LParseAVCConfiguration(const unsigned char* record, size_t size, uint8_t& nalLengthSize,
                            std::vector<unsigned char>& spsAnnexB, std::vector<unsigned char>& ppsAnnexB);

// Appends each unit of a frame whose units carry lengthSize-byte big-endian lengths (1 to 4), each
// after startCode; a truncated last unit is dropped.
void LAppendAnnexBUnits(std::vector<unsigned char>& out, const unsigned char* data, size_t size, unsigned lengthSize,
                        const unsigned char* startCode, size_t startCodeSize);
