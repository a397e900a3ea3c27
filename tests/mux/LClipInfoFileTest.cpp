// The clip information file: its layout, the entry point map rebuilt as a player does, the file
// read by libbluray and mediainfo, and the paths it goes to.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "mux/LClipInfoFile.h"
#include "platform/files/LAtomicFile.h"
#include "tests/mux/MuxTestSupport.h"
#include "tests/support/LBlurayClipInfo.h"

namespace {

// Reads four bytes at offset at as a big-endian number; at + 3 must lie inside b.
uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Owns a chain of entry points linked through next in the order added, so Head can stand for
// LClipInfo::entryPoints; each node sits behind a unique_ptr so its address stays put as the
// vector grows, and the object must outlive any clip that points at it.
struct EntryPoints {
  std::vector<std::unique_ptr<LTSEntryPoint>> points;
  void Add(int64_t pts, uint32_t packetNumber) {
    points.push_back(std::make_unique<LTSEntryPoint>());
    points.back()->pts = pts;
    points.back()->packetNumber = packetNumber;
    if (points.size() > 1) points[points.size() - 2]->next = points.back().get();
  }
  // An empty chain gives nullptr.
  const LTSEntryPoint* Head() const { return points.empty() ? nullptr : points[0].get(); }
};

}  // namespace

TEST(LClipInfoFile, LayoutWithTheFirstKeyFramesAndTheDeclaredStreams) {
  EntryPoints one;
  one.Add(54000000, 4);
  LClipInfo clip;
  clip.packetCount = 64;
  clip.lastPesTime = 54000000;
  clip.maxPts = 54000000;
  clip.entryPoints = one.Head();
  std::vector<uint8_t> bytes = LBuildClipInfo(clip);
  ASSERT_EQ(bytes.size(), 348u) << "one key frame: one entry";
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "HDMV0100");
  EXPECT_EQ(BE32(bytes, 12), 246u);
  EXPECT_EQ(BE32(bytes, 16), 308u);
  EXPECT_EQ(BE32(bytes, 20), 344u);
  EXPECT_EQ(BE32(bytes, 246), 58u);
  EXPECT_EQ(bytes[258], 2) << "video and sound";
  EXPECT_EQ(BE32(bytes, 308), 32u);
  EXPECT_EQ(BE32(bytes, 52), 0u) << "a stream of 0 seconds has no rate";
  EXPECT_EQ(BE32(bytes, 56), 64u);
  EXPECT_EQ(BE32(bytes, 238), 27000000u);
  EXPECT_EQ(BE32(bytes, 242), 27022500u);
  // 54000000 / 2^19 rounds down to 102, the coarse time.
  EXPECT_EQ(BE32(bytes, 332), 0u << 14 | 102u) << "ref 0, PTS_EP_coarse 102";
  EXPECT_EQ(BE32(bytes, 336), 4u);
  // Fine time 1020 is 54000000 / 2^9 = 105468 taken modulo 2048, placed above the packet number 4
  // in the low 17 bits.
  EXPECT_EQ(BE32(bytes, 340), 1020u << 17 | 4u);

  EntryPoints two;
  two.Add(54000000, 4);
  two.Add(54045000, 2000);
  clip.entryPoints = two.Head();
  clip.lastPesTime = 54000000 + 90000 * 10;
  clip.packetCount = 100000;
  clip.soundWritten = false;
  bytes = LBuildClipInfo(clip);
  // 348 − 24 + 4: the stream list shrinks from 58 to 34 bytes and the CPI gains 4.
  ASSERT_EQ(bytes.size(), 328u) << "one stream entry less, one fine entry more";
  EXPECT_EQ(BE32(bytes, 246), 34u);
  EXPECT_EQ(bytes[258], 1) << "video only";
  EXPECT_EQ(BE32(bytes, 16), 284u) << "CPI after the one stream entry";
  EXPECT_EQ(BE32(bytes, 20), 324u);
  // Ten seconds of PES time (900000 ticks at 90 kHz) over 100000 packets of 192 bytes gives
  // 1920000 bytes a second.
  EXPECT_EQ(BE32(bytes, 52), 100000u * 192 / 10);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 294, bytes.begin() + 300),
            (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x04, 0x00, 0x02}));  // type 1, Nc 1, Nf 2
  EXPECT_EQ(BE32(bytes, 308), 0u << 14 | 102u);
  EXPECT_EQ(BE32(bytes, 312), 4u);
  EXPECT_EQ(BE32(bytes, 316), 1020u << 17 | 4u);
  // The second point: 54045000 / 2^9 = 105556, modulo 2048 = 1108, with packet 2000 below it.
  EXPECT_EQ(BE32(bytes, 320), 1108u << 17 | 2000u);

  clip.multiplexRate = 6000000;
  // 6000000 is above the 1920000 average, so it replaces it.
  EXPECT_EQ(BE32(LBuildClipInfo(clip), 52), 6000000u) << "the rate packets arrive at when above the average";
}

