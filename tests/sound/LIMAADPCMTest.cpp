// IMA ADPCM WAVE data: the decoder's worked values, lengths, exact seeking, and whole files made by
// sox and ffmpeg decoded to exactly sox's samples.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "sound/LIMAADPCM.h"
#include "tests/sound/WaveTestSupport.h"

namespace {

// IMA data blocks whose header predictor and step index vary from block to block.
std::vector<uint8_t> ImaBlocks(size_t bytes, uint32_t blockAlign) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    size_t inBlock = i % blockAlign;
    size_t block = i / blockAlign;
    if (inBlock == 0 || inBlock == 1) data[i] = uint8_t(block * 37 + inBlock * 91);
    else if (inBlock == 2) data[i] = uint8_t((block * 13) % 89);
    else data[i] = uint8_t(i * 2654435761u >> 13);
  }
  return data;
}

std::string WriteImaFile(const LTempFolder& folder, const char* name, const std::vector<uint8_t>& data,
                         uint16_t blockAlign, uint16_t channels = 1, int64_t recordedDataSize = -1) {
  std::string path = folder / name;
  WriteWholeFile(path, WaveBytes({FormatBody(17, channels, 8000, blockAlign, 4), data, {}, -1, recordedDataSize}));
  return path;
}

}  // namespace

TEST(LIMAADPCM, DecoderWorkedValues) {
  struct Case {
    int32_t predictor, stepIndex;
    uint8_t code;
    int32_t predictorAfter, stepIndexAfter;
  } cases[] = {
      {0, 0, 8, 0, 0},               // 7 >> 3 = 0 subtracted; -1 held at 0
      {0, 0, 7, 11, 8},              // 0 + 7 + 3 + 1 (step 7), index + 8
      {100, 10, 0, 102, 9},          // step 19: 19 >> 3
      {100, 10, 15, 100 - 34, 18},   // 2 + 19 + 9 + 4
      {32760, 88, 7, 32767, 88},     // held at the top; index held at 88
      {-32760, 88, 15, -32768, 88},  // held at the bottom
  };
  for (const Case& c : cases) {
    LIMAADPCM decoder{c.predictor, c.stepIndex};
    int32_t out = decoder.DecodeSample(c.code);
    EXPECT_EQ(decoder.predictor, c.predictorAfter) << "code " << int(c.code) << " from " << c.predictor;
    EXPECT_EQ(decoder.stepIndex, c.stepIndexAfter);
    EXPECT_EQ(out, c.predictorAfter * 16);
  }
}

TEST(LIMAADPCM, LengthsFollowBlocksAndTheFile) {
  LTempFolder folder("ima-length");
  struct Case {
    size_t bytes;
    uint16_t blockAlign;
    int64_t recorded;
    int64_t length;
    uint32_t samplesPerBlock;
  } cases[] = {
      {1000, 256, -1, 3 * 505 + 457, 505},
      {10, 2, -1, 2, 1},               // block alignment 2 taken as 4: one sample per block, 3 bytes left add none
      {1000, 256, 0xFFFFFFFF, 1972, 505},  // never recorded: to the end of the file
      {1000, 256, 0xC0000000, 1972, 505},  // claims 3 GiB: the file holds 1000 bytes (the old count overflowed)
      {1000, 256, 600, 2 * 505 + 2 * 88 - 7, 505},
      {1000, 40000, -1, 2 * 1000 - 7, 65529},  // held to 32768 bytes per block
  };
  for (const Case& c : cases) {
    std::string path = WriteImaFile(folder, "length.wav", ImaBlocks(c.bytes, c.blockAlign), c.blockAlign, 1, c.recorded);
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->error, 0);
    EXPECT_EQ(source->GetEndSample(), c.length) << c.bytes << " bytes in blocks of " << c.blockAlign;
    EXPECT_EQ(static_cast<LIMASoundSource*>(source.Get())->SamplesPerBlock(), c.samplesPerBlock);
  }
}

