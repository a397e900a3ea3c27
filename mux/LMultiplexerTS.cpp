#include "mux/LMultiplexerTS.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/LByteWriter.h"
#include "mux/LOutputStreamFileNotify.h"
#include "platform/files/LAtomicFile.h"
#include "settings/LCodecIds.h"

namespace {

constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kSoundPid = 0x1100;
constexpr uint16_t kGraphicsPid = 0x1400;
constexpr uint16_t kPCRPid = 0x1001;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kPrivateStreamId = 0xBD;  // sound and graphics
constexpr uint8_t kStreamTypeMPEG2Video = 0x02;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeLPCM = 0x80;
constexpr uint8_t kStreamTypeAC3 = 0x81;

// The descriptors state these values whatever the streams hold: H.264 profile 100 level 4.1,
// LPCM stereo 96 kHz 24-bit, and the program registered as "HDMV".
constexpr uint8_t kAVCDescriptor[] = {0x28, 0x04, 0x64, 0x00, 0x29, 0xBF};
constexpr uint8_t kLPCMDescriptor[] = {0x05, 0x08, 0x48, 0x44, 0x4D, 0x56, 0x00, 0x80, 0x34, 0xC0};
constexpr uint8_t kBDAVProgramDescriptors[] = {0x05, 0x04, 0x48, 0x44, 0x4D, 0x56, 0x88, 0x04, 0x0F, 0xFF, 0xFC, 0xFC};

constexpr int64_t kTablesInterval = 45001;         // 90 kHz: tables recur after half a second
constexpr int64_t kPCRLead = 13500000;             // 27 MHz: the first PCR is half a second early
constexpr int64_t kPCRStep27MHz = 2430000;         // 90 ms
constexpr int64_t kPCRStep90kHz = 8100;            // 90 ms
constexpr int64_t kArrivalTicksPerPacket = 846;    // one source packet at 48 Mbit/s
constexpr int64_t kMaxStreamTime = (int64_t(1) << 33) - 1;  // a PES time has 33 bits
constexpr unsigned kAlignedUnitPackets = 32;
constexpr uint32_t kMaxPESLength = 0xFFFF;
constexpr unsigned kPESHeaderPts = 14;
constexpr unsigned kPESHeaderPtsDts = 19;

void AddStream(LTSPacket& pmt, uint8_t streamType, uint16_t pid, const uint8_t* descriptors, size_t length) {
  auto* entry = new LTSPMTEntry;
  entry->streamType = streamType;
  entry->pid = pid;
  if (length) {
    entry->descriptors.SetArraySize(length);
    std::memcpy(entry->descriptors.array, descriptors, length);
  }
  entry->descriptorLength = uint32_t(length);
  pmt.streams.AddTop(entry);
}

void AddProgram(LTSPacket& pat, uint16_t programNumber, uint16_t pid) {
  auto* entry = new LTSPATEntry;
  entry->programNumber = programNumber;
  entry->pid = pid;
  pat.programs.AddTop(entry);
}

// A 33-bit time in the 5-byte layout of a PES header, after a 4-bit prefix.
void PutPESTime(LByteWriter& out, uint32_t prefix, int64_t time) {
  uint64_t value = uint64_t(time) & uint64_t(kMaxStreamTime);
  out.Put8(prefix << 4 | uint32_t(value >> 30 & 7) << 1 | 1);
  out.PutBE16(uint32_t(value >> 15 & 0x7FFF) << 1 | 1);
  out.PutBE16(uint32_t(value & 0x7FFF) << 1 | 1);
}

}  // namespace

bool LMultiplexerTS::IsSupported(const LVideoOutputSettings& settings) {
  LVideoOutputSettings::tagCodecData data;
  if (settings.type != kOutputM2TS || !settings.GetFFMPEGCodecData(data)) return false;
  if (settings.m2ts.bdav) return data.videoCodec == kCodecH264 && data.audioCodec == kCodecPCMBluray;
  return data.videoCodec == kCodecMPEG2Video && data.audioCodec == kCodecAC3;
}

LMultiplexerTS::LMultiplexerTS(LOutputStreamFileNotify& output, LVideoOutputSettings& settings)
    : output(output), settings(settings), isBDAV(settings.m2ts.bdav) {
  patPacket.hasExtraHeader = pmtPacket.hasExtraHeader = sitPacket.hasExtraHeader = isBDAV;
}

LMultiplexerTS::~LMultiplexerTS() { Finish(); }

