/*
 * Builds single 188-byte transport packets. LTSPacketHeader holds the 4-byte header and an
 * optional adaptation field for a PCR and stuffing, and LTSPacket adds a payload of up to 184
 * bytes and, when hasExtraHeader is set, a 4-byte prefix. The Init methods fill the payload with a
 * PAT, PMT or SIT section padded with 0xFF, or with a null payload, while InitPayloadPacket lets
 * PreparePayload decide how much data fits. WritePacket serialises prefix, header and payload into
 * the caller's room.
 */
#include "mux/LTSPacket.h"

#include <cstring>

#include "foundation/LByteWriter.h"
#include "mux/LMpegSection.h"

namespace {

constexpr uint16_t kPATPid = 0x0000;
constexpr uint16_t kPMTPid = 0x0100;
constexpr uint16_t kSITPid = 0x001F;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint16_t kPCRPid = 0x1001;  // the multiplexer's PCR-only packets
constexpr uint16_t kReservedPidBits = 0xE000;
constexpr uint8_t kPCRFlag = 0x10;
// 188 minus the 4 header bytes and the length byte itself.
constexpr unsigned kMaxAdaptationFieldLength = 183;
// 1 pointer byte + 8 section header bytes + 42 × 4 + 4 CRC bytes = 181 of 184; a 43rd entry would
// need 185.
constexpr unsigned kMaxPATEntries = 42;

// Selection information section body between section_length and the CRC: 16 reserved bits,
// version 0 / current, section 0 of 0, a transmission info loop of one partial transport
// stream descriptor (peak rate 0x015AAE × 400 bit/s, smoothing rate and buffer undefined), and
// one service (0x0001, running status 0, no descriptors).
constexpr uint8_t kSITBody[] = {0xFF, 0xFF, 0xC1, 0x00, 0x00, 0xF0, 0x0A, 0x63, 0x08, 0xC1, 0x5A,
                                0xAE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00};
constexpr uint8_t kSITTableId = 0x7F;
constexpr uint8_t kSITLengthHighBits = 0xF;

// After a table section, the rest of the payload is stuffing.
void FillTablePayload(LTSPacket& packet, LByteWriter& writer) {
  // Stuffing fills the payload to 184 bytes, so table packets never need an adaptation field.
  writer.PutFill(0xFF, kTSPayloadSize - writer.Position());
  packet.payloadLength = kTSPayloadSize;
}

}  // namespace

bool LTSPacketHeader::AddPCR(unsigned long long pcr) {
  // A second PCR is refused.
  if (hasAdaptationField && (adaptationField[0] & kPCRFlag)) return false;
  // A missing or zero-length field first gets its flags byte.
  if (!hasAdaptationField || adaptationFieldLength == 0) {
    adaptationField[0] = 0;
    adaptationFieldLength = 1;
  }
  if (adaptationFieldLength + 6u > kMaxAdaptationFieldLength) return false;
  hasAdaptationField = true;
  adaptationField[0] |= kPCRFlag;
  // The 27 MHz value splits into a 33-bit base and an extension below 300: pcr 27000301 gives base
  // 90001 and extension 1.
  unsigned long long base = (pcr / 300) & 0x1FFFFFFFFull;
  unsigned extension = unsigned(pcr % 300);
  LByteWriter writer(adaptationField + 1, 6);
  writer.PutBE32(uint32_t(base >> 1));
  // Base bit 0 goes in the top bit, then six reserved 1 bits (0x7E), then extension bit 8.
  writer.Put8(uint32_t(base & 1) << 7 | 0x7E | extension >> 8);
  writer.Put8(extension & 0xFF);
  adaptationFieldLength += 6;
  return true;
}

void LTSPacketHeader::AddFillerData(unsigned char count) {
  if (count == 0) return;
  // One byte of stuffing is the length byte alone, in a field of length 0.
  if (count == 1 && !hasAdaptationField) {
    hasAdaptationField = true;
    adaptationFieldLength = 0;
    return;
  }
  if (!hasAdaptationField || adaptationFieldLength == 0) {
    // A field of its own: the length byte and the flags byte take two of the count.
    bool hadLengthByte = hasAdaptationField;
    hasAdaptationField = true;
    adaptationField[0] = 0;
    adaptationFieldLength = 1;
    count = (unsigned char)(count - (hadLengthByte ? 1 : 2));
  }
  unsigned room = kMaxAdaptationFieldLength - adaptationFieldLength;
  // The count is clipped to what the field can still hold.
  if (count > room) count = (unsigned char)room;
  std::memset(adaptationField + adaptationFieldLength, 0xFF, count);
  adaptationFieldLength = (uint8_t)(adaptationFieldLength + count);
}

unsigned long LTSPacketHeader::PreparePayload(uint64_t available) {
  unsigned headerSize = hasAdaptationField ? 4 + ((adaptationFieldLength + 1) & 0xFF) : 4;
  // When less data remains than the room, the gap becomes stuffing, so the packet still totals
  // 188.
  unsigned long room = kTSPacketSize - headerSize;
  if (room <= available) return room;
  AddFillerData((unsigned char)(room - available));
  return (unsigned long)available;
}

