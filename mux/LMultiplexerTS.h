#pragma once
// The MPEG-2 transport stream writer, in two modes chosen by the settings' M2TS_BDAV value:
//  - plain: 188-byte packets, MPEG-2 video with AC-3 sound;
//  - BDAV: 192-byte source packets with arrival time stamps, H.264 video with LPCM sound and an
//    optional graphics stream, the file padded to whole units of 32 packets, and a clip
//    information file written beside it when the file is finished.
// Each encoded packet becomes one PES packet cut into transport packets; program tables, PCR
// packets and (BDAV) sound held back for interleaving are put between them. All work happens on
// the caller's thread inside the calls.

#include <cstdint>
#include <string>

#include "foundation/LArray.h"
#include "foundation/LList.h"
#include "foundation/LRational.h"
#include "mux/LClipInfoFile.h"
#include "mux/LMultiplexer.h"
#include "mux/LTSPacket.h"
#include "settings/LVideoOutputSettings.h"

class LOutputStreamFileNotify;

struct LPESPacket {
  LPESPacket* next = nullptr;
  LArray<unsigned char> data;  // the PES header, and the payload unless it is borrowed
  uint32_t size = 0;           // bytes in data
  // A payload written at once is not copied: it follows data from the caller's packet.
  const unsigned char* borrowedPayload = nullptr;
  uint32_t borrowedSize = 0;
  int64_t pts = 0;  // 90 kHz
  int64_t dts = -1;  // -1: not written
  uint8_t streamId = 0;
};

// BDAV players expect every picture to begin with an access unit delimiter: puts one
// (00 00 00 01 09 F0) in front of a packet's data when it does not begin with one.
bool LEnsureAccessUnitDelimiter(LMediaPacket& packet);

class LMultiplexerTS : public LMultiplexer {
 public:
  enum Stream { kStreamVideo = 1, kStreamSound = 2, kStreamGraphics = 3 };
  static constexpr int64_t kTimeOffset = 54000000;  // 600 s at 90 kHz before every stream time
  // Sound is held back for interleaving with the video by at most this much (90 kHz).
  static constexpr int64_t kMaxHeldSound = 90000;

  // Output type M2TS with the codec pair of its mode: H.264 + Blu-ray PCM (BDAV), MPEG-2 video +
  // AC-3 (plain).
  static bool IsSupported(const LVideoOutputSettings& settings);

  LMultiplexerTS(LOutputStreamFileNotify& output, LVideoOutputSettings& settings);
  ~LMultiplexerTS() override;

  bool Init() override;
  // Streams 1 (video), 2 (sound) and, in BDAV mode, 3 (graphics); any other stream is ignored
  // with true. Refused with false: a call before Init, an empty packet, a packet without a time or
  // whose time does not fit the stream, a sound or graphics packet too long for one PES, and every
  // call after a write error.
  bool WritePacket(const LMediaPacket& packet, int stream) override;
  // Writes the held sound and, in BDAV mode, the padding, closes the stream and writes the clip
  // information file (replacing any old one as a whole).
  bool Finish() override;

  void Abandon() override;

  // Where the clip information file goes instead of beside the settings' M2TS path.
  void SetClipInfoPath(const std::string& path) { clipInfoPath = path; }

  uint64_t PacketCount() const { return packetCount; }

 private:
  // Builds the PES header and copies the payload after it, or borrows it when the PES is written
  // before the caller's packet goes.
  bool BuildPES(const LMediaPacket& packet, int stream, int64_t pts, int64_t dts, bool borrow, LPESPacket& pes);
  bool WriteFailed();
  void InsertTablesIfDue(int64_t time);
  void InsertPATPMTSITPackets();
  void InsertPCRPacket();
  void InsertDuePCRPackets(int64_t time);
  void WritePESPacketToStream(const LPESPacket& pes, int stream);
  void WriteTransportPacket(LTSPacket& packet);
  // Room for the next transport packet in the output (scratch room once the output has failed:
  // the failure is reported by the calls).
  unsigned char* NextPacketRoom();
  // Writes the oldest held sound PES with the tables and clock it needs.
  void ReleaseOldestSound();
  bool BuildClipInfoFile();

  LOutputStreamFileNotify& output;
  LVideoOutputSettings settings;
  bool isBDAV;
  uint64_t packetCount = 0;
  int64_t lastPesTime = kTimeOffset;
  int64_t lastTablesTime = -1;
  int64_t maxPts = kTimeOffset;
  int64_t arrivalClock = -1;  // 27 MHz
  int64_t pcrValue = -1;      // 27 MHz
  int64_t nextPcrTime = kTimeOffset;
  uint8_t tableCounter = 0;
  uint8_t videoCounter = 1;
  uint8_t audioCounter = 1;
  uint8_t graphicsCounter = 0;
  LTSPacket patPacket, pmtPacket, sitPacket;
  LRational pesTimeBase = {1, 90000};
  LListCached<LTSEntryPoint> entryPoints;
  LListCached<LPESPacket> pendingAudio;
  bool graphicsWritten = false;

  bool initialized = false;
  bool clocksStarted = false;
  unsigned char scratchPacket[kTSSourcePacketSize];
  bool finished = false;
  bool finishResult = false;
  std::string clipInfoPath;
};
