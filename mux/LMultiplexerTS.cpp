/*
 * Turns encoded video, sound and graphics packets into an MPEG-2 transport stream. AddPacket
 * checks each packet, rescales its times to 90 kHz plus kTimeOffset, wraps it as one PES packet
 * (BuildPES) and queues it for its stream. Send then asks the LTSSchedule what comes next and
 * writes tables, PCR packets or the next slices of a queued PES, each through NextPacketRoom,
 * which reserves output room and counts packets. Init must run once before any packet. Finish
 * drains the schedule, pads BDAV output to 32-packet units, and then writes the clip information
 * file from the counts, times and entry points gathered along the way, while sent PES objects are
 * recycled through sentPES.
 */
#include "mux/LMultiplexerTS.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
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
// Indexed by the Stream values 1 to 3; slot 0 is unused so that a stream number selects its PID
// directly.
constexpr uint16_t kStreamPids[LTSSchedule::kStreams] = {0, kVideoPid, kSoundPid, kGraphicsPid};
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

constexpr uint32_t kArrivalTimeMask = 0x3FFFFFFF;  // 30 bits; the copy permission bits stay 0
constexpr int64_t kMaxStreamTime = (int64_t(1) << 33) - 1;  // a PES time has 33 bits
// Finish pads BDAV output with null packets until the packet count is a multiple of this.
constexpr unsigned kAlignedUnitPackets = 32;
// The largest value the 16-bit PES_packet_length field holds.
constexpr uint32_t kMaxPESLength = 0xFFFF;
// A PES header is 6 fixed bytes, 3 bytes of flags and header length, then 5 bytes per time: 6+3+5
// = 14 with a PTS only, or 6+3+10 = 19 with a DTS as well.
constexpr unsigned kPESHeaderPts = 14;
constexpr unsigned kPESHeaderPtsDts = 19;
// LPESPacket's header array must hold the larger form.
static_assert(kPESHeaderPtsDts == LPESPacket::kMaxHeader);

// Adds one elementary stream entry, with its own copy of the descriptor bytes, to the PMT's stream
// list, which InitPMTPacket later serialises; a length of 0 leaves the descriptors unallocated.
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

// Adds a program-number/PID pair to the PAT's list; InitPATPacket writes at most 42 of them.
void AddProgram(LTSPacket& pat, uint16_t programNumber, uint16_t pid) {
  auto* entry = new LTSPATEntry;
  entry->programNumber = programNumber;
  entry->pid = pid;
  pat.programs.AddTop(entry);
}

// A 33-bit time in the 5-byte layout of a PES header, after a 4-bit prefix.
void PutPESTime(LByteWriter& out, uint32_t prefix, int64_t time) {
  // The time is masked to 33 bits, and each part ends in a marker 1 bit: bits 32–30 follow the
  // prefix, then 15 bits per 16-bit word. Example: a time of 90000 with prefix 2 gives 0x21,
  // 0x0005 and 0xBF21.
  uint64_t value = uint64_t(time) & uint64_t(kMaxStreamTime);
  out.Put8(prefix << 4 | uint32_t(value >> 30 & 7) << 1 | 1);
  out.PutBE16(uint32_t(value >> 15 & 0x7FFF) << 1 | 1);
  out.PutBE16(uint32_t(value & 0x7FFF) << 1 | 1);
}

}  // namespace

bool LMultiplexerTS::IsSupported(const LVideoOutputSettings& settings) {
  LVideoOutputSettings::tagCodecData data;
  // Also false when the codec data cannot be read from the settings.
  if (settings.type != kOutputM2TS || !settings.GetFFMPEGCodecData(data)) return false;
  if (settings.m2ts.bdav) return data.videoCodec == kCodecH264 && data.audioCodec == kCodecPCMBluray;
  return data.videoCodec == kCodecMPEG2Video && data.audioCodec == kCodecAC3;
}

// The settings are copied into the member, so the setters change only this copy. The table packets
// get the 4-byte arrival time prefix only in BDAV mode.
LMultiplexerTS::LMultiplexerTS(LOutputStreamFileNotify& output, LVideoOutputSettings& settings)
    : output(output), settings(settings), isBDAV(settings.m2ts.bdav), schedule(!settings.m2ts.bdav) {
  patPacket.hasExtraHeader = pmtPacket.hasExtraHeader = sitPacket.hasExtraHeader = isBDAV;
}

