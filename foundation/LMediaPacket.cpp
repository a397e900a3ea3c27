/*
 * Writes and reads the 40-byte packet record at fixed little-endian offsets. Signed times and
 * counts travel as their bit patterns, so kNoTime and negative values survive a round trip. Bytes
 * 0-3 and 28-31 are always written as zero.
 */
#include "foundation/LMediaPacket.h"

#include <cstring>

#include "foundation/LByteOrder.h"

void LMediaPacketToWire(const LMediaPacket& packet, uint8_t* out) {
  std::memset(out, 0, LMediaPacket::kWireSize);  // next (0) and data (28) carry no address
  LPutLE64(out + 4, uint64_t(packet.pts));
  LPutLE64(out + 12, uint64_t(packet.dts));
  LPutLE32(out + 20, uint32_t(packet.timeBase.num));
  LPutLE32(out + 24, uint32_t(packet.timeBase.den));
  LPutLE32(out + 32, uint32_t(packet.size));
  LPutLE32(out + 36, uint32_t(packet.flags));
}

void LMediaPacketFromWire(const uint8_t* in, LMediaPacket& packet) {
  packet.pts = int64_t(LGetLE64(in + 4));
  packet.dts = int64_t(LGetLE64(in + 12));
  packet.timeBase = {int32_t(LGetLE32(in + 20)), int32_t(LGetLE32(in + 24))};
  packet.size = int32_t(LGetLE32(in + 32));
  packet.flags = int32_t(LGetLE32(in + 36));
}
