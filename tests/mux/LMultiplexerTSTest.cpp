// The transport stream multiplexer: the stream's layout, what it refuses, its clocks, held sound,
// write failures, and its files read back by ffprobe and ffmpeg.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <map>

#include "tests/mux/MuxTestSupport.h"
#include "tests/support/LBlurayClipInfo.h"
#include "tests/support/LOutputHash.h"

namespace {

// Drives LMultiplexerTS through MuxRun, whose Finish hands back the written file parsed into
// TSFile packets and PES views, then checks that parsed stream and its clip information. Each test
// calls Init before WritePacket or TakePacket and ends with Finish. Times given in a packet's own
// time base come out on the 90 kHz PES clock, shifted by kTimeOffset, and the PCR counts 300 times
// faster. BDAV mode (the true flag) is read back with libbluray, ffprobe and ffmpeg. Plain mode is
// checked for what it refuses and for what those tools find in it.
constexpr int kVideo = LMultiplexerTS::kStreamVideo;
constexpr int kSound = LMultiplexerTS::kStreamSound;
constexpr int kGraphics = LMultiplexerTS::kStreamGraphics;
constexpr int64_t kOffset = LMultiplexerTS::kTimeOffset;

// Fills size bytes with 0x5A and lets the first byte be set, because graphics packets are told
// apart by that byte; a size of 0 gives an empty vector and leaves no byte to set.
std::vector<uint8_t> Bytes(size_t size, uint8_t first = 0x00) {
  std::vector<uint8_t> bytes(size, 0x5A);
  if (size) bytes[0] = first;
  return bytes;
}

// Counts every transport packet on the PID, with or without payload, so it also counts null
// packets on 0x1FFF.
size_t CountPid(const TSFile& file, uint16_t pid) {
  return size_t(std::count_if(file.packets.begin(), file.packets.end(), [pid](auto& p) { return p.pid == pid; }));
}

}  // namespace

TEST(LMultiplexerTS, StreamBeginsWithTablesAndAPCRWithinASecondBeforeTheFirstPicture) {
  MuxRun run("ts-start", true);
  ASSERT_TRUE(run.mux->Init());
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(1000), 0, 0, {1, 25}, true), kVideo));
  // The PTS of frame 3 is ahead of the DTS of frame 1, so this PES has to carry both stamps.
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(500), 3, 1, {1, 25}), kVideo));  // reordered
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(70000), 2, 2, {1, 25}), kVideo));
  TSFile file = run.Finish();
  ASSERT_EQ(file.problem, "");
  ASSERT_GE(file.packets.size(), 5u);
  // PID 0 carries the PAT, the tables on 0x0100 and 0x001F follow, and 0x1001 holds the first PCR
  // before any picture.
  EXPECT_EQ(file.packets[0].pid, 0x0000);
  EXPECT_EQ(file.packets[1].pid, 0x0100);
  EXPECT_EQ(file.packets[2].pid, 0x001F);
  EXPECT_EQ(file.packets[3].pid, 0x1001);
  // 27,000,000 is one second of the 27 MHz PCR, which ticks 300 times per 90 kHz tick, so the
  // first PCR lands in the second before the first DTS of kOffset.
  EXPECT_GT(file.packets[3].pcr, kOffset * 300 - 27000000) << "the first picture waits at most a second";
  EXPECT_LT(file.packets[3].pcr, kOffset * 300);
  // The 30-bit arrival stamp at the front of each 192-byte source packet equals the PCR's low 30
  // bits.
  EXPECT_EQ(file.packets[3].arrival, uint32_t(file.packets[3].pcr & 0x3FFFFFFF)) << "one clock";
  auto video = file.OfPid(0x1011);
  ASSERT_EQ(video.size(), 3u);
  // The first picture starts at packet 4, right after the three tables and the PCR packet.
  EXPECT_EQ(video[0]->firstPacket, 4u);
  EXPECT_EQ(video[0]->streamId, 0xE0);
  EXPECT_EQ(video[0]->pts, kOffset);
  // 14 is 9 bytes of fixed header plus 5 of PTS; the 19 below adds 5 more for the DTS.
  EXPECT_EQ(video[0]->headerLength, 14u) << "equal PTS and DTS: the PTS alone";
  EXPECT_EQ(video[1]->headerLength, 19u);
  // At 1/25 s a frame is 90000 / 25 = 3600 ticks, so frame 3 gives kOffset + 10,800 and the DTS of
  // frame 1 gives kOffset + 3600.
  EXPECT_EQ(video[1]->pts, kOffset + 3 * 3600);
  EXPECT_EQ(video[1]->dts, kOffset + 3600);
  EXPECT_EQ(video[2]->lengthField, 0u) << "a video PES over 65,541 bytes leaves its length open";
  EXPECT_EQ(video[2]->payload.size(), 70000u);
  // A BDAV aligned unit is 32 source packets of 192 bytes, 6144 bytes, and the last one ends with
  // a null packet.
  EXPECT_EQ(file.packets.size() % 32, 0u) << "whole aligned units";
  EXPECT_EQ(file.packets.back().pid, 0x1FFF);
}