bool LMultiplexerTS::Init() {
  if (initialized) return Fail("the stream was already started");
  AddProgram(patPacket, 1, 0x0100);
  AddProgram(patPacket, 0, 0x001F);
  patPacket.InitPATPacket();
  LArray<unsigned char> programDescriptors;
  size_t programDescriptorsLength = 0;
  if (isBDAV) {
    AddStream(pmtPacket, kStreamTypeLPCM, kSoundPid, kLPCMDescriptor, sizeof kLPCMDescriptor);
    AddStream(pmtPacket, kStreamTypeH264, kVideoPid, kAVCDescriptor, sizeof kAVCDescriptor);
    programDescriptorsLength = sizeof kBDAVProgramDescriptors;
    programDescriptors.SetArraySize(programDescriptorsLength);
    std::memcpy(programDescriptors.array, kBDAVProgramDescriptors, programDescriptorsLength);
  } else {
    AddStream(pmtPacket, kStreamTypeMPEG2Video, kVideoPid, nullptr, 0);
    AddStream(pmtPacket, kStreamTypeAC3, kSoundPid, nullptr, 0);
  }
  if (!pmtPacket.InitPMTPacket(programDescriptors, programDescriptorsLength))
    return Fail("the program map does not fit in one packet");
  sitPacket.InitSITPacket();
  initialized = true;
  return true;
}

bool LMultiplexerTS::WritePacket(const LMediaPacket& packet, int stream) {
  if (!initialized) return Fail("a packet came before the stream was started");
  if (finished) return Fail("a packet came after the stream was finished");
  if (output.HasError()) return WriteFailed();
  bool accepted = stream == kStreamVideo || stream == kStreamSound || (stream == kStreamGraphics && isBDAV);
  if (!accepted) return true;
  if (packet.size <= 0 || !packet.data.array) return Fail("an empty packet");
  if (packet.pts == LMediaPacket::kNoTime) return Fail("a packet without a time");
  int64_t pts = LRescaleRational(packet.pts, packet.timeBase, pesTimeBase, kLRoundNearest);
  int64_t dts = packet.dts == LMediaPacket::kNoTime
                    ? pts
                    : LRescaleRational(packet.dts, packet.timeBase, pesTimeBase, kLRoundNearest);
  auto inRange = [](int64_t time) {
    return time != INT64_MIN && time >= -kTimeOffset && time <= kMaxStreamTime - kTimeOffset;
  };
  if (!inRange(pts) || !inRange(dts)) return Fail("a packet time the stream cannot carry");
  pts += kTimeOffset;
  dts += kTimeOffset;
  // Room for this packet's transport packets while the clip information can still number them.
  if (packetCount + uint64_t(packet.size) / 150 + 1000 > UINT32_MAX) return Fail("the stream is full");

  bool held = isBDAV && stream == kStreamSound && pts >= lastPesTime;
  // Only held sound outlives this call (on the heap); the rest is built here and written at once.
  LPESPacket local;
  std::unique_ptr<LPESPacket> heldPes(held ? new LPESPacket : nullptr);
  LPESPacket& pes = held ? *heldPes : local;
  if (!BuildPES(packet, stream, pts, dts, !held, pes)) return false;
  if (!clocksStarted) {
    clocksStarted = true;
    nextPcrTime = pts;
    pcrValue = arrivalClock = pts * 300 - kPCRLead;
  }
  if (pts > maxPts) maxPts = pts;

  if (held) {
    // Held until a video packet passes it; never more than kMaxHeldSound of it, so that sound
    // without video (or far ahead of it) is written as it comes.
    pendingAudio.AddBottom(heldPes.release());
    while (pendingAudio.tail->pts - pendingAudio.head->pts > kMaxHeldSound) ReleaseOldestSound();
  } else {
    InsertTablesIfDue(dts);
    InsertDuePCRPackets(lastPesTime);
    if (isBDAV && stream == kStreamVideo) {
      for (LListIterator<LPESPacket> it = pendingAudio.Begin(); it;) {
        if (it->pts >= dts) {
          ++it;
          continue;
        }
        LPESPacket* sound = pendingAudio.Detach(it);
        InsertDuePCRPackets(sound->pts);
        WritePESPacketToStream(*sound, kStreamSound);
        delete sound;
      }
      if (packet.IsKeyFrame()) {
        auto* point = new LTSEntryPoint;
        point->pts = pts;
        point->packetNumber = uint32_t(packetCount);
        entryPoints.AddBottom(point);
      }
    }
    WritePESPacketToStream(pes, stream);
  }
  return output.HasError() ? WriteFailed() : true;
}

