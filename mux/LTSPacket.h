#pragma once
// Single MPEG-2 transport stream packets, byte for byte: the 4-byte header with its adaptation
// field (stuffing, PCR), an optional 4-byte arrival time stamp that makes a 192-byte BDAV source
// packet, and up to 184 payload bytes. A packet can also fill itself as one of the tables the
// multiplexer repeats: PAT, PMT, SIT, or as a null packet.

#include <cstdint>

#include "foundation/LArray.h"
#include "foundation/LList.h"

constexpr unsigned kTSPacketSize = 188;
constexpr unsigned kTSSourcePacketSize = 192;  // with the BDAV arrival time stamp
constexpr unsigned kTSPayloadSize = 184;

struct LTSPacketHeader {
  uint8_t syncByte = 0x47;
  bool transportError = false;
  bool payloadUnitStart = false;
  bool transportPriority = false;
  uint16_t pid = 0;
  bool scramblingHigh = false;
  bool scramblingLow = false;
  bool hasPayload = true;
  bool hasAdaptationField = false;
  // The low four bits are the continuity counter; WriteHeader merges the flag bits into it.
  uint8_t continuityCounter = 0;
  uint8_t adaptationFieldLength = 1;  // the flags byte alone
  // After the length byte: the flags byte, the PCR when present, then stuffing. Only the bytes
  // counted by adaptationFieldLength are ever written out, so the rest is left uninitialised: a
  // header is made for every packet of a stream.
  uint8_t adaptationField[kTSPayloadSize];

  LTSPacketHeader() { adaptationField[0] = 0; }

  // Stores a 27 MHz program clock reference in the adaptation field. A header carries one PCR:
  // a second call changes nothing and returns false.
  bool AddPCR(unsigned long long pcr);
  // Makes the adaptation field count bytes longer in all, with 0xFF stuffing; never beyond the
  // 183 bytes a packet has room for.
  void AddFillerData(unsigned char count);
  // The payload bytes a packet with this header takes of `available`: all the room there is, or,
  // when fewer are available, all of them with the rest of the packet stuffed.
  unsigned long PreparePayload(uint64_t available);
  // Writes the header part (4 bytes, or 5 + adaptationFieldLength) and returns its length.
  unsigned long WriteHeader(unsigned char* out);
};

struct LTSPATEntry {
  LTSPATEntry* next = nullptr;
  uint16_t programNumber = 0;
  uint16_t pid = 0;  // network PID for program 0, else the program map PID
};

struct LTSPMTEntry {
  LTSPMTEntry* next = nullptr;
  uint8_t streamType = 0;
  uint16_t pid = 0;
  LArray<unsigned char> descriptors;
  uint32_t descriptorLength = 0;
};

struct LTSPacket {
  bool hasExtraHeader = false;
  uint32_t extraHeader = 0;  // copy permission (top 2 bits) and the 30-bit arrival time stamp
  LTSPacketHeader header;
  uint8_t payload[kTSPayloadSize];  // the first payloadLength bytes are used
  uint8_t payloadLength = 0;
  LList<LTSPATEntry> programs;  // listed by InitPATPacket in list order
  LList<LTSPMTEntry> streams;   // listed by InitPMTPacket in list order

  // The table packets fill all 184 payload bytes. PAT lists at most 42 programs (the rest are
  // cut, as a PAT section in one packet has room for no more). PMT returns false, and leaves the
  // packet without payload, when its descriptors or streams do not fit in one packet.
  void InitPATPacket();
  bool InitPMTPacket(LArray<unsigned char>& programDescriptors, unsigned long length);
  void InitSITPacket();
  void InitNullPacket();
  // Takes as many bytes as fit (stuffing the rest) and returns their count.
  unsigned long InitPayloadPacket(const unsigned char* data, unsigned long length, unsigned short pid,
                                  unsigned char counter);
  // Writes 188 or 192 bytes (the buffer must hold 192) and returns the count.
  unsigned long WritePacket(unsigned char* out);

 private:
  void BeginTable(uint16_t tablePid);
};