TEST(LMultiplexerTS, RefusedCallsWriteNothingAndDoNotStartTheClocks) {
  MuxRun run("ts-refused", true);
  // A valid 100-byte key picture at time 0, which is refused only because Init has not run yet.
  LMediaPacket early = MakePacket(Bytes(100), 0, LMediaPacket::kNoTime, {1, 25}, true);
  EXPECT_FALSE(run.mux->WritePacket(early, kVideo)) << "before Init";
  ASSERT_TRUE(run.mux->Init());
  EXPECT_FALSE(run.mux->Init()) << "a second Init";
  // Streams 0 and 4 answer true yet write nothing, as PacketCount shows below. The time of -601 at
  // 1/1 lies before the stream's start. 95,000 s is 8,550,000,000 ticks, just under 2^33 =
  // 8,589,934,592, so it is the added offset that carries it past 33 bits.
  struct Case {
    const char* what;
    LMediaPacket packet;
    int stream;
    bool result;
  } cases[] = {
      {"stream 0", MakePacket(Bytes(100), 0), 0, true},
      {"stream 4", MakePacket(Bytes(100), 0), 4, true},
      {"empty", MakePacket({}, 0), kVideo, false},
      {"no time", MakePacket(Bytes(100), LMediaPacket::kNoTime), kVideo, false},
      {"no time base", MakePacket(Bytes(100), 0, LMediaPacket::kNoTime, {0, 0}), kVideo, false},
      {"before the stream's start", MakePacket(Bytes(100), -601, LMediaPacket::kNoTime, {1, 1}), kVideo, false},
      {"beyond 33 bits", MakePacket(Bytes(100), 95000, LMediaPacket::kNoTime, {1, 1}), kVideo, false},
      {"sound too long for a PES", MakePacket(Bytes(65528), 0), kSound, false},
      {"graphics with a DTS too long for a PES", MakePacket(Bytes(65523, 0x16), 0), kGraphics, false},
  };
  for (const Case& c : cases) EXPECT_EQ(run.mux->WritePacket(c.packet, c.stream), c.result) << c.what;
  // No case wrote a packet, including the two that answered true.
  EXPECT_EQ(run.mux->PacketCount(), 0u);
  EXPECT_NE(run.mux->ErrorText(), "");
  // The first accepted packet starts the clocks, at its own time.
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(65527), 10, LMediaPacket::kNoTime, {1, 1}), kSound));
  // First byte 0x16 brings a DTS, 10 stamp bytes instead of 5, which leaves room for 65522 bytes
  // and not the 65523 refused above.
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(65522, 0x16), 10, LMediaPacket::kNoTime, {1, 1}), kGraphics));
  TSFile file = run.Finish();
  ASSERT_EQ(file.problem, "");
  auto pcr = std::find_if(file.packets.begin(), file.packets.end(), [](auto& p) { return p.pcr >= 0; });
  ASSERT_NE(pcr, file.packets.end());
  // Time 10 at 1/1 is 900,000 ticks, so the first PCR falls in the second before kOffset +
  // 900,000: none of the refused packets at time 0 set the clock.
  EXPECT_GT(pcr->pcr, (kOffset + 900000) * 300 - 27000000);
  EXPECT_LT(pcr->pcr, (kOffset + 900000) * 300);
  ASSERT_EQ(file.OfPid(0x1100).size(), 1u);
  EXPECT_EQ(file.OfPid(0x1100)[0]->payload.size(), 65527u);
  EXPECT_EQ(file.OfPid(0x1400)[0]->payload.size(), 65522u);

  MuxRun plain("ts-plain-graphics", false);
  ASSERT_TRUE(plain.mux->Init());
  // The call returns true, but PacketCount shows nothing was written.
  EXPECT_TRUE(plain.mux->WritePacket(MakePacket(Bytes(100), 0), kGraphics)) << "ignored in plain mode";
  EXPECT_EQ(plain.mux->PacketCount(), 0u);
}

