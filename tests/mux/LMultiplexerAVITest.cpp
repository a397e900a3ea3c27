// The AVI writer: its layout, gaps, rates, refusals, MP3 re-blocking and write failures, and its
// files read back by ffprobe, ffmpeg, mediainfo and our own AVI header reader.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "settings/LAviFormat.h"
#include "tests/mux/AviTestSupport.h"
#include "tests/mux/MuxTestSupport.h"
#include "tests/support/LOutputHash.h"

namespace {

// Stream indices as AddVideoStream and AddSoundStream return them; later tests also write them as
// 0 and 1, and index 2 names neither stream.
constexpr int kVideo = LMultiplexerAVI::kStreamVideo;
constexpr int kSound = LMultiplexerAVI::kStreamSound;

// Packets of one repeated byte: only their sizes matter to the layout checks.
std::vector<uint8_t> Data(size_t size, uint8_t value = 0x5A) { return std::vector<uint8_t>(size, value); }

// What our AVI header reader makes of a file written with H264Format.
void ExpectHeaderReads(const std::string& path, uint32_t microSecPerFrame, uint32_t width, uint32_t height) {
  LAviFormat format;
  ASSERT_EQ(LGetAviFormat(format, path.c_str()), 0);
  EXPECT_EQ(format.microSecPerFrame, microSecPerFrame);
  EXPECT_EQ(format.width, width);
  EXPECT_EQ(format.height, height);
  // 0x34363248 is the four characters H, 2, 6, 4 read as a little-endian 32-bit value.
  EXPECT_EQ(format.handler, 0x34363248u) << "H264";
}

}  // namespace

TEST(LMultiplexerAVI, ThreeFramesMakeTheWorkedExample) {
  AviRun run("avi-layout");
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(320, 240), 25), kVideo);
  ASSERT_TRUE(run.mux->Init());
  for (int frame = 0; frame < 3; ++frame)
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(100), frame, frame, {1, 25}, frame == 0), kVideo));
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();
  std::vector<uint8_t> bytes = run.Bytes();
  RiffFile file(bytes);
  ASSERT_EQ(file.problem, "");
  auto movi = file.Find("movi");
  ASSERT_EQ(movi.size(), 1u);
  // The movi list's 8-byte header and its fourcc take 12 bytes, so the first chunk starts at
  // 16256, where the reserved header area ends.
  EXPECT_EQ(movi[0]->position + 12, 16256u) << "the header area";
  auto chunks = file.Find("00dc");
  ASSERT_EQ(chunks.size(), 3u);
  // Each chunk is 100 bytes plus an 8-byte header, so chunks sit 108 apart: 16256, 16364, 16472.
  EXPECT_EQ(chunks[0]->position, 16256u);
  EXPECT_EQ(chunks[1]->position, 16364u);
  EXPECT_EQ(chunks[2]->position, 16472u);
  auto junk = file.Find("JUNK");
  ASSERT_EQ(junk.size(), 2u) << "the indx of the header and the ix00 after the chunks";
  // 16472 + 108 = 16580: in a file this small the space after the chunks stays JUNK, as does the
  // header's, which is why no indx is found.
  EXPECT_EQ(junk[1]->position, 16580u);
  EXPECT_EQ(junk[1]->size, 48u);
  EXPECT_TRUE(file.Find("indx").empty());
  auto idx1 = file.Find("idx1");
  ASSERT_EQ(idx1.size(), 1u);
  // Three entries of 16 bytes each: fourcc, flags, offset and size.
  ASSERT_EQ(idx1[0]->size, 48u);
  for (int i = 0; i < 3; ++i) {
    // Entries start after the idx1 header's 8 bytes.
    uint64_t entry = idx1[0]->position + 8 + 16 * uint64_t(i);
    EXPECT_EQ(std::string(bytes.begin() + long(entry), bytes.begin() + long(entry) + 4), "00dc");
    EXPECT_EQ(LE32At(bytes, entry + 4), i == 0 ? 0x10u : 0u) << "key frame flag";
    // The offsets are the chunks' absolute file positions, not offsets from movi.
    EXPECT_EQ(LE32At(bytes, entry + 8), chunks[size_t(i)]->position);
    EXPECT_EQ(LE32At(bytes, entry + 12), 100u);
  }
  // The RIFF size leaves out its own fourcc and size field, 8 bytes.
  EXPECT_EQ(LE32At(bytes, 4), bytes.size() - 8) << "RIFF size";
  // movi's size counts from just after its size field to the start of idx1.
  EXPECT_EQ(movi[0]->size, idx1[0]->position - movi[0]->position - 8) << "movi ends where idx1 begins";
  // 1000000 / 25 = 40000 microseconds per frame.
  EXPECT_EQ(LE32At(bytes, 32), 40000u) << "dwMicroSecPerFrame";
  // Stream header fields start 8 bytes into the strh chunk; dwScale and dwRate together give 25 /
  // 1 frames per second.
  uint64_t strh = file.Find("strh")[0]->position + 8;
  EXPECT_EQ(LE32At(bytes, strh + 20), 1u) << "dwScale";
  EXPECT_EQ(LE32At(bytes, strh + 24), 25u) << "dwRate";
  EXPECT_EQ(LE32At(bytes, strh + 32), 3u) << "dwLength";
  // The largest chunk, 100 bytes, plus its 8-byte header.
  EXPECT_EQ(LE32At(bytes, strh + 36), 108u) << "dwSuggestedBufferSize";

  ExpectHeaderReads(run.path, 40000, 320, 240);
}