// Destruction finishes the stream unless Finish or Abandon has already run; both return early once
// finished is set.
LMultiplexerTS::~LMultiplexerTS() { Finish(); }

void LMultiplexerTS::ExpectStream(int stream) {
  // Ignored after Init, because the PMT is already built, and for any number outside 1 to 3.
  if (initialized || stream < kStreamVideo || stream > kStreamGraphics) return;
  announced[stream] = true;
  schedule.Expect(stream);
}

bool LMultiplexerTS::Init() {
  // Init runs once; a second run would add the programs and streams to the lists again.
  if (initialized) return Fail("the stream was already started");
  // Program 1 points at PID 0x0100 and program 0 at 0x001F, which LTSPacket uses as the PMT and
  // SIT PIDs.
  AddProgram(patPacket, 1, 0x0100);
  AddProgram(patPacket, 0, 0x001F);
  patPacket.InitPATPacket();
  // The program lists the announced streams, or every stream of the mode when none was announced.
  bool anyAnnounced = announced[kStreamVideo] || announced[kStreamSound] || announced[kStreamGraphics];
  // Sound is left out of the PMT only when other streams were announced and sound was not. Video
  // is listed in both modes, and graphics never gets an entry here.
  bool withSound = !anyAnnounced || announced[kStreamSound];
  LArray<unsigned char> programDescriptors;
  size_t programDescriptorsLength = 0;
  // Only BDAV has program-level descriptors; the plain form passes an empty array with length 0.
  if (isBDAV) {
    if (withSound) AddStream(pmtPacket, kStreamTypeLPCM, kSoundPid, kLPCMDescriptor, sizeof kLPCMDescriptor);
    AddStream(pmtPacket, kStreamTypeH264, kVideoPid, kAVCDescriptor, sizeof kAVCDescriptor);
    programDescriptorsLength = sizeof kBDAVProgramDescriptors;
    programDescriptors.SetArraySize(programDescriptorsLength);
    std::memcpy(programDescriptors.array, kBDAVProgramDescriptors, programDescriptorsLength);
  } else {
    AddStream(pmtPacket, kStreamTypeMPEG2Video, kVideoPid, nullptr, 0);
    if (withSound) AddStream(pmtPacket, kStreamTypeAC3, kSoundPid, nullptr, 0);
  }
  // Fails when the descriptors and stream entries exceed the 184 bytes of one payload.
  if (!pmtPacket.InitPMTPacket(programDescriptors, programDescriptorsLength))
    return Fail("the program map does not fit in one packet");
  sitPacket.InitSITPacket();
  // Packets are accepted only from here on.
  initialized = true;
  return true;
}

// The plain form states MPEG-2 video and AC-3 sound in its program map: anything else would be
// written under a stream type it is not (H.264 belongs in the BDAV form).
bool LMultiplexerTS::CheckPlainPayload(const LMediaPacket& packet, int stream) {
  const uint8_t* data = packet.data.array;
  size_t size = size_t(packet.size);
  if (stream == kStreamSound) {
    // AC-3 sound must begin with the sync word 0x0B77.
    if (size >= 2 && data[0] == 0x0B && data[1] == 0x77) return true;
    return Fail("a plain transport stream carries AC-3 sound, and this packet is not AC-3");
  }
  // The first Annex B start code may be preceded only by zero bytes, and the byte at code + 3 must
  // be one of the four start code values below.
  size_t code = LFindAnnexBStartCode(data, size, 0);
  bool onlyZerosBefore = code != LAnnexBUnits::kNotFound && std::all_of(data, data + code, [](uint8_t b) { return b == 0; });
  // An MPEG-2 video access unit begins with a sequence header, a GOP header, a picture or an extension.
  if (onlyZerosBefore && code + 3 < size) {
    uint8_t first = data[code + 3];
    if (first == 0xB3 || first == 0xB8 || first == 0x00 || first == 0xB5) return true;
  }
  return Fail("a plain transport stream carries MPEG-2 video, and this packet is not MPEG-2 video "
              "(H.264 goes into the BDAV form)");
}

bool LMultiplexerTS::WritePacket(const LMediaPacket& packet, int stream) { return AddPacket(packet, nullptr, stream); }