TEST(LMultiplexerTS, GraphicsDecideTheirDtsByTheirFirstByteAndEndTheTables) {
  MuxRun run("ts-graphics", true);
  ASSERT_TRUE(run.mux->Init());
  for (int frame = 0; frame < 100; ++frame) {
    // 100 frames at 25 frames/s, PTS equal to DTS, and a key frame every 25.
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(3000), frame, frame, {1, 25}, frame % 25 == 0), kVideo));
    if (frame == 40) {
      // At frame 40, three graphics packets with first bytes 0x16, 0x14 and 0x80 share the
      // picture's time.
      for (uint8_t first : {0x16, 0x14, 0x80})
        ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(200, first), frame, frame, {1, 25}), kGraphics));
    }
  }
  TSFile file = run.Finish();
  ASSERT_EQ(file.problem, "");
  auto graphics = file.OfPid(0x1400);
  ASSERT_EQ(graphics.size(), 3u);
  // Frame 40 is 40 × 3600 = 144,000 ticks past kOffset.
  EXPECT_EQ(graphics[0]->dts, kOffset + 40 * 3600) << "0x16 carries a DTS";
  EXPECT_EQ(graphics[1]->dts, -1);
  EXPECT_EQ(graphics[2]->dts, -1);
  // From the first graphics packet on, PID 0 must not appear again.
  size_t graphicsPacket = graphics[0]->firstPacket;
  for (size_t i = graphicsPacket; i < file.packets.size(); ++i)
    EXPECT_NE(file.packets[i].pid, 0x0000) << "no tables after the first graphics";
  // Before the graphics the tables recurred each time the DTS had moved 45,001 ticks or more.
  std::vector<int64_t> tableTimes;
  // Each PAT is dated by the DTS, or by the PTS when there is none, of the first PES that starts
  // after it; the last three packets before the graphics are not searched.
  for (size_t i = 0; i + 3 < graphicsPacket; ++i) {
    if (file.packets[i].pid != 0x0000) continue;
    auto next = std::find_if(file.pes.begin(), file.pes.end(), [i](auto& p) { return p.firstPacket > i; });
    tableTimes.push_back(next->dts >= 0 ? next->dts : next->pts);
  }
  ASSERT_GE(tableTimes.size(), 3u);
  for (size_t i = 1; i < tableTimes.size(); ++i) {
    // 45,001 ticks is just over half a second, and the upper bound allows one more 3600-tick frame
    // on top of that.
    EXPECT_GE(tableTimes[i] - tableTimes[i - 1], 45001);
    EXPECT_LT(tableTimes[i] - tableTimes[i - 1], 45001 + 3600);
  }
}

TEST(LMultiplexerTS, EveryPidCountsItsPacketsAndThePCRKeepsUpAtLowRates) {
  MuxRun run("ts-clock", true);
  ASSERT_TRUE(run.mux->Init());
  // 1000 frames at 1/5 s make 200 s: a 9000-byte picture every seventh frame, 900 bytes otherwise,
  // and a key frame every 50.
  for (int frame = 0; frame < 1000; ++frame) {  // 5 frames/s: 200 s
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(frame % 7 ? 900 : 9000), frame, frame, {1, 5}, frame % 50 == 0),
                                     kVideo));
    // Forty 5 ms sound packets at 1/200 s fill each 200 ms frame.
    for (int sound = 0; sound < 40; ++sound)
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(LPCMPacket(frame), frame * 40 + sound, LMediaPacket::kNoTime, {1, 200}),
                                       kSound));
  }
  TSFile file = run.Finish();
  ASSERT_EQ(file.problem, "");
  std::map<uint16_t, int> lastCounter;
  for (const TSPacketView& packet : file.packets) {
    // Packets without payload and null packets do not advance the continuity counter, so only the
    // other packets are followed.
    if (!packet.hasPayload || packet.pid == 0x1FFF) continue;
    auto it = lastCounter.find(packet.pid);
    if (it != lastCounter.end()) {
      // The counter has 4 bits, so after 15 it wraps to 0.
      EXPECT_EQ(packet.counter, (it->second + 1) & 15) << "PID " << packet.pid;
    }
    lastCounter[packet.pid] = packet.counter;
  }
  // The picture, sound and PID 0 streams each appear at least once.
  EXPECT_EQ(lastCounter.count(0x1011) + lastCounter.count(0x1100) + lastCounter.count(0x0000), 3u);
  // Before each picture, the latest PCR lies before its decoding time, within the second the
  // picture may wait and the 90 ms between PCRs.
  int64_t pcr = -1, worstLag = 0;
  size_t pesIndex = 0;
  for (size_t i = 0; i < file.packets.size(); ++i) {
    if (file.packets[i].pcr >= 0) pcr = file.packets[i].pcr;
    while (pesIndex < file.pes.size() && file.pes[pesIndex].firstPacket == i) {
      const PESView& pes = file.pes[pesIndex++];
      if (pes.pid != 0x1011) continue;
      // The picture's DTS (or its PTS when the two are equal) in 27 MHz units, minus the latest
      // PCR, is how long it waits after arriving.
      int64_t lag = (pes.dts >= 0 ? pes.dts : pes.pts) * 300 - pcr;
      EXPECT_GT(lag, 0);
      worstLag = std::max(worstLag, lag);
    }
  }
  // 90 ms of the 27 MHz clock is 2,430,000, added to the one second a picture may wait.
  EXPECT_LE(worstLag, 27000000 + 2430000) << "the PCR drifted behind the pictures";
  EXPECT_EQ(file.OfPid(0x1011).size(), 1000u);
  EXPECT_EQ(file.OfPid(0x1100).size(), 40000u);
}