TEST(LIMAADPCM, ReadsSampleBySampleAndSeeksExactly) {
  LTempFolder folder("ima-seek");
  std::vector<uint8_t> data = ImaBlocks(3000, 256);
  data[256 + 2] = 200;  // a step index above 88 is taken as 88
  std::string path = WriteImaFile(folder, "seek.wav", data, 256);
  LSoundSource straight = LWaveFile::OpenSource(path.c_str());
  std::vector<int32_t> all = ReadToEnd(straight);
  ASSERT_EQ(all.size(), size_t(11 * 505 + 2 * 184 - 7));

  LSoundSource source = LWaveFile::OpenSource(path.c_str());
  int32_t one[3];
  for (int32_t& value : one) source->Read(&value, 1);
  EXPECT_EQ(one[0], int16_t(data[0] | data[1] << 8) * 16) << "the header's predictor";
  LIMAADPCM decoder{int16_t(data[0] | data[1] << 8), data[2]};
  EXPECT_EQ(one[1], decoder.DecodeSample(data[4] & 15)) << "low nibble first";
  EXPECT_EQ(one[2], decoder.DecodeSample(data[4] >> 4));
  LIMAADPCM clamped{int16_t(data[256] | data[257] << 8), 88};
  EXPECT_EQ(all[506], clamped.DecodeSample(data[260] & 15));

  // Seeks land on the sample a straight decode gives there, before, inside and after the data.
  for (int64_t frame : std::initializer_list<int64_t>{600, 0, 504, 505, 1, 5000, 5 * 505 + 17, -7, int64_t(all.size()) - 3,
                        int64_t(all.size()) + 10, 600}) {
    source->Seek(frame);
    std::vector<int32_t> got(40, 12345);
    source->Read(got.data(), 40);
    EXPECT_EQ(source->GetPositionSample(), frame + 40);
    for (int64_t i = 0; i < 40; ++i) {
      int64_t at = frame + i;
      int32_t expected = at >= 0 && at < int64_t(all.size()) ? all[size_t(at)] : 0;
      ASSERT_EQ(got[size_t(i)], expected) << "after a seek to " << frame << ", sample " << at;
    }
  }
}

TEST(LIMAADPCM, OnlyFourBitIsDecoded) {
  LTempFolder folder("ima-refused");
  std::string path = folder / "3bit.wav";
  WriteWholeFile(path, WaveBytes({FormatBody(17, 1, 8000, 256, 3), ImaBlocks(512, 256)}));
  EXPECT_EQ(LWaveFile::OpenSource(path.c_str())->error, LSoundSourceBase::kUnsupported);
}

// Stereo and more channels: a header per channel, then groups of 4 bytes (8 codes) per channel.
// Files of sox and ffmpeg decode to sox's samples; lengths of whole and cut blocks; exact seeks.
TEST(LIMAADPCM, StereoFilesDecodeAsSoxDoes) {
  LTempFolder folder("ima-stereo");
  std::string tone = folder / "tone.wav";
  ASSERT_EQ(RunCommand("sox -V1 -n -r 16000 -c 2 -b 16 '" + tone + "' synth 1.1 sine 200-3000 sine 3500-300 vol 0.8").status, 0);
  struct Maker {
    const char* name;
    std::string command;
  } makers[] = {
      {"sox.wav", "sox -V1 '" + tone + "' -e ima-adpcm "},
      {"ff1024.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ima_wav "},
      {"ff4096.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ima_wav -block_size 4096 "},
  };
  for (const Maker& maker : makers) {
    std::string path = folder / maker.name;
    ASSERT_EQ(RunCommand(maker.command + "'" + path + "'").status, 0) << maker.command;
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->error, 0) << maker.name;
    ASSERT_EQ(source->channels, 2);
    std::vector<int32_t> ours = ReadToEnd(source);
    std::vector<int32_t> sox = SoxDecode(path, folder / "sox.raw");
    ASSERT_GT(sox.size(), 30000u);
    ASSERT_EQ(ours.size(), sox.size()) << maker.name;
    EXPECT_TRUE(ours == sox) << maker.name;
    int64_t middle = int64_t(ours.size() / 2) / 3 + 5;
    source->Seek(middle);
    std::vector<int32_t> after(2 * 700);
    source->Read(after.data(), 700);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), ours.begin() + 2 * middle)) << maker.name << ": seek then read";
  }
  // Blocks of 1024 bytes for 2 channels: 8 header bytes, then 127 groups of 8 frames.
  std::string hand = folder / "hand.wav";
  WriteWholeFile(hand, WaveBytes({FormatBody(17, 2, 8000, 1024, 4), ImaBlocks(2048 + 8 + 16 + 5, 1024)}));
  EXPECT_EQ(LWaveFile::OpenSource(hand.c_str())->GetEndSample(), 2 * 1017 + 1 + 16) << "a cut block keeps its whole groups";
}