TEST(LMultiplexerAVI, GapsBecomeEmptyChunksAndOddChunksArePadded) {
  AviRun run("avi-gaps");
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(64, 48), 25), kVideo);
  ASSERT_TRUE(run.mux->Init());
  // Frame 3 comes first, so frames 0 to 2 are written as empty chunks before it.
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(101), 3, 3, {1, 25}, true), kVideo));
  // 160 at 1/1000 is 0.16 s, frame 4 at 25 frames/s: each time base is turned into frames.
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(10), 160, 160, {1, 1000}), kVideo)) << "frame 4 in ms";
  EXPECT_FALSE(run.mux->WritePacket(MakePacket(Data(10), 3600 * 25 + 10, 0, {1, 25}), kVideo))
      << "more than an hour ahead";
  // Three empty chunks, frame 3 and frame 4; the refused packet adds nothing.
  EXPECT_EQ(run.mux->FramesWritten(), 5u);
  ASSERT_TRUE(run.mux->Finish());
  std::vector<uint8_t> bytes = run.Bytes();
  RiffFile file(bytes);
  ASSERT_EQ(file.problem, "");
  auto chunks = file.Find("00dc");
  ASSERT_EQ(chunks.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chunks[size_t(i)]->size, 0u);
  EXPECT_EQ(chunks[3]->size, 101u);
  // 101 bytes is odd, so a pad byte follows and the next chunk starts 8 + 102 bytes on.
  EXPECT_EQ(chunks[4]->position, chunks[3]->position + 8 + 102) << "one pad byte";
  uint64_t idx1 = file.Find("idx1")[0]->position + 8;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LE32At(bytes, idx1 + 16 * uint64_t(i) + 4), 0u) << "empty: not a key frame";
  EXPECT_EQ(LE32At(bytes, idx1 + 16 * 3 + 4), 0x10u);
  EXPECT_EQ(LE32At(bytes, file.Find("strh")[0]->position + 8 + 36), 101u + 9) << "odd size + 8 + pad";
}

TEST(LMultiplexerAVI, FrameRatesBecomeExactFractionsThatFit) {
  struct Case {
    double fps;
    LRational duration;
  } cases[] = {{25, {1, 25}},           {30000.0 / 1001, {1001, 30000}}, {23.976, {1001, 24000}},
               {23.976024, {1001, 24000}}, {29.97, {1001, 30000}},      {59.94, {1001, 60000}},
               {12.5, {2, 25}},         {0.5, {2, 1}},                  {1000, {1, 1000}}};
  // 23.976 and 23.976024 both come out as 1001/24000, 12.5 as 2/25 and 0.5 as 2/1; FrameDuration
  // is seconds per frame, num over den.
  for (const Case& c : cases) {
    LOutputStreamFileNotify output;
    LMultiplexerAVI mux(output);
    ASSERT_EQ(mux.AddVideoStream(H264Format(64, 48), c.fps), kVideo) << c.fps;
    EXPECT_EQ(mux.FrameDuration(), c.duration) << c.fps;
  }
  // 23.976 frames/s for an hour: the stream's clock and the sound's agree to the frame.
  LOutputStreamFileNotify output;
  LMultiplexerAVI mux(output);
  mux.AddVideoStream(H264Format(64, 48), 23.976);
  LRational d = mux.FrameDuration();
  // 86314 frames is about an hour at 23.976: 86314 * 1001 / 24000 = 3600.013 s, inside the 0.05 s
  // allowed.
  EXPECT_NEAR(86314.0 * d.num / d.den, 3600.0, 0.05);
}