bool LMultiplexerTS::TakePacket(LMediaPacket&& packet, int stream) { return AddPacket(packet, &packet, stream); }

bool LMultiplexerTS::AddPacket(const LMediaPacket& packet, LMediaPacket* taken, int stream) {
  if (!initialized) return Fail("a packet came before the stream was started");
  if (finished) return Fail("a packet came after the stream was finished");
  // Once the output has failed, every later call reports the stored errno.
  if (output.HasError()) return WriteFailed();
  bool accepted = stream == kStreamVideo || stream == kStreamSound || (stream == kStreamGraphics && isBDAV);
  // Graphics in plain mode, and unknown streams, are dropped but reported as success.
  if (!accepted) return true;
  if (packet.size <= 0 || !packet.data.array) return Fail("an empty packet");
  if (packet.pts == LMediaPacket::kNoTime) return Fail("a packet without a time");
  // Times are rescaled from the packet's time base to 90 kHz, rounding to nearest; a missing DTS
  // takes the PTS.
  int64_t pts = LRescaleRational(packet.pts, packet.timeBase, pesTimeBase, kLRoundNearest);
  int64_t dts = packet.dts == LMediaPacket::kNoTime
                    ? pts
                    : LRescaleRational(packet.dts, packet.timeBase, pesTimeBase, kLRoundNearest);
  // After the offset is added, a time must lie from 0 to 2^33−1, so the accepted range is
  // −54000000 to 8535934591.
  auto inRange = [](int64_t time) {
    return time != INT64_MIN && time >= -kTimeOffset && time <= kMaxStreamTime - kTimeOffset;
  };
  if (!inRange(pts) || !inRange(dts)) return Fail("a packet time the stream cannot carry");
  pts += kTimeOffset;
  dts += kTimeOffset;
  // Room for this packet's transport packets while the clip information can still number them.
  if (packetCount + uint64_t(packet.size) / 150 + 1000 > UINT32_MAX) return Fail("the stream is full");
  if (!isBDAV && !CheckPlainPayload(packet, stream)) return false;

  // A taken packet needs no storage of its own, hence 0; a copy needs room for the payload.
  auto pes = TakePES(taken ? 0 : uint64_t(packet.size));
  if (!pes) return Fail("out of memory for a packet");
  if (!BuildPES(packet, stream, pts, dts, *pes)) return false;
  // Only video key frames are marked; in BDAV mode, Send turns them into entry points.
  pes->keyFrame = stream == kStreamVideo && packet.IsKeyFrame();
  // Retried on each BDAV video packet until LFindH264PictureFormat fills in a width; the clip
  // information receives the result.
  if (isBDAV && stream == kStreamVideo && pictureFormat.width == 0)
    LFindH264PictureFormat(packet.data.array, size_t(packet.size), pictureFormat);
  // The payload waits for its turn (up to a second of the stream): in the packet's own storage
  // when that may be taken, otherwise in a copy.
  if (taken) {
    pes->taken = std::move(taken->data);
    pes->payload = pes->taken.array;
    // The caller's packet is left with size 0 once its data has moved.
    taken->size = 0;
  } else {
    std::memcpy(pes->data.get(), packet.data.array, size_t(packet.size));
    pes->payload = pes->data.get();
  }
  if (pts > maxPts) maxPts = pts;
  // dts is −1 when BuildPES wrote no DTS, and the PTS then serves as the decoding time.
  int64_t decodeTime = pes->dts >= 0 ? pes->dts : pes->pts;
  // Graphics does not move lastPesTime, which goes into the clip information.
  if (stream != kStreamGraphics && decodeTime > lastPesTime) lastPesTime = decodeTime;
  if (stream == kStreamSound) soundWritten = true;
  // Transport payloads of 184 bytes that the PES fills, rounded up: 1000 bytes of header and
  // payload take 6.
  uint64_t packets = (uint64_t(pes->size) + kTSPayloadSize - 1) / kTSPayloadSize;
  queued[stream].push_back(std::move(pes));
  // The schedule receives the decoding time times 300, which is the 27 MHz clock of PCRs and
  // arrival times.
  schedule.Add(stream, decodeTime * 300, packets);
  // Writes only what the schedule has decided so far; the rest waits for later packets or for
  // Finish.
  Send(false);
  return output.HasError() ? WriteFailed() : true;
}