TEST(LMultiplexerTS, HeldSoundIsWrittenWithoutVideoAndAtTheEnd) {
  {  // sound ahead of the video at the end: nothing is lost
    MuxRun run("ts-held", true);
    ASSERT_TRUE(run.mux->Init());
    // Each frame's eight sound packets are stamped 8 packets later, 40 ms or one 25 frames/s
    // frame, so the last sound runs past the last picture.
    for (int frame = 0; frame < 100; ++frame) {
      for (int sound = 0; sound < 8; ++sound)
        ASSERT_TRUE(run.mux->WritePacket(
            MakePacket(LPCMPacket(frame * 8 + sound), frame * 8 + sound + 8, LMediaPacket::kNoTime, {1, 200}), kSound));
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(Bytes(2000), frame, frame, {1, 25}, frame % 25 == 0), kVideo));
    }
    TSFile file = run.Finish();
    auto sound = file.OfPid(0x1100);
    ASSERT_EQ(sound.size(), 800u);
    // Every sound PES comes back in input order with its own payload.
    for (size_t i = 0; i < sound.size(); ++i) EXPECT_EQ(sound[i]->payload, LPCMPacket(uint32_t(i))) << i;
  }
  {  // no video at all: the sound is written as it comes, holding back no more than a second
    MuxRun run("ts-sound-only", true);
    ASSERT_TRUE(run.mux->Init());
    for (int i = 0; i < 800; ++i) {
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(LPCMPacket(i), i, LMediaPacket::kNoTime, {1, 200}), kSound));
      if (i >= 400) {
        // 200 packets of 5 ms make a second; the bound counts 16 source packets of 192 bytes per
        // sound PES and lets at most 201 packets wait unwritten.
        EXPECT_GE(run.output->BytesWritten(), uint64_t(i - 201) * 16 * 192) << i;
      }
    }
    TSFile file = run.Finish();
    ASSERT_EQ(file.problem, "");
    EXPECT_EQ(file.OfPid(0x1100).size(), 800u);
  }
}

// 1080p at 23.976 frames/s: 1.7 MB key frames every second, 100 KB between, and LPCM sound (about
// 37 Mbit/s in all). Every PES arrives in time (the checker, in Finish), at a rate within what a
// BDAV player reads, and libbluray finds the format, every key frame and both streams.
TEST(LMultiplexerTS, HighRateKeyFramesAndSoundArriveInTime) {
  MuxRun run("ts-high-rate", true, nullptr, 24000.0 / 1001);
  // The false flag gives the progressive sets behind the 1080p result below; the interleaving test
  // passes true for 1080i.
  std::vector<uint8_t> sets = ParameterSets(run.folder, "1920x1080", false);
  ASSERT_TRUE(run.mux->Init());
  int soundPackets = 0;
  for (int frame = 0; frame < 96; ++frame) {
    bool key = frame % 24 == 0;
    // The loop stops once soundPackets / 200 s reaches the end of the picture at (frame + 1) ×
    // 1001 / 24000 s. For frame 0: 200,200 / 24000 is 8.34, so packets 0 to 8 are written, and
    // packet 8 starts at 40 ms, before the picture ends at 41.7 ms.
    for (; soundPackets * 24000 < (frame + 1) * 200 * 1001; ++soundPackets)  // the sound up to the picture's end
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(LPCMPacket(soundPackets), soundPackets, LMediaPacket::kNoTime, {1, 200}),
                                       kSound));
    ASSERT_TRUE(run.mux->WritePacket(
        MakePacket(ShapedPicture(sets, key ? 1700000 : 100000, key), frame, frame, {1001, 24000}, key), kVideo));
  }
  TSFile file = run.Finish();
  EXPECT_EQ(file.problem, "");
  // Warnings()[0] is read only when the check fails, that is, only when a warning exists.
  EXPECT_TRUE(run.mux->Warnings().empty()) << run.mux->Warnings()[0];
  EXPECT_LE(run.mux->MultiplexRate(), 48e6);
  LBlurayClip clip = ReadBlurayClip(run.ClipInfoPath());
  ASSERT_TRUE(clip.read);
  ASSERT_EQ(clip.streams.size(), 2u);
  EXPECT_EQ(clip.streams[0].format, 6) << "1080p";
  EXPECT_EQ(clip.streams[0].rate, 1) << "23.976";
  // The key frames are 0, 24, 48 and 72.
  EXPECT_EQ(clip.entryPoints.size(), 4u) << "every key frame, the first included";
  // 96 × 1001 / 24000 is 4.004 s.
  double seconds = 96 * 1001 / 24000.0;
  EXPECT_GE(clip.recordingRate, ReadWholeFile(run.path).size() / seconds) << "a player reads at least the average";
  // The recording rate is in bytes per second: 6,000,000 bytes/s is 48 Mbit/s.
  EXPECT_LE(clip.recordingRate, 6000000u) << "48 Mbit/s at most";
}

