#pragma once
// The MPEG-2 transport stream writer, in two modes chosen by the settings' M2TS_BDAV value:
//  - plain: 188-byte packets, MPEG-2 video with AC-3 sound;
//  - BDAV: 192-byte source packets with arrival time stamps, H.264 video with LPCM sound and an
//    optional graphics stream, the file padded to whole units of 32 packets, and a clip
//    information file written beside it when the file is finished.
// Each encoded packet becomes one PES packet; the PES packets of all streams are sent by a schedule
// of the decoder model (LTSSchedule): each has fully arrived before its decoding time and waits at
// most a second, with arrival time stamps and PCRs from one clock that only moves forward. All work
// happens on the caller's thread inside the calls.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LArray.h"
#include "foundation/LList.h"
#include "foundation/LRational.h"
#include "mux/LClipInfoFile.h"
#include "mux/LH264Syntax.h"
#include "mux/LMultiplexer.h"
#include "mux/LTSPacket.h"
#include "mux/LTSSchedule.h"
#include "settings/LVideoOutputSettings.h"

class LOutputStreamFileNotify;

// One PES packet waiting for its turn: its header, and its payload, either taken from the
// caller's packet or copied into storage of its own. Packets that have been sent keep that storage
// for the next ones (LMultiplexerTS::TakePES), so that a stream is written without an allocation
// per packet.
struct LPESPacket {
  static constexpr unsigned kMaxHeader = 19;
  unsigned char header[kMaxHeader];
  uint32_t headerSize = 0;
  const unsigned char* payload = nullptr;  // in taken or in data
  LArray<unsigned char> taken;             // a packet's data taken over
  std::unique_ptr<unsigned char[]> data;   // not cleared first: every byte is written
  uint64_t capacity = 0;  // bytes data holds
  uint32_t size = 0;   // bytes of header and payload
  uint32_t sent = 0;   // bytes already in transport packets
  int64_t pts = 0;     // 90 kHz
  int64_t dts = -1;    // -1: not written
  uint8_t streamId = 0;
  bool keyFrame = false;

  // Copies the next `count` bytes (header, then payload) to `out`.
  void Take(unsigned char* out, uint32_t count);
};

class LMultiplexerTS : public LMultiplexer {
 public:
  enum Stream { kStreamVideo = 1, kStreamSound = 2, kStreamGraphics = 3 };
  static constexpr int64_t kTimeOffset = 54000000;  // 600 s at 90 kHz before every stream time

  // Output type M2TS with the codec pair of its mode: H.264 + Blu-ray PCM (BDAV), MPEG-2 video +
  // AC-3 (plain).
  static bool IsSupported(const LVideoOutputSettings& settings);

  LMultiplexerTS(LOutputStreamFileNotify& output, LVideoOutputSettings& settings);
  ~LMultiplexerTS() override;

  // Announces, before Init, a stream whose packets will come: the program map then lists only the
  // announced streams (all of the mode's when none is), and the schedule waits for each one's first
  // packet, so that streams may come in any order (up to LTSSchedule::kMaxLookahead apart).
  void ExpectStream(int stream);
  bool Init() override;
  // Streams 1 (video), 2 (sound) and, in BDAV mode, 3 (graphics); any other stream is ignored
  // with true. Refused with false: a call before Init, an empty packet, a packet without a time or
  // whose time does not fit the stream, a sound or graphics packet too long for one PES, in plain
  // mode video that is not MPEG-2 and sound that is not AC-3, and every call after a write error.
  bool WritePacket(const LMediaPacket& packet, int stream) override;
  // The same, taking the packet's data rather than copying it.
  bool TakePacket(LMediaPacket&& packet, int stream) override;
  // Sends what is queued, in BDAV mode the padding, closes the stream and writes the clip
  // information file (replacing any old one as a whole).
  bool Finish() override;

  void Abandon() override;

  // Where the clip information file goes instead of beside the settings' M2TS path (a temporary
  // name: shownAs is the name messages give).
  void SetClipInfoPath(const std::string& path, const std::string& shownAs = "") {
    clipInfoPath = path;
    clipInfoName = shownAs.empty() ? path : shownAs;
  }
  // The picture rate the clip information states, when it is not the settings' (frames per second).
  void SetFrameRate(double rate) { settings.framerate = rate; }
  // The display shape the clip information states (16:9 or 4:3), when it is not the settings'.
  void SetWideScreen(bool wide) { settings.m2ts.wideScreen = wide; }

  uint64_t PacketCount() const { return packetCount; }
  // The multiplex rate: bits per second of 188-byte packets at the closest spacing used.
  double MultiplexRate() const { return LTSSchedule::BitsPerSecond(schedule.Spacing()); }

 private:
  // Both ways in: `taken` is the packet when its data may be taken over.
  bool AddPacket(const LMediaPacket& packet, LMediaPacket* taken, int stream);
  bool BuildPES(const LMediaPacket& packet, int stream, int64_t pts, int64_t dts, LPESPacket& pes);
  // A PES packet whose own storage holds at least `bytes` (none for 0), from those already sent
  // when there is one.
  std::unique_ptr<LPESPacket> TakePES(uint64_t bytes);
  bool CheckPlainPayload(const LMediaPacket& packet, int stream);
  bool WriteFailed();
  // Writes what the schedule has decided (all of it when flushing).
  void Send(bool flushing);
  void WritePATPMTSITPackets(int64_t time);
  void WritePCRPacket(int64_t time);
  void WritePESPacket(LPESPacket& pes, int stream, int64_t time);
  // Room for the next transport packet in the output, its arrival time stamp written in BDAV
  // mode (scratch room once the output has failed: the failure is reported by the calls).
  unsigned char* NextPacketRoom(int64_t time);
  bool BuildClipInfoFile();

  LOutputStreamFileNotify& output;
  LVideoOutputSettings settings;
  bool isBDAV;
  uint64_t packetCount = 0;
  int64_t lastPesTime = kTimeOffset;  // the latest decoding time of a video or sound PES
  int64_t maxPts = kTimeOffset;
  uint8_t tableCounter = 0;
  uint8_t counters[LTSSchedule::kStreams] = {0, 1, 1, 0};  // continuity counters of the PIDs
  LTSPacket patPacket, pmtPacket, sitPacket;
  LRational pesTimeBase = {1, 90000};
  LTSSchedule schedule;
  std::deque<std::unique_ptr<LPESPacket>> queued[LTSSchedule::kStreams];  // in the schedule's order
  std::vector<std::unique_ptr<LPESPacket>> sentPES;                       // their storage to use again
  bool announced[LTSSchedule::kStreams] = {};
  LListCached<LTSEntryPoint> entryPoints;
  bool graphicsWritten = false;
  bool soundWritten = false;
  uint64_t videoUnits = 0;
  LH264PictureFormat pictureFormat;  // from the first sequence parameter set (BDAV)

  bool initialized = false;
  unsigned char scratchPacket[kTSSourcePacketSize];
  bool finished = false;
  bool finishResult = false;
  std::string clipInfoPath, clipInfoName;
};