TEST(LClipInfoFile, VideoCodesFromPictureSizeScanAndRateAndPaths) {
  struct Codes {
    uint32_t width, height;
    bool interlaced;
    double fps;
    uint8_t byte;
    bool listed;
  } codes[] = {
      {1920, 1080, false, 24000.0 / 1001, 0x61, true}, {1920, 1080, false, 24, 0x62, true},
      {1440, 1080, true, 25, 0x43, true},              {1920, 1080, true, 30000.0 / 1001, 0x44, true},
      {1280, 720, false, 60000.0 / 1001, 0x57, true},  {1280, 720, false, 50, 0x56, true},
      {1280, 720, false, 23.976, 0x51, true},          {720, 480, true, 29.97, 0x14, true},
      {720, 576, true, 25, 0x23, true},                {720, 480, false, 29.970030, 0x34, true},
      {720, 576, false, 25, 0x73, true},
      // Outside the table: the nearest codes
      {1920, 1080, false, 25, 0x63, false},            {1920, 1080, false, 60000.0 / 1001, 0x67, false},
      {1280, 720, false, 30, 0x54, false},             {320, 240, false, 25, 0x33, false},
      {3840, 2160, false, 24, 0x62, false},            {1280, 720, true, 50, 0x56, false},
      {1000, 1080, false, 24, 0x62, false},
      // Without a sequence parameter set: 1080p, 1080i or 720p, the first that takes the rate
      {0, 0, false, 24, 0x62, false},                  {0, 0, false, 25, 0x43, false},
      {0, 0, false, 50, 0x56, false},
  };
  for (const Codes& c : codes) {
    LH264PictureFormat picture;
    picture.width = c.width, picture.height = c.height, picture.interlaced = c.interlaced;
    LClipInfoVideoCodes got = LClipInfoCodesFor(picture, c.fps);
    std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.interlaced ? "i" : "p") + " at " +
                       std::to_string(c.fps);
    EXPECT_EQ(got.Byte(), c.byte) << what;
    EXPECT_EQ(got.listed, c.listed) << what;
    // A problem text appears exactly when the codes are not listed.
    EXPECT_EQ(got.problem.empty(), c.listed) << what;
  }

  std::string deep = "/" + std::string(300, 'x') + "/" + std::string(200, 'y');
  std::string tooLong = "/" + std::string(4090, 'x') + ".m2ts";
  struct Path {
    std::string stream, clip;
  } paths[] = {{"/a/b/00001.m2ts", "/a/b/00001.clpi"},
               {"/a.b/clip", "/a.b/clip.clpi"},
               {"clip.x.m2ts", "clip.x.clpi"},
               {"C:\\a.b\\clip", "C:\\a.b\\clip.clpi"},
               {"", ""},
               {"/a/b/", ""},
               {"/a/.m2ts", ""},
               {deep + ".m2ts", deep + ".clpi"},
               {tooLong, ""}};
  // The last extension is replaced with .clpi, or .clpi is appended when the last name has none (a
  // dot in a folder name does not count); an empty path, a folder path, a bare .m2ts name or a
  // 4096-character path give an empty result, while the 507-character deep path is kept.
  for (const Path& path : paths) EXPECT_EQ(LClipInfoPath(path.stream), path.clip) << path.stream.substr(0, 40);
}

TEST(LClipInfoFile, EntryCountsStopAtTheWidthOfTheirFields) {
  EntryPoints many;
  // 300000 points, 3600 ticks (0.04 s at 90 kHz) apart: more than an 18-bit fine count can hold,
  // since its largest value is 262143.
  for (uint32_t i = 0; i < 300000; ++i) many.Add(54000000 + int64_t(i) * 3600, i * 40);
  LClipInfo clip;
  clip.entryPoints = many.Head();
  std::vector<uint8_t> bytes = LBuildClipInfo(clip);
  // Reads a 48-bit field at byte 318: the stream type in bits 34 to 37, Nc in the 16 bits from bit
  // 18, and Nf in the low 18 bits.
  uint64_t counts = uint64_t(bytes[318]) << 40 | uint64_t(BE32(bytes, 319)) << 8 | bytes[323];
  uint32_t nc = uint32_t(counts >> 18 & 0xFFFF), nf = uint32_t(counts & 0x3FFFF);
  EXPECT_EQ(nf, kClipInfoMaxFineEntries);
  EXPECT_LE(nc, kClipInfoMaxCoarseEntries);
  // The same sizing as the layout test: 336 + 8 + 4 = 348 for one coarse and one fine entry.
  EXPECT_EQ(bytes.size(), 336u + 8 * nc + 4 * nf);
  EXPECT_EQ(counts >> 34 & 0xF, 1u) << "EP stream type";
}