// 1.7 MB in every picture at 23.976 frames/s is 326 Mbit/s, more than a BDAV player reads: the
// pictures arrive late and the writer says so, but the clock never runs back and the other rules
// hold.
TEST(LMultiplexerTS, AStreamAboveWhatBDAVCarriesIsLateButItsClockNeverRunsBack) {
  MuxRun run("ts-too-fast", true, nullptr, 24000.0 / 1001);
  std::vector<uint8_t> sets = ParameterSets(run.folder, "1920x1080", false);
  ASSERT_TRUE(run.mux->Init());
  // 24 key pictures of 1.7 MB in 1.001 s, about 326 Mbit/s.
  for (int frame = 0; frame < 24; ++frame)
    ASSERT_TRUE(
        run.mux->WritePacket(MakePacket(ShapedPicture(sets, 1700000, true), frame, frame, {1001, 24000}, true), kVideo));
  // Finish still succeeds: lateness gives a warning, not a failure.
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();
  ASSERT_EQ(run.mux->Warnings().size(), 1u);
  EXPECT_NE(run.mux->Warnings()[0].find("more than the 48 Mbit/s"), std::string::npos) << run.mux->Warnings()[0];
  // The rate is held at the 48 Mbit/s ceiling.
  EXPECT_EQ(run.mux->MultiplexRate(), 48e6);
  std::string faults = StreamTimingFaults(run.path);
  // The checker's text must start with the late-PES fault and run to a single line, so no other
  // timing rule was broken.
  EXPECT_EQ(faults.rfind("PES arrives after its decoding time:", 0), 0u) << faults;
  EXPECT_EQ(std::count(faults.begin(), faults.end(), '\n'), 1) << "no other fault: " << faults;
}

// Sound and pictures come in either order, up to a second apart, and start together or a second
// apart: announced, both streams are interleaved by their decoding times. 1080i at 25 frames/s.
TEST(LMultiplexerTS, SoundAndPicturesInterleaveByDecodingTimeWhicheverComesFirst) {
  struct Case {
    const char* what;
    int soundLead;   // sound packets (5 ms) the sound runs ahead of the pictures in the input
    int soundStart;  // sound packets before the first picture's time
  } cases[] = {{"sound a second ahead in the input", 200, 0},
               {"sound from a second earlier", 0, 200},
               {"pictures a second ahead in the input", -200, 0}};
  for (const Case& c : cases) {
    MuxRun run("ts-order", true);
    std::vector<uint8_t> sets = ParameterSets(run.folder, "1920x1080", true);
    // Both streams are announced before Init, so the writer knows to expect sound as well as
    // pictures.
    run.mux->ExpectStream(kVideo);
    run.mux->ExpectStream(kSound);
    ASSERT_TRUE(run.mux->Init());
    // soundStart adds a second of sound before the first picture: 800 or 1000 sound packets in
    // all.
    const int frames = 100, soundPackets = frames * 8 + c.soundStart;
    int sound = 0;
    // Writes sound up to packet end, never past the total. Packet n is stamped n - soundStart, so
    // with soundStart 200 the first second has negative times, before picture 0.
    auto soundUpTo = [&](int end) {
      for (; sound < std::min(end, soundPackets); ++sound)
        ASSERT_TRUE(run.mux->WritePacket(
            MakePacket(LPCMPacket(sound), sound - c.soundStart, LMediaPacket::kNoTime, {1, 200}), kSound));
    };
    for (int frame = 0; frame < frames; ++frame) {
      // With soundLead -200 the bound (frame + 1) × 8 - 200 is at most 0 for frames 0 to 24, so
      // the pictures get a second ahead before any sound is written.
      soundUpTo((frame + 1) * 8 + c.soundStart + c.soundLead);
      ASSERT_TRUE(run.mux->WritePacket(
          MakePacket(ShapedPicture(sets, frame % 25 ? 30000 : 150000, frame % 25 == 0), frame, frame, {1, 25}, frame % 25 == 0),
          kVideo));
    }
    // Writes the rest of the sound, which only the -200 case still owes.
    soundUpTo(soundPackets);
    TSFile file = run.Finish();
    EXPECT_EQ(file.OfPid(0x1011).size(), size_t(frames)) << c.what;
    EXPECT_EQ(file.OfPid(0x1100).size(), size_t(soundPackets)) << c.what;
    LBlurayClip clip = ReadBlurayClip(run.ClipInfoPath());
    ASSERT_EQ(clip.streams.size(), 2u) << c.what;
    EXPECT_EQ(clip.streams[0].format, 4) << "1080i";
    EXPECT_EQ(clip.streams[0].rate, 3) << "25";
    EXPECT_EQ(clip.entryPoints.size(), 4u) << c.what;
  }
}