bool LMultiplexerTS::BuildPES(const LMediaPacket& packet, int stream, int64_t pts, int64_t dts, bool borrow,
                              LPESPacket& pes) {
  bool withDts = stream == kStreamVideo    ? dts != pts
                 : stream == kStreamSound ? false
                                          : packet.data[0] != 0x14 && packet.data[0] != 0x80;
  uint32_t headerSize = withDts ? kPESHeaderPtsDts : kPESHeaderPts;
  uint64_t payloadSize = uint64_t(packet.size);
  uint64_t length = headerSize + payloadSize - 6;
  if (length > kMaxPESLength) {
    // Only video may leave the length open (0); sound and graphics would wrap it.
    if (stream != kStreamVideo) return Fail("a sound or graphics packet longer than one PES packet holds");
    length = 0;
  }
  uint64_t stored = borrow ? headerSize : headerSize + payloadSize;
  if (!pes.data.SetArraySizeLarge(stored)) return Fail("out of memory for a packet");
  LByteWriter out(pes.data.array, stored);
  out.PutBE24(0x000001);
  pes.streamId = stream == kStreamVideo ? kVideoStreamId : kPrivateStreamId;
  out.Put8(pes.streamId);
  out.PutBE16(uint32_t(length));
  out.Put8(0x84);  // marker bits, data aligned
  out.Put8(withDts ? 0xC0 : 0x80);
  out.Put8(headerSize - 9);
  PutPESTime(out, withDts ? 3 : 2, pts);
  if (withDts) PutPESTime(out, 1, dts);
  if (borrow) {
    pes.borrowedPayload = packet.data.array;
    pes.borrowedSize = uint32_t(payloadSize);
  } else {
    out.PutBytes(packet.data.array, payloadSize);
  }
  pes.size = uint32_t(stored);
  pes.pts = pts;
  pes.dts = withDts ? dts : -1;
  return true;
}

unsigned char* LMultiplexerTS::NextPacketRoom() {
  unsigned char* room = output.WriteInPlace(isBDAV ? kTSSourcePacketSize : kTSPacketSize);
  ++packetCount;
  return room ? room : scratchPacket;
}

void LMultiplexerTS::WriteTransportPacket(LTSPacket& packet) { packet.WritePacket(NextPacketRoom()); }

bool LMultiplexerTS::WriteFailed() {
  return Fail(std::string("writing the stream failed: ") + std::strerror(output.Error()));
}

// The tables go first in the stream, then whenever the time has moved on 45,001 ticks, until the
// first graphics PES.
void LMultiplexerTS::InsertTablesIfDue(int64_t time) {
  if (lastTablesTime != -1 && (time - lastTablesTime < kTablesInterval || graphicsWritten)) return;
  InsertPATPMTSITPackets();
  lastTablesTime = time;
}

void LMultiplexerTS::InsertPATPMTSITPackets() {
  if (isBDAV && arrivalClock >= 0)
    patPacket.extraHeader = pmtPacket.extraHeader = sitPacket.extraHeader = uint32_t(arrivalClock & 0x3FFFFFFF);
  patPacket.header.continuityCounter = tableCounter & 15;
  WriteTransportPacket(patPacket);
  pmtPacket.header.continuityCounter = tableCounter & 15;
  WriteTransportPacket(pmtPacket);
  ++tableCounter;
  sitPacket.header.continuityCounter = tableCounter & 15;
  WriteTransportPacket(sitPacket);
}

void LMultiplexerTS::InsertPCRPacket() {
  LTSPacket packet;
  packet.hasExtraHeader = isBDAV;
  packet.header.pid = kPCRPid;
  if (isBDAV) {
    arrivalClock = pcrValue;
    if (pcrValue >= 0) packet.extraHeader = uint32_t(pcrValue & 0x3FFFFFFF);
    arrivalClock = pcrValue + kArrivalTicksPerPacket;
  }
  packet.header.AddPCR(uint64_t(pcrValue));
  packet.header.AddFillerData(176);
  WriteTransportPacket(packet);
  pcrValue += kPCRStep27MHz;
  nextPcrTime += kPCRStep90kHz;
}

// As many PCR packets as are due, so that the clock keeps up with the stream however far apart
// its packets are.
void LMultiplexerTS::InsertDuePCRPackets(int64_t time) {
  while (time >= nextPcrTime) InsertPCRPacket();
}

