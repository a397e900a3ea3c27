// Microsoft ADPCM WAVE data: files of sox and ffmpeg (mono and stereo, three block sizes, whole and
// cut inside a block) decode to exactly sox's samples and seek exactly; hostile format chunks are
// refused before their values are used.

#include <gtest/gtest.h>

#include <filesystem>

#include "sound/LMSADPCM.h"
#include "tests/sound/WaveTestSupport.h"

namespace {

// A format chunk body for MS ADPCM with its codec fields: frames per block, then coefficient pairs.
std::vector<uint8_t> MSFormat(uint16_t channels, uint16_t blockAlign, uint16_t framesPerBlock, uint16_t count,
                              size_t pairsWritten) {
  std::vector<uint8_t> body = FormatBody(2, channels, 8000, blockAlign, 4);
  LByteWriter out(body);
  out.PutLE16(uint32_t(4 + 4 * pairsWritten));
  out.PutLE16(framesPerBlock);
  out.PutLE16(count);
  for (size_t i = 0; i < pairsWritten; ++i) {
    out.PutLE16(uint16_t(LMSADPCMLayout::kStandardCoefficients[i % 7].first));
    out.PutLE16(uint16_t(LMSADPCMLayout::kStandardCoefficients[i % 7].second));
  }
  return body;
}

// An extensible format chunk whose sub-format is MS ADPCM: it has no coefficient table.
std::vector<uint8_t> ExtensibleMSFormat() {
  std::vector<uint8_t> body = FormatBody(0xFFFE, 1, 8000, 256, 4);
  LByteWriter out(body);
  out.PutLE16(22);
  out.PutLE16(4);
  out.PutLE32(4);
  out.PutLE32(2);
  const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.PutBytes(tail, 12);
  return body;
}

}  // namespace

TEST(LMSADPCM, FilesOfSoxAndFfmpegDecodeAsSoxDoes) {
  LTempFolder folder("msadpcm-peers");
  for (int channels : {1, 2}) {
    std::string tone = folder / "tone.wav";
    ASSERT_EQ(RunCommand("sox -V1 -n -r 22050 -c " + std::to_string(channels) +
                         " -b 16 '" + tone + "' synth 1.2 sine 300-6000 sine 5000-200 vol 0.9")
                  .status,
              0);
    struct Maker {
      std::string name, command;
    } makers[] = {
        {"sox.wav", "sox -V1 '" + tone + "' -e ms-adpcm "},
        {"ff256.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ms -block_size 256 "},
        {"ff512.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ms -block_size 512 "},
        {"ff2048.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ms -block_size 2048 "},
    };
    for (const Maker& maker : makers) {
      std::string path = folder / maker.name.c_str();
      ASSERT_EQ(RunCommand(maker.command + "'" + path + "'").status, 0) << maker.command;
      std::vector<uint8_t> whole = ReadWholeFile(path);
      // Whole, cut inside the last block's codes, and cut inside its headers.
      for (size_t cut : {size_t(0), size_t(101), size_t(whole.size() % 256 + 250)}) {
        std::string name = maker.name + " (" + std::to_string(channels) + " ch, " + std::to_string(cut) + " bytes cut)";
        std::string cutPath = folder / "cut.wav";
        WriteWholeFile(cutPath, std::vector<uint8_t>(whole.begin(), whole.end() - long(cut)));
        LSoundSource source = LWaveFile::OpenSource(cutPath.c_str());
        ASSERT_EQ(source->error, 0) << name;
        ASSERT_EQ(source->channels, channels);
        std::vector<int32_t> ours = ReadToEnd(source);
        std::vector<int32_t> sox = SoxDecode(cutPath, folder / "sox.raw");
        ASSERT_GT(sox.size(), 20000u);
        ASSERT_EQ(ours.size(), sox.size()) << name;
        EXPECT_TRUE(ours == sox) << name;
        for (int64_t frame : {int64_t(0), int64_t(ours.size() / size_t(channels) / 3 + 7), int64_t(499)}) {
          source->Seek(frame);
          std::vector<int32_t> after(size_t(300 * channels));
          source->Read(after.data(), 300);
          EXPECT_TRUE(std::equal(after.begin(), after.end(), ours.begin() + frame * channels)) << name << ": seek to " << frame;
        }
      }
    }
  }
}

TEST(LMSADPCM, HostileFormatChunksAreRefused) {
  LTempFolder folder("msadpcm-hostile");
  std::vector<uint8_t> data(4096, 0x5A);
  struct Case {
    const char* name;
    std::vector<uint8_t> format;
    uint16_t error;
    int64_t frames;
  } cases[] = {
      {"standard table", MSFormat(1, 256, 500, 7, 7), 0, 16 * 500},
      {"fewer frames per block than fit", MSFormat(1, 256, 300, 7, 7), 0, 16 * 300},
      {"frames per block 0: as many as fit", MSFormat(2, 512, 0, 7, 7), 0, 8 * 500},
      {"no table: the standard one", FormatBody(2, 1, 8000, 256, 4), 0, 16 * 500},
      {"extensible: the standard table", ExtensibleMSFormat(), 0, 16 * 500},
      {"more frames per block than fit", MSFormat(1, 256, 501, 7, 7), LSoundSourceBase::kBadFormat, 0},
      {"no coefficients", MSFormat(1, 256, 500, 0, 0), LSoundSourceBase::kBadFormat, 0},
      {"257 coefficients", MSFormat(1, 256, 500, 257, 257), LSoundSourceBase::kBadFormat, 0},
      {"coefficients past the chunk", MSFormat(1, 256, 500, 7, 3), LSoundSourceBase::kBadFormat, 0},
      {"block smaller than its headers", MSFormat(2, 13, 2, 7, 7), LSoundSourceBase::kBadFormat, 0},
      {"3 bits per code", FormatBody(2, 1, 8000, 256, 3), LSoundSourceBase::kBadFormat, 0},
  };
  for (const Case& c : cases) {
    std::string path = folder / "case.wav";
    WriteWholeFile(path, WaveBytes({c.format, data}));
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    EXPECT_EQ(source->error, c.error) << c.name;
    EXPECT_EQ(source->GetEndSample(), c.frames) << c.name;
    std::vector<int32_t> values = ReadToEnd(source);
    for (int32_t value : values) ASSERT_LE(std::abs(value), 524288) << c.name;
  }
  // A predictor index past the table takes its first pair; a delta that would grow past 32 bits
  // is held (the same bytes decode the same way each time, and within 16 bits).
  std::vector<uint8_t> wild(256, 0x77);
  wild[0] = 200;
  LMSADPCMChannel channel{256, 0, 0x7FFF, 0, 0};
  for (int i = 0; i < 100; ++i) EXPECT_LE(std::abs(channel.Decode(7)), 32768);
  std::string path = folder / "wild.wav";
  WriteWholeFile(path, WaveBytes({MSFormat(1, 256, 500, 7, 7), wild}));
  LSoundSource source = LWaveFile::OpenSource(path.c_str());
  std::vector<int32_t> values = ReadToEnd(source);
  ASSERT_EQ(values.size(), 500u);
  EXPECT_EQ(values[0], int16_t(0x7777) * 16) << "the older header sample first";
}