// The plain form states MPEG-2 video and AC-3 sound: H.264 pictures and other sound are refused.
TEST(LMultiplexerTS, PlainModeRefusesWhatItsProgramMapDoesNotState) {
  MuxRun run("ts-plain-refuses", false);
  ASSERT_TRUE(run.mux->Init());
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int stream;
    bool accepted;
  } cases[] = {
      {"H.264", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88}, kVideo, false},
      {"no start code", {0x47, 0x11, 0x00, 0x10}, kVideo, false},
      {"LPCM", LPCMPacket(1), kSound, false},
      {"MPEG-2 sequence header", {0, 0, 1, 0xB3, 0x14, 0x00}, kVideo, true},
      {"MPEG-2 picture", {0, 0, 0, 1, 0x00, 0x00, 0x0F}, kVideo, true},
      {"AC-3", {0x0B, 0x77, 0x12, 0x34}, kSound, true},
  };
  // H.264 starts with a four-byte start code and an access unit delimiter (0x09). MPEG-2 video is
  // accepted from a sequence header (0xB3) or a picture start code (0x00), and AC-3 from its
  // 0x0B77 sync word.
  for (const Case& c : cases) {
    EXPECT_EQ(run.mux->WritePacket(MakePacket(c.data, 0), c.stream), c.accepted) << c.what;
    if (!c.accepted) {
      // The error text names the format the stream has to carry.
      EXPECT_NE(run.mux->ErrorText().find(c.stream == kVideo ? "MPEG-2 video" : "AC-3"), std::string::npos) << c.what;
    }
  }
  TSFile file = run.Finish();
  // Two MPEG-2 packets and one AC-3 packet were accepted.
  EXPECT_EQ(file.OfPid(0x1011).size(), 2u);
  EXPECT_EQ(file.OfPid(0x1100).size(), 1u);
}

TEST(LMultiplexerTS, AWriteFailureIsReportedAndSticks) {
  LVideoOutputSettings settings;
  settings.type = kOutputM2TS;
  settings.m2ts.bdav = true;
  std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", "/nonexistent/folder/clip.m2ts");
  // /dev/full opens, but every write to it fails with no space left on the device.
  LOutputStreamFileNotify output(open("/dev/full", O_WRONLY | O_CLOEXEC));
  LMultiplexerTS mux(output, settings);
  ASSERT_TRUE(mux.Init());
  // Key pictures of 5000 bytes are written until one is refused, or 1000 in all.
  int frame = 0;
  while (frame < 1000 && mux.WritePacket(MakePacket(Bytes(5000), frame, frame, {1, 25}, true), kVideo)) ++frame;
  // Writes go through the output buffer, so the refusal comes only after a buffer's worth has been
  // flushed, and within 100 pictures beyond that.
  EXPECT_LT(frame, int(LOutputStreamFileNotify::kBufferSize / 5000) + 100) << "the failure shows once the buffer is written";
  EXPECT_NE(mux.ErrorText().find("No space left"), std::string::npos) << mux.ErrorText();
  // The failure sticks, so later packets are refused as well.
  EXPECT_FALSE(mux.WritePacket(MakePacket(Bytes(5000), 2000, 2000, {1, 25}, true), kVideo));
  EXPECT_FALSE(mux.Finish());
  EXPECT_FALSE(mux.Finish()) << "the same answer again";
}

TEST(LMultiplexerTS, OutsideToolsReadTheBDAVStreamBackExactly) {
  MuxRun run("ts-outside", true);
  // 4 s at 25 frames/s with no B-frames and a picture group of 30 gives 100 access units.
  std::string input = MakeH264(run.folder, "in.h264", "-t 4 -bf 0 -g 30");
  std::vector<LH264AccessUnit> units = ReadAccessUnits(input);
  ASSERT_EQ(units.size(), 100u);
  ASSERT_TRUE(run.mux->Init());
  std::vector<uint8_t> allSound;
  for (size_t frame = 0; frame < units.size(); ++frame) {
    for (int sound = 0; sound < 8; ++sound) {
      // allSound keeps the sound in write order, to compare with ffmpeg's copy of it.
      std::vector<uint8_t> pcm = LPCMPacket(uint32_t(frame * 8 + sound));
      allSound.insert(allSound.end(), pcm.begin(), pcm.end());
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(pcm, int64_t(frame * 8 + sound), LMediaPacket::kNoTime, {1, 200}),
                                       kSound));
    }
    ASSERT_TRUE(run.mux->WritePacket(
        MakePacket(units[frame].bytes, int64_t(frame), int64_t(frame), {1, 25}, units[frame].isKeyFrame), kVideo));
  }
  TSFile file = run.Finish();
  EXPECT_EQ(file.problem, "");
  // The file is whole 6144-byte aligned units.
  EXPECT_EQ(ReadWholeFile(run.path).size() % 6144, 0u);

  std::string streams = CommandOutput("ffprobe -v error -count_packets -show_entries "
                                      "stream=codec_name,nb_read_packets,sample_rate,channels,bits_per_raw_sample "
                                      "-of compact " + run.path);
  EXPECT_NE(streams.find("codec_name=h264|bits_per_raw_sample=8|nb_read_packets=100"),
            std::string::npos)
      << streams;
  // The sound is read as pcm_bluray: 96 kHz, 2 channels, 24 bits, all 800 packets.
  EXPECT_NE(streams.find("codec_name=pcm_bluray|sample_rate=96000|channels=2|bits_per_raw_sample=24|nb_read_packets=800"),
            std::string::npos)
      << streams;
  EXPECT_EQ(CommandOutput("ffmpeg -v error -i " + run.path + " -f null - 2>&1"), "");
  // Captures ffprobe's log from stderr and drops its stdout.
  std::string debug = CommandOutput("ffprobe -v debug -show_packets " + run.path + " 2>&1 >/dev/null");
  EXPECT_EQ(debug.find("Continuity"), std::string::npos) << "continuity errors reported";
  // The decoded pictures match those decoded from the source file.
  EXPECT_EQ(PictureChecksums(run.path), PictureChecksums(input));
  std::string soundCopy = run.folder / "sound.raw";
  // Copies the sound packets' bytes unchanged; each LPCMPacket travels whole, so their
  // concatenation must come back.
  CommandOutput("ffmpeg -v error -i " + run.path + " -map 0:a -c copy -f data " + soundCopy);
  EXPECT_TRUE(ReadWholeFile(soundCopy) == allSound) << "the sound comes back byte for byte";
}