// Files of other writers, whole and cut off mid-block, decode to sox's samples; a seek then read
// equals the straight decode. sox keeps only whole 4-byte groups of a cut-off block; the bytes
// after them decode here too (two samples a byte), so a cut between groups gives that many more.
TEST(LIMAADPCM, FilesOfSoxAndFfmpegDecodeAsSoxDoes) {
  LTempFolder folder("ima-peers");
  std::string tone = folder / "tone.wav";
  ASSERT_EQ(RunCommand("sox -V1 -n -r 22050 -c 1 -b 16 '" + tone + "' synth 1.3 sine 300-5000 vol 0.9").status, 0);
  struct Maker {
    const char* name;
    std::string command;
  } makers[] = {
      {"sox256.wav", "sox -V1 '" + tone + "' -e ima-adpcm "},
      {"ff512.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ima_wav -block_size 512 "},
      {"ff1024.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ima_wav "},
      {"ff2048.wav", "ffmpeg -v error -y -i '" + tone + "' -c:a adpcm_ima_wav -block_size 2048 "},
  };
  for (const Maker& maker : makers) {
    std::string path = folder / maker.name;
    ASSERT_EQ(RunCommand(maker.command + "'" + path + "'").status, 0) << maker.command;
    int descriptor = ::open(path.c_str(), O_RDONLY);
    LWaveHeader header;
    ASSERT_EQ(LWaveFile::ReadHeader(descriptor, header, true), 0);
    ::close(descriptor);
    std::vector<uint8_t> whole = ReadWholeFile(path);
    // Cuts that leave a last block of 4 bytes past whole groups … and of 2 bytes more.
    size_t blockStart = size_t(header.dataStart) + (whole.size() - size_t(header.dataStart)) / 2 / header.blockAlign *
                                                       header.blockAlign;
    for (size_t keep : {whole.size(), blockStart + 4 + 40, blockStart + 4 + 42, blockStart + 3}) {
      std::string cut = folder / "cut.wav";
      WriteWholeFile(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + long(keep)));
      size_t lastBlock = (keep - size_t(header.dataStart)) % header.blockAlign;
      size_t beyondGroups = keep == whole.size() || lastBlock < 4 ? 0 : 2 * ((lastBlock - 4) % 4);
      LSoundSource source = LWaveFile::OpenSource(cut.c_str());
      ASSERT_EQ(source->error, 0) << maker.name;
      std::vector<int32_t> ours = ReadToEnd(source);
      std::vector<int32_t> sox = SoxDecode(cut, folder / "sox.raw");
      ASSERT_GT(sox.size(), 5000u);
      EXPECT_EQ(ours.size(), sox.size() + beyondGroups) << maker.name << " cut to " << keep;
      ASSERT_GE(ours.size(), sox.size());
      EXPECT_TRUE(std::equal(sox.begin(), sox.end(), ours.begin())) << maker.name << " cut to " << keep;
      int64_t middle = int64_t(ours.size()) / 3 + 11;
      source->Seek(middle);
      std::vector<int32_t> after(500);
      source->Read(after.data(), 500);
      EXPECT_TRUE(std::equal(after.begin(), after.end(), ours.begin() + middle)) << maker.name << ": seek then read";
    }
  }
}