// Streams written by the multiplexer, their clip information read back by libbluray: key frames
// every second; 13 s apart (beyond the fine time field); 5 s and about 138,000 packets apart
// (beyond the fine packet field, at 40 Mbit/s), each without the fine fields wrapping.
TEST(LClipInfoFile, LibblurayReadsItAndEveryEntryPointFindsItsPicture) {
  struct Case {
    int keyEvery, frames;
    size_t pictureSize;
  } cases[] = {{25, 250, 6000}, {25 * 13, 1000, 3000}, {125, 250, 180000}};
  for (const Case& c : cases) {
    int keyEvery = c.keyEvery, frames = c.frames;
    MuxRun run("clpi-bluray", true);  // at the settings' default rate, 25 frames/s
    ASSERT_TRUE(run.mux->Init());
    std::vector<uint8_t> picture(c.pictureSize, 0x11);
    for (int frame = 0; frame < frames; ++frame) {
      // Picture time counts in 1/25 s, and every keyEvery-th picture is a key frame.
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(picture, frame, frame, {1, 25}, frame % keyEvery == 0), 1));
      // Sound time counts in 1/200 s, so frame * 8 lines up with the picture: frame 25 falls at
      // 200/200 = 1 s.
      ASSERT_TRUE(run.mux->WritePacket(MakePacket(LPCMPacket(frame), frame * 8, LMediaPacket::kNoTime, {1, 200}), 2));
    }
    TSFile file = run.Finish();
    uint64_t fileSize = ReadWholeFile(run.path).size();
    LBlurayClip clip = ReadBlurayClip(run.ClipInfoPath());
    ASSERT_TRUE(clip.read) << run.ClipInfoPath();
    EXPECT_EQ(clip.sourcePackets, fileSize / 192);
    EXPECT_EQ(clip.presentationStart, 27000000u);
    EXPECT_EQ(clip.pcrPid, 0x1001);
    ASSERT_EQ(clip.streams.size(), 2u);
    EXPECT_EQ(clip.streams[0].pid, 0x1011);
    EXPECT_EQ(clip.streams[0].codingType, 0x1B);
    EXPECT_EQ(clip.streams[0].format, 4) << "no picture size: 1080i, the first format of 25 frames/s";
    EXPECT_EQ(clip.streams[0].rate, 3) << "25 frames/s";
    EXPECT_EQ(clip.streams[1].pid, 0x1100);
    EXPECT_EQ(clip.streams[1].codingType, 0x80);
    // Rounded up: 250 / 25 = 10; key frames 0, 325, 650 and 975 give 4 of 1000; and 250 / 125 = 2.
    ASSERT_EQ(clip.entryPoints.size(), size_t((frames + keyEvery - 1) / keyEvery)) << "every key frame";
    auto video = file.OfPid(0x1011);
    for (const LBlurayClip::EntryPoint& point : clip.entryPoints) {
      // An entry counts only if its packet number is the first transport packet of some video PES.
      auto pes = std::find_if(video.begin(), video.end(), [&](auto* p) { return p->firstPacket == point.packet; });
      ASSERT_NE(pes, video.end()) << "entry at packet " << point.packet << " is not the start of a picture";
      // The low 9 bits of the PES time are cleared, matching the 2^9 step of the fine time field.
      EXPECT_EQ(point.pts, (*pes)->pts & ~int64_t(0x1FF)) << "packet " << point.packet;
    }
    // mediainfo runs once, for the one-second case only.
    if (keyEvery == 25) {
      std::string info = CommandOutput("mediainfo " + run.ClipInfoPath());
      EXPECT_NE(info.find("Blu-ray Clip info"), std::string::npos) << info;
    }
  }
}

TEST(LClipInfoFile, ReplacesAnOldFileWholeAndRefusesAStreamWithoutAPath) {
  {
    MuxRun run("clpi-replace", true);
    std::string old(5000, 'o');
    // A 5000-byte file sits where the clip information goes before the run starts.
    ASSERT_TRUE(LReplaceFileContents(run.ClipInfoPath(), old.data(), old.size(), 0644));
    ASSERT_TRUE(run.mux->Init());
    ASSERT_TRUE(run.mux->WritePacket(MakePacket(std::vector<uint8_t>(100), 0, 0, {1, 25}, true), 1));
    run.Finish();
    // 324 = 336 − 24 + 8 + 4: one stream, one coarse and one fine entry, and nothing of the 5000
    // old bytes is left after it.
    EXPECT_EQ(ReadWholeFile(run.ClipInfoPath()).size(), 324u) << "video only, one entry point";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.folder.path), {}), 2) << "stream and clip info only";
  }
  // An empty path and a folder path both give no clip information path, as the path cases in the
  // codes test show.
  for (const char* path : {"", "/tmp/"}) {
    LTempFolder folder("clpi-nopath");
    LVideoOutputSettings settings;
    settings.type = kOutputM2TS;
    settings.m2ts.bdav = true;
    // snprintf keeps the copy inside the fixed-size path field.
    std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", path);
    std::string stream = folder / "clip.m2ts";
    LOutputStreamFileNotify output(open(stream.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    LMultiplexerTS mux(output, settings);
    ASSERT_TRUE(mux.Init());
    ASSERT_TRUE(mux.WritePacket(MakePacket(std::vector<uint8_t>(100), 0, 0, {1, 25}, true), 1));
    EXPECT_FALSE(mux.Finish()) << "no clip information written, and said so";
    EXPECT_NE(mux.ErrorText().find("clip information"), std::string::npos);
    // A file named only by the extension may appear neither in the working folder nor in /tmp.
    EXPECT_FALSE(std::filesystem::exists(".clpi"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.clpi"));
  }
}