// Plain mode: MPEG-2 video and AC-3 sound made by libavcodec's encoders.
TEST(LMultiplexerTS, PlainStreamOfMPEG2VideoAndAC3IsReadAsSuch) {
  MuxRun run("ts-plain", false);
  ASSERT_TRUE(run.mux->Init());
  const AVCodec* mpeg2 = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  const AVCodec* ac3 = avcodec_find_encoder(AV_CODEC_ID_AC3);
  ASSERT_TRUE(mpeg2 && ac3);
  AVCodecContext* video = avcodec_alloc_context3(mpeg2);
  video->width = 320;
  video->height = 240;
  video->time_base = {1, 25};
  video->pix_fmt = AV_PIX_FMT_YUV420P;
  video->gop_size = 12;
  video->max_b_frames = 2;  // reordered: PES headers with DTS
  ASSERT_EQ(avcodec_open2(video, mpeg2, nullptr), 0);
  AVCodecContext* sound = avcodec_alloc_context3(ac3);
  sound->sample_rate = 48000;
  sound->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&sound->ch_layout, 2);
  sound->bit_rate = 192000;
  sound->time_base = {1, 48000};
  ASSERT_EQ(avcodec_open2(sound, ac3, nullptr), 0);

  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = 320;
  picture->height = 240;
  ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
  AVFrame* samples = av_frame_alloc();
  samples->format = AV_SAMPLE_FMT_FLTP;
  samples->nb_samples = sound->frame_size;
  av_channel_layout_copy(&samples->ch_layout, &sound->ch_layout);
  ASSERT_EQ(av_frame_get_buffer(samples, 0), 0);
  AVPacket* packet = av_packet_alloc();
  int videoPackets = 0, soundPackets = 0;
  // Hands each finished packet from an encoder to the multiplexer, with the encoder's stamps, time
  // base and key flag.
  auto drain = [&](AVCodecContext* context, int stream, int& count) {
    while (avcodec_receive_packet(context, packet) == 0) {
      LMediaPacket media = MakePacket(std::vector<uint8_t>(packet->data, packet->data + packet->size), packet->pts,
                                      packet->dts, {context->time_base.num, context->time_base.den},
                                      packet->flags & AV_PKT_FLAG_KEY);
      EXPECT_TRUE(run.mux->WritePacket(media, stream)) << run.mux->ErrorText();
      ++count;
      av_packet_unref(packet);
    }
  };
  int64_t samplesSent = 0;
  // The pass with frame 50 sends no picture; the null frame flushes the video encoder's held
  // B-frames.
  for (int frame = 0; frame <= 50; ++frame) {
    if (frame < 50) {
      av_frame_make_writable(picture);
      // The pattern shifts by 5 each frame, so every picture differs.
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? 120 : 240); ++y)
          std::memset(picture->data[plane] + y * picture->linesize[plane], (frame * 5 + y + plane * 60) & 0xFF,
                      plane ? 160 : 320);
      picture->pts = frame;
    }
    ASSERT_EQ(avcodec_send_frame(video, frame < 50 ? picture : nullptr), 0);
    drain(video, kVideo, videoPackets);
    // 48,000 / 25 = 1920 samples per frame: sound is sent until it covers the current picture's
    // end.
    while (samplesSent < (frame + 1) * 1920 && frame < 50) {
      av_frame_make_writable(samples);
      // A square wave that switches every 50 samples between 0.3 and 0.
      for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < samples->nb_samples; ++i)
          reinterpret_cast<float*>(samples->data[channel])[i] = 0.3f * float(((samplesSent + i) / 50) % 2);
      samples->pts = samplesSent;
      samplesSent += samples->nb_samples;
      ASSERT_EQ(avcodec_send_frame(sound, samples), 0);
      drain(sound, kSound, soundPackets);
    }
  }
  // Flushes the sound encoder once all pictures are done.
  avcodec_send_frame(sound, nullptr);
  drain(sound, kSound, soundPackets);
  av_packet_free(&packet);
  av_frame_free(&picture);
  av_frame_free(&samples);
  avcodec_free_context(&video);
  avcodec_free_context(&sound);

  TSFile file = run.Finish();
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(videoPackets, 50);
  EXPECT_FALSE(std::filesystem::exists(run.ClipInfoPath())) << "plain streams have no clip information";
  std::string streams = CommandOutput("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
                                      "-of compact " + run.path);
  EXPECT_NE(streams.find("codec_name=mpeg2video|nb_read_packets=50"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=ac3|nb_read_packets=" + std::to_string(soundPackets)), std::string::npos)
      << streams;
  EXPECT_EQ(CommandOutput("ffmpeg -v error -i " + run.path + " -f null - 2>&1"), "");
  // Plain streams have no null packets, unlike BDAV's padding up to 32-packet units.
  EXPECT_EQ(CountPid(file, 0x1FFF), 0u);
  auto videoPes = file.OfPid(0x1011);
  // With B-frames, at least one video PES carries a DTS.
  EXPECT_TRUE(std::any_of(videoPes.begin(), videoPes.end(), [](auto* p) { return p->dts >= 0; }));
}

namespace {

// Pictures of fixed bytes (one large key picture in 25, an odd size each) with LPCM sound between
// them, from 0 to 4 s: what both writers' pins are made of.
std::vector<std::pair<LMediaPacket, int>> PinnedPackets(int videoStream, int soundStream) {
  std::vector<std::pair<LMediaPacket, int>> packets;
  // A linear congruential sequence fills the pictures. Its top byte is forced odd, so no filler
  // byte is 0 and no start code can form inside the filling.
  uint32_t seed = 7;
  for (int picture = 0; picture < 100; ++picture) {
    // Key pictures are 150,001 bytes; the others range from 20,000 to 28,999.
    size_t size = picture % 25 == 0 ? 150001 : 20000 + (picture * 7919) % 9000;
    // A four-byte start code and an H.264 NAL header: 0x65 for an IDR picture, 0x41 otherwise.
    std::vector<uint8_t> bytes = {0, 0, 0, 1, uint8_t(picture % 25 == 0 ? 0x65 : 0x41)};
    while (bytes.size() < size) bytes.push_back(uint8_t(((seed = seed * 1664525 + 1013904223) >> 24) | 1));
    // The PTS runs 7200 ticks, two frames at 90 kHz, ahead of the DTS.
    packets.push_back({MakePacket(bytes, picture * 3600 + 7200, picture * 3600, {1, 90000}, picture % 25 == 0), videoStream});
    // Eight sound packets 450 ticks apart fill the picture's 3600 ticks; their content follows the
    // seed as it stands after this picture.
    for (int part = 0; part < 8; ++part)
      packets.push_back({MakePacket(LPCMPacket(seed + uint32_t(part)), picture * 3600 + part * 450), soundStream});
  }
  return packets;
}

}  // namespace

// The bytes of a BDAV stream and its clip information, pinned by hashes: no change of speed (the
// output buffer, the storage of PES packets, the packet loop, packets taken over rather than
// copied) may change a byte.
TEST(LMultiplexerTS, PinnedOutput) {
  // Copying and taking over must produce the same bytes, pinned by the same hashes.
  for (bool take : {false, true}) {
    SCOPED_TRACE(take ? "packets taken over" : "packets copied");
    MuxRun run("ts-pinned", true);
    ASSERT_TRUE(run.mux->Init());
    for (auto& [packet, stream] : PinnedPackets(LMultiplexerTS::kStreamVideo, LMultiplexerTS::kStreamSound)) {
      if (!take) {
        ASSERT_TRUE(run.mux->WritePacket(packet, stream)) << run.mux->ErrorText();
        continue;
      }
      ASSERT_TRUE(run.mux->TakePacket(std::move(packet), stream)) << run.mux->ErrorText();
      // TakePacket leaves the moved-from packet without data.
      EXPECT_EQ(packet.data.array, nullptr);  // NOLINT(bugprone-use-after-move): left empty, as said
    }
    run.Finish();
    std::vector<uint8_t> stream = ReadWholeFile(run.path), clip = ReadWholeFile(run.ClipInfoPath());
    LOutputHash streamHash, clipHash;
    streamHash.Add(stream.data(), stream.size());
    clipHash.Add(clip.data(), clip.size());
    // 5,560,320 bytes are 905 aligned units of 6144.
    EXPECT_EQ(stream.size(), 5560320u);
    EXPECT_EQ(streamHash.Value(), 8058514670893336776ull);
    EXPECT_EQ(clipHash.Value(), 7399257274675828767ull);
  }
}