bool LMultiplexerTS::BuildPES(const LMediaPacket& packet, int stream, int64_t pts, int64_t dts, LPESPacket& pes) {
  // Video writes a DTS only when it differs from the PTS, sound never does, and graphics does
  // unless its first byte is 0x14 or 0x80.
  bool withDts = stream == kStreamVideo    ? dts != pts
                 : stream == kStreamSound ? false
                                          : packet.data[0] != 0x14 && packet.data[0] != 0x80;
  uint32_t headerSize = withDts ? kPESHeaderPtsDts : kPESHeaderPts;
  uint64_t payloadSize = uint64_t(packet.size);
  // The length counts the bytes after its own field, so the 6 bytes of start code, stream id and
  // length are left out: a 1000-byte sound payload with a 14-byte header gives 1008.
  uint64_t length = headerSize + payloadSize - 6;
  if (length > kMaxPESLength) {
    // Only video may leave the length open (0); sound and graphics would wrap it.
    if (stream != kStreamVideo) return Fail("a sound or graphics packet longer than one PES packet holds");
    length = 0;
  }
  uint64_t stored = headerSize + payloadSize;
  LByteWriter out(pes.header, headerSize);
  out.PutBE24(0x000001);
  pes.streamId = stream == kStreamVideo ? kVideoStreamId : kPrivateStreamId;
  out.Put8(pes.streamId);
  out.PutBE16(uint32_t(length));
  out.Put8(0x84);  // marker bits, data aligned
  // 0x80 flags a PTS only, 0xC0 both a PTS and a DTS.
  out.Put8(withDts ? 0xC0 : 0x80);
  // PES_header_data_length: the 5 or 10 bytes of times after the 9 fixed bytes.
  out.Put8(headerSize - 9);
  // The PTS takes prefix 2 when it stands alone and 3 when a DTS follows; the DTS takes prefix 1.
  PutPESTime(out, withDts ? 3 : 2, pts);
  if (withDts) PutPESTime(out, 1, dts);
  pes.headerSize = headerSize;
  pes.size = uint32_t(stored);
  pes.pts = pts;
  // −1 marks that no DTS was written.
  pes.dts = withDts ? dts : -1;
  return true;
}

std::unique_ptr<LPESPacket> LMultiplexerTS::TakePES(uint64_t bytes) {
  std::unique_ptr<LPESPacket> pes;
  if (sentPES.empty()) {
    pes = std::make_unique<LPESPacket>();
  } else {
    pes = std::move(sentPES.back());
    sentPES.pop_back();
    // A recycled packet keeps its buffer and capacity, but its sent position starts over.
    pes->sent = 0;
  }
  if (bytes > 0 && pes->capacity < bytes) {
    // A little more than asked, so that pictures growing by a few bytes keep their storage.
    uint64_t capacity = bytes + bytes / 4;
    // For example, 4000 bytes allocate 5000. When allocation fails, the packet is freed on return
    // and the caller reports out of memory.
    pes->data.reset(new (std::nothrow) unsigned char[capacity]);
    pes->capacity = pes->data ? capacity : 0;
    if (!pes->data) return nullptr;
  }
  return pes;
}

void LPESPacket::Take(unsigned char* out, uint32_t count) {
  // Bytes below headerSize come from header, and the rest from payload at sent − headerSize.
  // Example: headerSize 14, sent 0, count 184 gives 14 header bytes and payload bytes 0–169, and
  // the next call starts at payload byte 170.
  uint32_t fromHeader = sent < headerSize ? std::min(count, headerSize - sent) : 0;
  if (fromHeader > 0) std::memcpy(out, header + sent, fromHeader);
  std::memcpy(out + fromHeader, payload + (sent + fromHeader - headerSize), count - fromHeader);
  sent += count;
}

