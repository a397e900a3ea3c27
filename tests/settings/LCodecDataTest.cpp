/*
 * Tests how LVideoOutputSettings turns each output type into the codec record handed to ffmpeg,
 * and how that record is packed to and read from its fixed wire layout. It also tests the bitrate
 * helpers from LCodecBitrate. Every settings object comes from Defaults, which loads a preset from
 * an empty LRecord, so each value is the type's reset default. The table test pre-fills the record
 * with a byte pattern so unset fields show up. The bitrate tests pin the size rows and the DVD
 * fitting rules with worked cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "settings/LCodecBitrate.h"
#include "settings/LVideoOutputSettings.h"
#include "storage/LRecord.h"

namespace {

using Settings = LVideoOutputSettings;

// A record of the type with its reset defaults, through a preset (no user store involved).
Settings Defaults(int type) {
  Settings settings;
  settings.LoadPreset(type, LRecord());
  return settings;
}

// Writes each byte as two lower-case hex digits in memory order, so a little-endian int 28 prints
// as 1c000000.
std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < size; ++i) std::snprintf(two, sizeof two, "%02x", bytes[i]), text += two;
  return text;
}

TEST(LCodecData, DefaultMP4RecordByteForByte) {
  Settings::tagCodecData data;
  // ASSERT stops the test here because the byte check below needs a record, and the MP4 defaults
  // are expected to produce one.
  ASSERT_TRUE(Defaults(kOutputMP4).GetFFMPEGCodecData(data));
  uint8_t wire[Settings::tagCodecData::kWireSize];
  // The all-zero check later compares against 136 hex digits, so this wire form is 68 bytes long.
  LCodecDataToWire(data, wire);
  EXPECT_EQ(Hex(wire, sizeof wire),
            "1c000000" "02500100" "0000000000003740"    // H.264, AAC, crf 23.0
            "00000000" "00000000" "00000000"            // qualities, video bitrate
            "80000000" "00000000" "00" "01" "0000"      // 128 kbit/s, any rate and channels, global header
            "31637661" "00000000" "00030000" "01000000"  // 'avc1', flag false, quality 768, use average
            "88130000" "00000000" "2c010000");          // 5000 kbit/s, no key-frame interval, 300
  // Reading the bytes back and writing them again must give the same bytes, so both conversions
  // agree on every field's offset and width.
  Settings::tagCodecData back = LCodecDataFromWire(wire);
  uint8_t again[Settings::tagCodecData::kWireSize];
  LCodecDataToWire(back, again);
  EXPECT_EQ(std::memcmp(wire, again, sizeof wire), 0);
}

TEST(LCodecData, EveryTypeRow) {
  struct Case {
    const char* what;
    int type;
    std::function<void(Settings&)> change;
    bool result;
    int video, audio;
    double crf;
    int audioBitrate, sampleRate, channels;
    bool globalHeader;
    bool hasQTV;
  };
  auto none = [](Settings&) {};
  // The columns are the expected result, video codec number, audio codec code, CRF, audio bitrate,
  // sample rate, channel count and global-header flag, then whether the qtv block carries the avc1
  // code. The change lambda runs after the defaults to pick a variant within a type, such as
  // another video codec or muxer.
  const Case cases[] = {
      {"AVI H.264", kOutputAVI, none, true, 28, 0x15001, 23.0, 128, 44100, 2, false, true},
      {"AVI MPEG-4", kOutputAVI, [](Settings& s) { s.avi.ffmpegType = 0; }, true, 13, 0x15001, 0, 128, 44100, 2, false, true},
      {"AVI other writer", kOutputAVI, [](Settings& s) { s.avi.type = 1; }, false, 0, 0, 0, 0, 0, 0, false, false},
      {"WindowsMedia", kOutputWindowsMedia, none, true, 19, 0x15008, 0, 128, 48000, 2, false, false},
      {"MPG", kOutputMPG, none, true, 2, 0x15000, 0, 128, 48000, 0, false, false},
      {"3GP", kOutput3GP, none, true, 5, 0x15002, 0, 10200, 0, 0, true, false},
      {"MP4 PSP MPEG-4", kOutputMP4, [](Settings& s) { s.mp4.pspMuxer = true, s.mp4.videoCodec = 13; }, true, 13, 0x15002, 23.0, 128, 24000, 0, true, true},
      {"MP4 PSP H.264", kOutputMP4, [](Settings& s) { s.mp4.pspMuxer = true; }, true, 28, 0x15002, 23.0, 128, 0, 0, true, true},
      {"M4V", kOutputM4V, none, true, 28, 0x15002, 23.0, 128, 0, 0, true, true},
      {"MOV MPEG-4", kOutputMOV, [](Settings& s) { s.mov.videoCodec = 13; }, true, 13, 0x15002, 0, 128, 0, 0, true, true},
      {"FLV H.264", kOutputFLV, none, true, 28, 0x15002, 23.0, 128, 44100, 0, true, true},
      {"FLV FLV1", kOutputFLV, [](Settings& s) { s.flv.videoCodec = 22; }, true, 22, 0x15001, 0, 128, 22050, 1, true, true},
      {"FLV other", kOutputFLV, [](Settings& s) { s.flv.videoCodec = 2; }, true, 2, 0, 0, 128, 0, 0, true, true},
      {"SWF", kOutputSWF, none, true, 22, 0x15001, 0, 32, 0, 0, false, false},
      {"RM", kOutputRM, none, true, 7, 0x13000, 0, 8, 8000, 1, false, false},
      {"DV", kOutputDV, none, true, 25, 0x10000, 0, 0, 48000, 2, false, false},
      {"M2TS", kOutputM2TS, none, true, 28, 0x10018, 23.0, 0, 96000, 2, false, true},
      {"HLS", kOutputHLS, none, true, 28, 0x15002, 0, 0, 22050, 0, false, false},
      {"MKV", kOutputMKV, none, true, 28, 0x15002, 23.0, 128, 0, 0, true, true},
      {"OGG", kOutputOGG, none, true, 31, 0x15005, 0, 0, 0, 0, false, false},
      {"WEBM", kOutputWEBM, none, true, 141, 0x15005, 0, 0, 0, 0, false, false},
      {"DPG", kOutputDPG, none, false, 0, 0, 0, 0, 0, 0, false, false},
      {"GIF", kOutputGIF, none, false, 0, 0, 0, 0, 0, 0, false, false},
      {"type 7", kOutputUnused7, none, false, 0, 0, 0, 0, 0, 0, false, false},
      {"type 19", 19, none, false, 0, 0, 0, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    Settings settings = Defaults(c.type);
    c.change(settings);
    Settings::tagCodecData data;
    // Filling with 0x5A makes any field the call leaves unset read back as a non-zero pattern, so
    // the checks catch untouched fields as well as wrong values.
    std::memset(&data, 0x5A, sizeof data);
    EXPECT_EQ(settings.GetFFMPEGCodecData(data), c.result) << c.what;
    EXPECT_EQ(data.videoCodec, c.video) << c.what;
    EXPECT_EQ(data.audioCodec, c.audio) << c.what;
    EXPECT_DOUBLE_EQ(data.crf, c.crf) << c.what;
    EXPECT_EQ(data.audioBitrate, c.audioBitrate) << c.what;
    EXPECT_EQ(data.sampleRate, c.sampleRate) << c.what;
    EXPECT_EQ(data.channels, c.channels) << c.what;
    EXPECT_EQ(data.globalHeader, c.globalHeader) << c.what;
    EXPECT_EQ(data.qtv.codecType, c.hasQTV ? Settings::kCodecTypeAVC1 : 0u) << c.what;
    uint8_t wire[Settings::tagCodecData::kWireSize];
    LCodecDataToWire(data, wire);
    // For types that give no record, all 68 packed bytes must be zero, so the call must clear the
    // record rather than leave the fill pattern.
    if (!c.result) {
      EXPECT_EQ(Hex(wire, sizeof wire), std::string(136, '0')) << c.what;
    }
  }
  // The OGG and WEBM quality and bitrate fields are not in the table, so they are checked here;
  // the second call overwrites the same record.
  Settings ogg = Defaults(kOutputOGG), webm = Defaults(kOutputWEBM);
  Settings::tagCodecData data;
  ogg.GetFFMPEGCodecData(data);
  EXPECT_EQ(data.videoQuality, 8);
  EXPECT_EQ(data.audioQuality, 8);
  webm.GetFFMPEGCodecData(data);
  EXPECT_EQ(data.videoBitrate, 512);
  EXPECT_EQ(data.videoQuality, 1);
}

TEST(LCodecData, SoundFrameSizesAndContainers) {
  struct Frame {
    int codec, sampleRate, samples;
  };
  // Each row pairs an audio codec code and sample rate with the expected samples per frame. Code
  // 0x15001 gives 576 at 24000 Hz but 1152 at 32000 and 44100, so the rate matters, and the last
  // code expects 0.
  for (Frame f : {Frame{0x12000, 8000, 160}, {0x15001, 24000, 576}, {0x15001, 44100, 1152}, {0x15001, 32000, 1152},
                  {0x15002, 48000, 1024}, {0x15003, 48000, 256}, {0x15005, 48000, 0}}) {
    // Value-initialised, so only the codec and rate differ from zero.
    Settings::tagCodecData data{};
    data.audioCodec = f.codec;
    data.sampleRate = f.sampleRate;
    EXPECT_EQ(data.GetSoundFrameSize(), f.samples) << std::hex << f.codec << std::dec << " at " << f.sampleRate;
  }
  struct Container {
    int type;
    std::function<void(Settings&)> change;
    const char* name;
  };
  auto none = [](Settings&) {};
  // A null name means GetFFMPEGContainerName returns null for that setting. This holds for AVI
  // with ffmpegType 0, for MP4 with MPEG-4 video and no special muxer, and for M2TS. M4V shares
  // the ipod name with the iPodMuxer variant.
  const Container containers[] = {
      {kOutputAVI, none, "avi"},
      {kOutputAVI, [](Settings& s) { s.avi.ffmpegType = 0; }, nullptr},
      {kOutputMP4, none, "mp4"},
      {kOutputMP4, [](Settings& s) { s.mp4.pspMuxer = true; }, "psp"},
      {kOutputMP4, [](Settings& s) { s.mp4.iPodMuxer = true, s.mp4.videoCodec = 13; }, "ipod"},
      {kOutputMP4, [](Settings& s) { s.mp4.videoCodec = 13; }, nullptr},
      {kOutputMOV, [](Settings& s) { s.mov.videoCodec = 13; }, "mov"},
      {kOutputFLV, none, "flv"},
      {kOutputMKV, none, "matroska"},
      {kOutputOGG, none, "ogg"},
      {kOutputWEBM, none, "webm"},
      {kOutputM4V, none, "ipod"},
      {kOutputM2TS, none, nullptr},
  };
  for (const Container& c : containers) {
    Settings settings = Defaults(c.type);
    c.change(settings);
    const char* name = settings.GetFFMPEGContainerName();
    // Both sides map null to "(none)", so a mismatch prints readable text.
    EXPECT_STREQ(name ? name : "(none)", c.name ? c.name : "(none)") << c.type;
  }
}

TEST(LCodecBitrate, RowsBySize) {
  struct Case {
    int codec, width, height;
    unsigned average, maximum;
  };
  // Rows are picked by frame size per codec. For codec 28, 1280x720 gives 8192/12288, while one
  // more pixel of width, 1281x720, moves to the next row, 12288/16384. Codecs 2 and 141 have no
  // row, so the 11 and 22 set before the call pass through unchanged.
  const Case cases[] = {{28, 1280, 720, 8192, 12288},  {28, 1281, 720, 12288, 16384}, {28, 7680, 4320, 24576, 32768},
                        {28, 640, 360, 1536, 3072},    {13, 853, 480, 2048, 4096},    {22, 1, 1, 1536, 3072},
                        {5, 2560, 1440, 16384, 24576}, {7, 3840, 2160, 24576, 32768}, {2, 1920, 1080, 11, 22},
                        {141, 1920, 1080, 11, 22}};
  for (const Case& c : cases) {
    unsigned average = 11, maximum = 22;
    LCalculateCodecBitrate(c.codec, c.width, c.height, average, maximum);
    EXPECT_EQ(average, c.average) << c.codec << " " << c.width << "x" << c.height;
    EXPECT_EQ(maximum, c.maximum) << c.codec << " " << c.width << "x" << c.height;
  }
}

TEST(LCodecBitrate, DVDFit) {
  struct Case {
    int durationMs;
    unsigned audio;
    unsigned requested;
    long long disc;
    unsigned fit, videoAfter;
  };
  // The byte capacity of a single-layer DVD.
  constexpr long long kDVD5 = 4700000000LL;
  // Each row gives the duration in ms, the audio kbit/s, the requested video bitrate and the disc
  // size in bytes. fit is the return value and videoAfter is the video bitrate left in the
  // reference. For two hours at 192 audio the fit is 4889: a request of 3000 is raised to it,
  // while 6000 is kept.
  const Case cases[] = {
      {0, 192, 5000, kDVD5, 9000, 9000},                  // no duration
      {-5000, 192, 5000, kDVD5, 9000, 9000},
      {3600000, 192, 6000, 100000000, 0, 6000},           // the reserve alone does not fit
      {3600000, 192, 12000, kDVD5, 9000, 9000},           // a request above 9000 is capped
      {7200000, 192, 3000, kDVD5, 4889, 4889},            // a low request is raised to what fits
      {7200000, 192, 6000, kDVD5, 4889, 6000},            // a higher one stays
      {1, 0, 0, 1LL << 62, 9000, 9000},                   // a huge disc does not overflow
  };
  for (const Case& c : cases) {
    unsigned video = c.requested;
    // video is passed by reference, and the call may raise or cap it, as the videoAfter column
    // shows.
    EXPECT_EQ(LCalculateDVDBitrate(c.durationMs, c.audio, video, c.disc), c.fit) << c.durationMs << " " << c.disc;
    EXPECT_EQ(video, c.videoAfter) << c.durationMs << " " << c.disc;
  }
}

}  // namespace