TEST(LMultiplexerAVI, RefusesWhatItCannotWrite) {
  AviRun run("avi-refused");
  EXPECT_FALSE(run.mux->Init()) << "no video stream";
  // 0.005 frames/s, 200 s per frame, is refused.
  EXPECT_EQ(run.mux->AddVideoStream(H264Format(64, 48), 0.005), -1);
  BITMAPINFOHEADER longer = H264Format(64, 48);
  longer.biSize = 41;
  EXPECT_EQ(run.mux->AddVideoStream(longer, 25), -1) << "a format record this writer does not know";
  WAVEFORMATEX mp3 = MPEGLayer3Format(48000, 128000);
  std::vector<uint8_t> fields = MPEGLayer3Fields(384);
  EXPECT_EQ(run.mux->AddSoundStream(mp3, fields.data(), 4), -1) << "cbSize says 12";
  mp3.cbSize = 4;
  EXPECT_EQ(run.mux->AddSoundStream(mp3, fields.data(), 4), -1) << "an MPEG layer-3 format needs 12 bytes";
  WAVEFORMATEX pcm;
  pcm.cbSize = 2;
  EXPECT_EQ(run.mux->AddSoundStream(pcm, nullptr, 2), -1);
  EXPECT_FALSE(run.mux->WritePacket(MakePacket(Data(10), 0, 0, {1, 25}), kVideo)) << "before Init";
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(64, 48), 25), kVideo);
  EXPECT_EQ(run.mux->AddVideoStream(H264Format(64, 48), 25), -1) << "a second video stream";
  ASSERT_TRUE(run.mux->Init());
  EXPECT_FALSE(run.mux->Init());
  EXPECT_EQ(run.mux->AddSoundStream(WAVEFORMATEX()), -1) << "after Init: the header has no room for it";
  EXPECT_FALSE(run.mux->WritePacket(MakePacket(Data(10), 0), kSound)) << "no sound stream";
  EXPECT_FALSE(run.mux->WritePacket(MakePacket(Data(10), 0), 2));
  // An empty packet is accepted but counts as no frame, as FramesWritten shows.
  EXPECT_TRUE(run.mux->WritePacket(MakePacket({}, 0), kVideo)) << "nothing to write";
  EXPECT_EQ(run.mux->FramesWritten(), 0u);
  // Finish succeeds with no frames written.
  EXPECT_TRUE(run.mux->Finish());
  EXPECT_FALSE(run.mux->WritePacket(MakePacket(Data(10), 0, 0, {1, 25}), kVideo)) << "after Finish";

  // Each write to /dev/full fails with ENOSPC, so Init, which writes the header area, fails and
  // its error text carries the system's message.
  LOutputStreamFileNotify full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  LMultiplexerAVI onFull(full);
  ASSERT_EQ(onFull.AddVideoStream(H264Format(64, 48), 25), kVideo);
  EXPECT_FALSE(onFull.Init()) << "the header area did not reach the file";
  EXPECT_NE(onFull.ErrorText().find("No space left"), std::string::npos) << onFull.ErrorText();
  // After a failed Init, Finish reports failure as well.
  EXPECT_FALSE(onFull.Finish());

  // A file size limit cuts the writes short part way: the failure sticks and Finish reports it.
  LTempFolder limited("avi-limited");
  std::string path = limited / "clip.avi";
  // The limit is set in a child process so this process goes on writing files normally; the
  // lambda's result decides the outcome.
  EXPECT_TRUE(LRunInChildProcesses(1, [&](int) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG, File too large, instead of
    // ending the process.
    signal(SIGXFSZ, SIG_IGN);
    // 100000 bytes hold the header area and about 16 chunks of 5000 bytes.
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    LOutputStreamFileNotify output(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    LMultiplexerAVI mux(output);
    if (mux.AddVideoStream(H264Format(64, 48), 25) != 0 || !mux.Init()) return false;
    // The failure shows once the output's buffer is written.
    const int buffered = int(LOutputStreamFileNotify::kBufferSize / 5000);
    int accepted = 0;
    for (int frame = 0; frame < buffered + 100; ++frame)
      accepted += mux.WritePacket(MakePacket(Data(5000), frame, frame, {1, 25}, true), 0);
    // Fewer than buffered + 30 accepted shows the failure surfaced soon after the buffer filled;
    // the next write and Finish then fail with the same message.
    return accepted < buffered + 30 && !mux.WritePacket(MakePacket(Data(10), 5000, 5000, {1, 25}), 0) && !mux.Finish() &&
           mux.ErrorText().find("File too large") != std::string::npos;
  }));

  // A multiplexer that was never initialized has nothing to finish.
  LOutputStreamFileNotify unused;
  LMultiplexerAVI never(unused);
  EXPECT_FALSE(never.Finish()) << "never started";
}