void LMultiplexerTS::Send(bool flushing) {
  // The loop ends only on kNothing; every other step writes and asks again.
  for (;;) {
    LTSSchedule::Step step = schedule.Next(flushing);
    switch (step.kind) {
      case LTSSchedule::kNothing:
        return;
      case LTSSchedule::kTables:
        WritePATPMTSITPackets(step.time);
        break;
      case LTSSchedule::kPCR:
        WritePCRPacket(step.time);
        break;
      case LTSSchedule::kPacket: {
        LPESPacket& pes = *queued[step.stream].front();
        // Only the first slice of a video PES counts a unit. For a BDAV key frame, it also records
        // an entry point holding the PTS and the number of the transport packet about to be
        // written.
        if (step.first && step.stream == kStreamVideo) {
          ++videoUnits;
          if (isBDAV && pes.keyFrame) {
            auto* point = new LTSEntryPoint;
            point->pts = pes.pts;
            point->packetNumber = uint32_t(packetCount);
            entryPoints.AddBottom(point);
          }
        }
        // A step may cover several transport packets of one PES, each stamped Spacing() after the
        // one before.
        for (uint64_t k = 0; k < step.count; ++k)
          WritePESPacket(pes, step.stream, step.time + int64_t(k) * schedule.Spacing());
        if (step.last) {
          pes.taken = LArray<unsigned char>();  // a taken packet's storage goes back now
          // The storage of a few packets is kept: enough for each stream's next one.
          if (sentPES.size() < 2 * LTSSchedule::kStreams) sentPES.push_back(std::move(queued[step.stream].front()));
          // The front is popped in either case; when sentPES is already full, this frees the PES.
          queued[step.stream].pop_front();
        }
        break;
      }
    }
  }
}

unsigned char* LMultiplexerTS::NextPacketRoom(int64_t time) {
  // BDAV reserves a source packet and plain mode a bare transport packet.
  unsigned char* room = output.WriteInPlace(isBDAV ? kTSSourcePacketSize : kTSPacketSize);
  if (!room) room = scratchPacket;
  // Counted even when the room is scratch.
  ++packetCount;
  // The arrival time stamp is the low 30 bits of the 27 MHz time, in the first 4 bytes; callers
  // write the transport packet after it.
  if (isBDAV) LByteWriter(room, 4).PutBE32(uint32_t(time) & kArrivalTimeMask);
  return room;
}

bool LMultiplexerTS::WriteFailed() {
  // Returns what Fail returns, with the text of the stored errno.
  return Fail(std::string("writing the stream failed: ") + std::strerror(output.Error()));
}

// PAT and PMT share a counter that the SIT is one ahead of; each table packet arrives one packet
// after the other.
void LMultiplexerTS::WritePATPMTSITPackets(int64_t time) {
  LTSPacket* tables[] = {&patPacket, &pmtPacket, &sitPacket};
  for (LTSPacket* table : tables) {
    // Only the SIT bumps the counter, so the PAT and PMT share a value and the SIT has the next.
    // The first call writes 0, 0, 1; the second writes 1, 1, 2.
    if (table == &sitPacket) ++tableCounter;
    table->header.continuityCounter = tableCounter & 15;
    // Written only when hasExtraHeader is set, which is in BDAV mode.
    table->extraHeader = uint32_t(time) & kArrivalTimeMask;
    table->WritePacket(NextPacketRoom(time));
    time += schedule.Spacing();
  }
}

void LMultiplexerTS::WritePCRPacket(int64_t time) {
  LTSPacket packet;
  packet.hasExtraHeader = isBDAV;
  packet.extraHeader = uint32_t(time) & kArrivalTimeMask;
  packet.header.pid = kPCRPid;
  // AddPCR leaves a field of length 7, and 176 filler bytes bring it to 183, so the header alone
  // fills all 188 bytes and the packet has no payload.
  packet.header.AddPCR(uint64_t(time));
  packet.header.AddFillerData(176);
  packet.WritePacket(NextPacketRoom(time));
}