unsigned long LTSPacketHeader::WriteHeader(unsigned char* out) {
  LByteWriter writer(out, 5 + kMaxAdaptationFieldLength);
  writer.Put8(syncByte);
  writer.PutBE16((pid & 0x1FFF) | (transportError ? 0x8000 : 0) | (payloadUnitStart ? 0x4000 : 0) |
                 (transportPriority ? 0x2000 : 0));
  // The flag bits are ORed into continuityCounter itself, which keeps them after the call.
  if (scramblingHigh) continuityCounter |= 0x80;
  if (scramblingLow) continuityCounter |= 0x40;
  if (hasAdaptationField) continuityCounter |= 0x20;
  // The payload flag is left off when the field fills everything after the 4 bytes, as in the PCR
  // packet.
  if (hasPayload && adaptationFieldLength < kMaxAdaptationFieldLength) continuityCounter |= 0x10;
  writer.Put8(continuityCounter);
  if (hasAdaptationField) {
    writer.Put8(adaptationFieldLength);
    writer.PutBytes(adaptationField, adaptationFieldLength);
  }
  return writer.Position();
}

void LTSPacket::BeginTable(uint16_t tablePid) {
  header.pid = tablePid;
  header.payloadUnitStart = true;
}

void LTSPacket::InitPATPacket() {
  BeginTable(kPATPid);
  LByteWriter writer(payload, kTSPayloadSize);
  writer.Put8(0);  // pointer_field
  LMpegSection section(writer, 0x00);
  writer.PutBE16(0x0001);  // transport_stream_id
  writer.Put8(0xC1);       // version 0, current
  writer.Put8(0);
  writer.Put8(0);
  unsigned entries = 0;
  // Entries past 42 are left out.
  for (auto it = programs.Begin(); it && entries < kMaxPATEntries; ++it, ++entries) {
    writer.PutBE16(it->programNumber);
    writer.PutBE16(kReservedPidBits | it->pid);
  }
  section.End();
  FillTablePayload(*this, writer);
}

bool LTSPacket::InitPMTPacket(LArray<unsigned char>& programDescriptors, unsigned long length) {
  BeginTable(kPMTPid);
  payloadLength = 0;
  // Sizes are summed in 64 bits and compared with what one packet holds, so that no length can
  // wrap the room left or write past the payload.
  constexpr int64_t kFixedBytes = 1 + 12 + 4;  // pointer, section header to program_info_length, CRC
  int64_t needed = kFixedBytes + int64_t(length);
  // Each descriptor length must fit its 8-bit field and come with bytes.
  if (length > 0xFF || (length && !programDescriptors.array)) return false;
  for (auto it = streams.Begin(); it; ++it) {
    if (it->descriptorLength > 0xFF || (it->descriptorLength && !it->descriptors.array)) return false;
    needed += 5 + int64_t(it->descriptorLength);
  }
  // Example: BDAV with both streams needs 17 + 12 + (5 + 10) + (5 + 6) = 55 bytes.
  if (needed > int64_t(kTSPayloadSize)) return false;

  LByteWriter writer(payload, kTSPayloadSize);
  writer.Put8(0);  // pointer_field
  LMpegSection section(writer, 0x02);
  writer.PutBE16(0x0001);  // program_number
  writer.Put8(0xC1);
  writer.Put8(0);
  writer.Put8(0);
  writer.PutBE16(kReservedPidBits | kPCRPid);
  writer.Put8(0xF0);
  writer.Put8(uint32_t(length));
  writer.PutBytes(programDescriptors.array, length);
  for (auto it = streams.Begin(); it; ++it) {
    writer.Put8(it->streamType);
    writer.PutBE16(kReservedPidBits | it->pid);
    writer.Put8(0xF0);
    writer.Put8(it->descriptorLength);
    writer.PutBytes(it->descriptors.array, it->descriptorLength);
  }
  if (!section.End()) return false;
  FillTablePayload(*this, writer);
  return true;
}

void LTSPacket::InitSITPacket() {
  BeginTable(kSITPid);
  LByteWriter writer(payload, kTSPayloadSize);
  writer.Put8(0);  // pointer_field
  LMpegSection section(writer, kSITTableId, kSITLengthHighBits);
  writer.PutBytes(kSITBody, sizeof kSITBody);
  section.End();
  FillTablePayload(*this, writer);
}

void LTSPacket::InitNullPacket() {
  header.pid = kNullPid;
  // 184 bytes of 0xFF on the null PID.
  std::memset(payload, 0xFF, kTSPayloadSize);
  payloadLength = kTSPayloadSize;
}

unsigned long LTSPacket::InitPayloadPacket(const unsigned char* data, unsigned long length, unsigned short pid,
                                           unsigned char counter) {
  header.pid = pid;
  header.continuityCounter = counter & 15;
  // Data beyond one packet stays with the caller, who gets the count taken.
  unsigned long taken = header.PreparePayload(length);
  std::memcpy(payload, data, taken);
  payloadLength = (uint8_t)taken;
  return taken;
}

unsigned long LTSPacket::WritePacket(unsigned char* out) {
  unsigned long size = 0;
  // The 4-byte prefix (the arrival time in BDAV) comes before the header.
  if (hasExtraHeader) {
    LByteWriter(out, 4).PutBE32(extraHeader);
    size = 4;
  }
  size += header.WriteHeader(out + size);
  std::memcpy(out + size, payload, payloadLength);
  return size + payloadLength;
}