TEST(LMultiplexerAVI, MP3IsReblockedAndItsLastPartialBlockKept) {
  AviRun run("avi-reblock");
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(64, 48), 25), kVideo);
  WAVEFORMATEX mp3 = MPEGLayer3Format(44100, 128000);
  // Blocks of 417 bytes, the block size given in the MP3 fields.
  std::vector<uint8_t> fields = MPEGLayer3Fields(417);
  ASSERT_EQ(run.mux->AddSoundStream(mp3, fields.data(), fields.size()), kSound);
  ASSERT_TRUE(run.mux->Init());
  std::vector<uint8_t> sent;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> packet(300);
    // Byte values run on across packets (i * 300 + j, kept to 8 bits), so the comparison below
    // catches bytes out of order.
    for (size_t j = 0; j < packet.size(); ++j) packet[j] = uint8_t(i * 300 + j);
    sent.insert(sent.end(), packet.begin(), packet.end());
    // Packet 3 has no time and packet 4 one too large to convert; both are still written, their
    // bytes in order.
    LMediaPacket media = MakePacket(packet, i == 3 ? LMediaPacket::kNoTime : i * 1152, 0, {1, 44100});
    if (i == 4) media = MakePacket(packet, INT64_MAX / 2, 0, {1, 1});  // overflows in samples: unknown, not fatal
    ASSERT_TRUE(run.mux->WritePacket(media, kSound)) << i;
  }
  ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(50), 0, 0, {1, 25}, true), kVideo));
  ASSERT_TRUE(run.mux->Finish());
  std::vector<uint8_t> bytes = run.Bytes();
  RiffFile file(bytes);
  ASSERT_EQ(file.problem, "");
  auto blocks = file.Find("01wb");
  // 3000 bytes make 7 blocks of 417 (2919 bytes) and a last block of 81, kept though partial.
  ASSERT_EQ(blocks.size(), 8u);
  std::vector<uint8_t> received;
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i]->size, i < 7 ? 417u : 3000u - 7 * 417) << i;
    received.insert(received.end(), bytes.begin() + long(blocks[i]->position + 8),
                    bytes.begin() + long(blocks[i]->position + 8 + blocks[i]->size));
  }
  // Re-blocking keeps every byte and their order.
  EXPECT_EQ(received, sent);
  // The second strh is the sound stream's.
  uint64_t soundStrh = file.Find("strh")[1]->position + 8;
  EXPECT_EQ(LE32At(bytes, soundStrh + 32), 3000u) << "dwLength in bytes (nBlockAlign 1)";
  EXPECT_EQ(LE32At(bytes, soundStrh + 36), 417u + 8 + 1) << "dwSuggestedBufferSize: a block, its header and pad";
}