// One transport packet of the PES: full packets carry 184 bytes, the last one is stuffed to size
// through its adaptation field.
void LMultiplexerTS::WritePESPacket(LPESPacket& pes, int stream, int64_t time) {
  unsigned char* out = NextPacketRoom(time) + (isBDAV ? 4 : 0);
  if (stream == kStreamGraphics && !graphicsWritten) {
    graphicsWritten = true;
    // Runs once, on the first graphics transport packet.
    schedule.EndTables();
  }
  // Each PID's continuity counter advances per packet and wraps at 16.
  uint8_t counter = counters[stream]++ & 15;
  if (pes.size - pes.sent >= kTSPayloadSize) {
    // Most packets: the 4-byte header (payload only) and 184 bytes, as LTSPacketHeader writes them.
    uint16_t pid = kStreamPids[stream];
    out[0] = 0x47;
    // 0x40 sets payload_unit_start on the PES's first packet, and the PID's high 5 bits follow.
    out[1] = uint8_t((pes.sent == 0 ? 0x40 : 0) | pid >> 8);
    out[2] = uint8_t(pid);
    // 0x10 means payload only, with no adaptation field.
    out[3] = uint8_t(0x10 | counter);
    pes.Take(out + 4, kTSPayloadSize);
    return;
  }
  LTSPacketHeader header;
  header.payloadUnitStart = pes.sent == 0;
  header.pid = kStreamPids[stream];
  header.continuityCounter = counter;
  // Example: 100 bytes remaining leave 84 to stuff, a field of length 83, a header of 88 bytes,
  // and 88 + 100 = 188.
  uint64_t taken = header.PreparePayload(pes.size - pes.sent);
  unsigned long headerSize = header.WriteHeader(out);
  pes.Take(out + headerSize, uint32_t(taken));
}

bool LMultiplexerTS::Finish() {
  // Repeated calls return the first result.
  if (finished) return finishResult;
  finished = true;
  // Without Init, or after a write error, nothing more is written, but the output is still closed
  // below.
  if (initialized && !output.HasError()) {
    Send(true);
    // For example, 1000 packets get 24 null packets, each stamped with a slot from the schedule,
    // to reach 1024.
    while (isBDAV && packetCount % kAlignedUnitPackets != 0) {
      LTSPacket null;
      null.hasExtraHeader = true;
      int64_t time = schedule.TakeSlot();
      null.extraHeader = uint32_t(time) & kArrivalTimeMask;
      null.InitNullPacket();
      null.WritePacket(NextPacketRoom(time));
    }
  }
  // Queued and recycled storage are released before closing.
  for (auto& queue : queued) queue.clear();
  sentPES.clear();
  finishResult = output.Close();
  if (schedule.LateUnits() > 0)
    Warn(std::to_string(schedule.LateUnits()) + " of " + std::to_string(schedule.Units()) +
         " PES packets arrive after their decoding time: the stream needs more than the 48 Mbit/s a BDAV "
         "player reads");
  // A failed close is reported and no clip information is written; otherwise, in BDAV mode, the
  // clip file's result becomes Finish's.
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
  // Makes later Finish calls return false.
  finishResult = false;
  for (auto& queue : queued) queue.clear();
  entryPoints.Clear();
  // Skips the schedule, the padding and the clip information; bytes already handed to the output
  // are still flushed by Close.
  output.Close();
}

bool LMultiplexerTS::BuildClipInfoFile() {
  // Without SetClipInfoPath, the path comes from the settings' M2TS path and also serves as the
  // name in messages.
  std::string path = clipInfoPath.empty() ? LClipInfoPath(settings.m2ts.path) : clipInfoPath;
  std::string name = clipInfoPath.empty() ? path : clipInfoName;
  if (path.empty()) return Fail("no clip information file: the stream's path is empty or has no file name");
  LClipInfo clip;
  clip.packetCount = packetCount;
  clip.lastPesTime = lastPesTime;
  clip.maxPts = maxPts;
  clip.graphicsWritten = graphicsWritten;
  clip.soundWritten = soundWritten;
  clip.wideScreen = settings.m2ts.wideScreen;
  clip.frameRate = settings.framerate;
  clip.picture = pictureFormat;
  // MultiplexRate is in bits per second; the clip information gets bytes per second.
  clip.multiplexRate = uint32_t(MultiplexRate() / 8);
  // Finish clears the list only after this returns.
  clip.entryPoints = entryPoints.head;
  LClipInfoVideoCodes codes = LClipInfoCodesFor(clip.picture, clip.frameRate);
  // The warning appears only when video was written, no graphics was, and the picture and rate are
  // not listed.
  if (videoUnits > 0 && !graphicsWritten && !codes.listed) Warn(codes.problem);
  std::vector<uint8_t> bytes = LBuildClipInfo(clip);
  // The file is replaced as a whole with mode 0666, and errno gives the reason on failure.
  if (!LReplaceFileContents(path, bytes.data(), bytes.size(), 0666))
    return Fail("cannot write the clip information file " + name + ": " + std::strerror(errno));
  return true;
}