// Cuts the PES into transport packets written straight into the output: full packets carry 184
// bytes, the last one is stuffed to size through its adaptation field.
void LMultiplexerTS::WritePESPacketToStream(const LPESPacket& pes, int stream) {
  uint64_t total = uint64_t(pes.size) + pes.borrowedSize;
  for (uint64_t offset = 0; offset < total;) {
    unsigned char* out = NextPacketRoom();
    if (isBDAV) {
      LByteWriter(out, 4).PutBE32(arrivalClock >= 0 ? uint32_t(arrivalClock & 0x3FFFFFFF) : 0);
      arrivalClock += kArrivalTicksPerPacket;
      out += 4;
    }
    LTSPacketHeader header;
    header.payloadUnitStart = offset == 0;
    if (stream == kStreamGraphics) {
      header.pid = kGraphicsPid;
      header.continuityCounter = graphicsCounter++ & 15;
      graphicsWritten = true;
    } else if (stream == kStreamSound) {
      header.pid = kSoundPid;
      header.continuityCounter = audioCounter++ & 15;
    } else {
      header.pid = kVideoPid;
      header.continuityCounter = videoCounter++ & 15;
    }
    uint64_t taken = header.PreparePayload(total - offset);
    unsigned long headerSize = header.WriteHeader(out);
    // The bytes come from the stored part, then from the borrowed payload.
    unsigned char* to = out + headerSize;
    for (uint64_t end = offset + taken; offset < end;) {
      bool stored = offset < pes.size;
      const unsigned char* from = stored ? pes.data.array + offset : pes.borrowedPayload + (offset - pes.size);
      uint64_t piece = std::min(end, stored ? uint64_t(pes.size) : total) - offset;
      std::memcpy(to, from, piece);
      to += piece;
      offset += piece;
    }
  }
  if (stream == kStreamSound) lastPesTime = pes.pts;
  if (stream == kStreamVideo) lastPesTime = pes.dts >= 0 ? pes.dts : pes.pts;
}

void LMultiplexerTS::ReleaseOldestSound() {
  LListIterator<LPESPacket> it = pendingAudio.Begin();
  LPESPacket* sound = pendingAudio.Detach(it);
  InsertTablesIfDue(sound->pts);
  InsertDuePCRPackets(lastPesTime > sound->pts ? lastPesTime : sound->pts);
  WritePESPacketToStream(*sound, kStreamSound);
  delete sound;
}

bool LMultiplexerTS::Finish() {
  if (finished) return finishResult;
  finished = true;
  if (initialized) {
    while (!pendingAudio.IsEmpty() && !output.HasError()) ReleaseOldestSound();
    while (isBDAV && packetCount % kAlignedUnitPackets != 0) {
      LTSPacket null;
      null.hasExtraHeader = true;
      if (arrivalClock >= 0) null.extraHeader = uint32_t(arrivalClock & 0x3FFFFFFF);
      arrivalClock += kArrivalTicksPerPacket;
      null.InitNullPacket();
      WriteTransportPacket(null);
    }
  }
  pendingAudio.Clear();
  finishResult = output.Close();
  if (!finishResult)
    WriteFailed();
  else if (initialized && isBDAV)
    finishResult = BuildClipInfoFile();
  entryPoints.Clear();
  return finishResult;
}

void LMultiplexerTS::Abandon() {
  if (finished) return;
  finished = true;
  finishResult = false;
  pendingAudio.Clear();
  entryPoints.Clear();
  output.Close();
}

bool LMultiplexerTS::BuildClipInfoFile() {
  std::string path = clipInfoPath.empty() ? LClipInfoPath(settings.m2ts.path) : clipInfoPath;
  if (path.empty()) return Fail("no clip information file: the stream's path is empty or too long");
  LClipInfo clip;
  clip.packetCount = packetCount;
  clip.lastPesTime = lastPesTime;
  clip.maxPts = maxPts;
  clip.graphicsWritten = graphicsWritten;
  clip.wideScreen = settings.m2ts.wideScreen;
  clip.frameRate = settings.framerate;
  clip.entryPoints = entryPoints.head;
  std::vector<uint8_t> bytes = LBuildClipInfo(clip);
  if (!LReplaceFileContents(path, bytes.data(), bytes.size(), 0666))
    return Fail("cannot write the clip information file " + path + ": " + std::strerror(errno));
  return true;
}

bool LEnsureAccessUnitDelimiter(LMediaPacket& packet) {
  static const uint8_t kDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  const uint8_t* data = packet.data.array;
  size_t size = packet.size > 0 ? size_t(packet.size) : 0;
  bool hasOne = (size >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 && (data[4] & 0x1F) == 9) ||
                (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && (data[3] & 0x1F) == 9);
  if (hasOne) return true;
  if (size + sizeof kDelimiter > size_t(INT32_MAX)) return false;
  LArray<unsigned char> with;
  if (!with.SetArraySizeLarge(size + sizeof kDelimiter)) return false;
  std::memcpy(with.array, kDelimiter, sizeof kDelimiter);
  if (size) std::memcpy(with.array + sizeof kDelimiter, data, size);
  packet.data = std::move(with);
  packet.size = int32_t(size + sizeof kDelimiter);
  return true;
}