TEST(LMultiplexerAVI, OutsideToolsReadVideoWithMP3SoundAndAGap) {
  AviRun run("avi-outside");
  std::string input = MakeH264(run.folder, "in.h264", "-t 4 -bf 0 -g 25");
  std::vector<LH264AccessUnit> units = ReadAccessUnits(input);
  std::vector<std::vector<uint8_t>> mp3 = MakeMP3Frames(run.folder, 4);
  ASSERT_EQ(units.size(), 100u);
  ASSERT_GE(mp3.size(), 160u);  // 1152 samples at 48 kHz: 41.7 frames per second
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(320, 240), 25), kVideo);
  WAVEFORMATEX format = MPEGLayer3Format(48000, 128000);
  // The block size is the first MP3 frame's size.
  std::vector<uint8_t> fields = MPEGLayer3Fields(uint16_t(mp3[0].size()));
  ASSERT_EQ(run.mux->AddSoundStream(format, fields.data(), fields.size()), kSound);
  ASSERT_TRUE(run.mux->Init());
  size_t soundSent = 0;
  for (size_t frame = 0; frame < units.size(); ++frame) {
    // Sends every MP3 frame that starts before this video frame ends: soundSent * 1152 / 48000 <
    // (frame + 1) / 25, multiplied out to integers. For frame 0 that is soundSent * 28800 < 48000,
    // so MP3 frames 0 and 1 go first.
    for (; soundSent < mp3.size() && soundSent * 1152 * 25 < (frame + 1) * 48000; ++soundSent)
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(mp3[soundSent], int64_t(soundSent * 1152), 0, {1, 48000}), kSound));
    ASSERT_TRUE(run.mux->WritePacket(
        MakePacket(units[frame].bytes, int64_t(frame), int64_t(frame), {1, 25}, units[frame].isKeyFrame), kVideo));
  }
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();
  auto probe = [&](const char* stream, const char* entries) {
    return CommandOutput(std::string("ffprobe -v error -count_packets -select_streams ") + stream +
                         " -show_entries stream=" + entries + " -of compact=p=0 " + run.path);
  };
  EXPECT_EQ(probe("v", "codec_name,nb_frames,nb_read_packets"), "codec_name=h264|nb_frames=100|nb_read_packets=100\n");
  EXPECT_EQ(probe("a", "codec_name,bit_rate,nb_read_packets"),
            "codec_name=mp3|bit_rate=128000|nb_read_packets=" + std::to_string(soundSent) + "\n")
      << "the header's bit rate is the stream's";
  // Where each stream ends: its last packet's time plus its duration.
  std::string ends = CommandOutput("ffprobe -v error -show_entries packet=stream_index,dts_time,duration_time "
                                   "-of csv=p=0 " + run.path);
  // Lines that do not parse as three numbers or name another stream are skipped; each stream keeps
  // its latest end.
  double end[2] = {0, 0};
  std::istringstream lines(ends);
  for (std::string line; std::getline(lines, line);) {
    int index;
    double time, duration;
    if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &time, &duration) == 3 && index >= 0 && index < 2)
      end[index] = std::max(end[index], time + duration);
  }
  // 100 frames at 25 frames/s end at 4.0 s.
  EXPECT_NEAR(end[0], 4.0, 1e-6);
  // One MP3 frame lasts 1152 / 48000 = 0.024 s.
  EXPECT_NEAR(end[1], end[0], 0.024) << "the streams end within one MP3 frame of each other";
  EXPECT_EQ(CommandOutput("ffmpeg -v error -i " + run.path + " -f null - 2>&1"), "");
  EXPECT_EQ(PictureChecksums(run.path), PictureChecksums(input));
  std::string info = CommandOutput("mediainfo " + run.path);
  EXPECT_NE(info.find("AVC"), std::string::npos) << info;
  EXPECT_NE(info.find("MPEG Audio"), std::string::npos) << info;

  // Frames 50 to 59 missing: the stream keeps its length in time.
  AviRun gap("avi-gap");
  ASSERT_EQ(gap.mux->AddVideoStream(H264Format(320, 240), 25), kVideo);
  ASSERT_TRUE(gap.mux->Init());
  for (size_t frame = 0; frame < units.size(); ++frame) {
    if (frame >= 50 && frame < 60) continue;
    ASSERT_TRUE(gap.mux->WritePacket(
        MakePacket(units[frame].bytes, int64_t(frame), int64_t(frame), {1, 25}, units[frame].isKeyFrame), kVideo));
  }
  ASSERT_TRUE(gap.mux->Finish());
  std::string gapInfo =
      CommandOutput("ffprobe -v error -show_entries stream=duration,nb_frames -of compact " + gap.path);
  // The ten missing frames are filled with empty chunks, so the count stays 100 and the duration 4
  // s.
  EXPECT_NE(gapInfo.find("duration=4.000000|nb_frames=100"), std::string::npos) << gapInfo;
  std::string lastTime = CommandOutput("ffprobe -v error -show_entries packet=dts_time -of csv=p=0 " + gap.path +
                                       " | tail -1");
  // The last packet is frame 99: 99 / 25 = 3.96 s.
  EXPECT_EQ(lastTime, "3.960000\n");
}

// Our own AVI header reader over our files and every truncation of one.
TEST(LMultiplexerAVI, TheHeaderReaderReadsOurFilesAndSurvivesTheirTruncations) {
  AviRun run("avi-reader");
  // A negative height marks a top-down picture; the header reader reports it as 576.
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(720, -576), 30000.0 / 1001), kVideo);
  WAVEFORMATEX mp3 = MPEGLayer3Format(48000, 128000);
  std::vector<uint8_t> fields = MPEGLayer3Fields(384);
  ASSERT_EQ(run.mux->AddSoundStream(mp3, fields.data(), fields.size()), kSound);
  ASSERT_TRUE(run.mux->Init());
  for (int frame = 0; frame < 30; ++frame) {
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(size_t(200 + frame)), frame, frame, {1001, 30000}, true), kVideo));
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(Data(384), frame * 1152, 0, {1, 48000}), kSound));
  }
  ASSERT_TRUE(run.mux->Finish());
  // 1000000 * 1001 / 30000 = 33366.67, stored as 33366 microseconds.
  ExpectHeaderReads(run.path, 33366, 720, 576);

  std::vector<uint8_t> bytes = run.Bytes();
  std::string cut = run.folder / "cut.avi";
  // Every cut in the first 400 bytes, where the RIFF and header lists begin, then every 997th
  // length over the rest.
  for (size_t length = 0; length < bytes.size(); length += length < 400 ? 1 : 997) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), long(length));
    LAviFormat partial;
    EXPECT_EQ(LGetAviFormat(partial, cut.c_str()), 0) << length;
  }
}

// The bytes of an AVI file with video and MP3-blocked sound, pinned by a hash: no change of speed
// (the output buffer, the writes) may change a byte.
TEST(LMultiplexerAVI, PinnedOutput) {
  AviRun run("avi-pinned");
  ASSERT_EQ(run.mux->AddVideoStream(H264Format(1920, 1080), 25), 0);
  std::vector<uint8_t> fields = MPEGLayer3Fields(417);
  WAVEFORMATEX sound = MPEGLayer3Format(48000, 128000);
  ASSERT_EQ(run.mux->AddSoundStream(sound, fields.data(), fields.size()), 1);
  ASSERT_TRUE(run.mux->Init());
  // A fixed seed, so every run writes the same bytes.
  uint32_t seed = 11;
  for (int picture = 0; picture < 100; ++picture) {
    // Every 25th picture is a key frame of 150001 bytes, odd so it gets a pad byte; the others run
    // from 20000 to 28999 bytes.
    size_t size = picture % 25 == 0 ? 150001 : 20000 + (picture * 7919) % 9000;
    std::vector<uint8_t> bytes(size);
    // A 32-bit linear congruential step whose top byte fills each byte; unsigned overflow wraps,
    // so the sequence never varies.
    for (auto& byte : bytes) byte = uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
    LMediaPacket video;
    video.size = int32_t(size);
    video.data.SetArraySize(size);
    std::memcpy(video.data.array, bytes.data(), size);
    video.pts = video.dts = picture;
    video.timeBase = {1, 25};
    video.flags = picture % 25 == 0 ? LMediaPacket::kFlagKeyFrame : 0;
    ASSERT_TRUE(run.mux->WritePacket(video, LMultiplexerAVI::kStreamVideo)) << run.mux->ErrorText();
    LMediaPacket mp3;
    // Sound packets alternate 417 and 418 bytes, so re-cutting into 417-byte blocks carries bytes
    // over from one packet to the next.
    mp3.size = 417 + picture % 2;
    mp3.data.SetArraySize(size_t(mp3.size));
    std::memset(mp3.data.array, picture, size_t(mp3.size));
    mp3.pts = mp3.dts = picture * 1152;
    mp3.timeBase = {1, 48000};
    ASSERT_TRUE(run.mux->WritePacket(mp3, LMultiplexerAVI::kStreamSound)) << run.mux->ErrorText();
  }
  ASSERT_TRUE(run.mux->Finish()) << run.mux->ErrorText();
  std::vector<uint8_t> bytes = run.Bytes();
  LOutputHash hash;
  hash.Add(bytes.data(), bytes.size());
  EXPECT_EQ(bytes.size(), 3028012u);
  // A change to any byte of chunks, padding, indices or sound blocks changes the size or the hash.
  EXPECT_EQ(hash.Value(), 9099063046667851505ull);
}
