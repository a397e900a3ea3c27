// The AAC encoder on the audio converter: its AudioSpecificConfig (only the standard's rates), a
// tone written as ADTS and read back by ffprobe and ffmpeg (at 7,350 Hz too), packet times, the
// end of the stream drained and then closed, blocks larger than the ring, loud input saturated, the
// same packets however the sound is cut into calls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "mux/LADTS.h"
#include "quicktime/LSoundEncoderQuickTime.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LSoundEncoderTestSupport.h"
#include "tests/support/LTestFolders.h"
#include "tests/support/LToneFit.h"

namespace {

void WriteADTS(const std::string& path, const std::vector<LMediaPacket>& packets, const uint8_t config[2]) {
  std::ofstream out(path, std::ios::binary);
  for (const LMediaPacket& packet : packets) {
    uint8_t header[kADTSHeaderSize];
    ASSERT_TRUE(LWriteADTSHeader(header, config, size_t(packet.size)));
    out.write(reinterpret_cast<const char*>(header), kADTSHeaderSize);
    out.write(reinterpret_cast<const char*>(packet.data.array), packet.size);
  }
}

// ffmpeg's decode as 16-bit values.
}  // namespace

TEST(LSoundEncoderQuickTimeAAC, AudioSpecificConfig) {
  struct Case {
    int rate, channels;
    uint8_t first, second;
  } cases[] = {{48000, 2, 0x11, 0x90}, {44100, 2, 0x12, 0x10}, {22050, 1, 0x13, 0x88},
               {8000, 1, 0x15, 0x88},  {96000, 6, 0x10, 0x30}, {48000, 8, 0x11, 0xB8}};  // 8 channels: configuration 7
  for (const Case& c : cases) {
    LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, c.rate, uint8_t(c.channels), 128, 0, -1, false);
    ASSERT_FALSE(encoder.InitFailed()) << c.rate << " Hz, " << c.channels << " channels";
    ASSERT_EQ(encoder.GetExtraDataSize(), 2);
    EXPECT_EQ(encoder.GetExtraData()[0], c.first) << c.rate << " Hz, " << c.channels << " channels";
    EXPECT_EQ(encoder.GetExtraData()[1], c.second) << c.rate << " Hz, " << c.channels << " channels";
    EXPECT_EQ(encoder.GetInputSamplesNumber(), 1024);
  }
  LSoundEncoderQuickTimeAAC seven(kAACLowComplexity, 48000, 7, 128, 0, -1, false);
  EXPECT_TRUE(seven.InitFailed()) << "seven channels have no AAC channel configuration";
  EXPECT_EQ(seven.GetExtraData(), nullptr);
  EXPECT_EQ(seven.GetExtraDataSize(), 0);
  int frame[7] = {};
  EXPECT_FALSE(seven.Encode(frame, 1));
  EXPECT_FALSE(seven.Flush());
  // Each rate of the standard's table has its own index; any other rate is refused, whatever
  // lies near it.
  struct Index {
    int rate, index, nearest;
  } indexes[] = {{96000, 0, 96000},  {88200, 1, 88200}, {64000, 2, 64000}, {48000, 3, 48000}, {44100, 4, 44100},
                 {32000, 5, 32000},  {24000, 6, 24000}, {22050, 7, 22050}, {16000, 8, 16000}, {12000, 9, 12000},
                 {11025, 10, 11025}, {8000, 11, 8000},  {7350, 12, 7350},  {92017, -1, 88200}, {44101, -1, 44100},
                 {37800, -1, 32000}, {7000, -1, 7350},  {192000, -1, 96000}, {0, -1, 7350}};
  for (const Index& i : indexes) {
    EXPECT_EQ(LSoundEncoderQuickTimeAAC::SamplingFrequencyIndex(i.rate), i.index) << i.rate;
    EXPECT_EQ(LSoundEncoderQuickTimeAAC::NearestSamplingFrequency(i.rate), i.nearest) << i.rate;
    if (i.index >= 0) continue;
    LSoundEncoderQuickTimeAAC other(kAACLowComplexity, i.rate, 2, 128, 0, -1, false);
    EXPECT_TRUE(other.InitFailed()) << i.rate << " Hz has no index: it would be labelled as another rate";
  }
}

// 7,350 Hz is labelled 7,350 Hz (index 12): ffprobe reads the rate, and the decoded tone has the
// input's pitch (labelled 8,000 Hz, it would play 9 % fast).
TEST(LSoundEncoderQuickTimeAAC, LowestRateKeepsItsPitch) {
  LTempFolder folder("aac-7350");
  const int rate = 7350, frames = rate * 3;
  LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, rate, 1, 24, 0, -1, false);
  ASSERT_FALSE(encoder.InitFailed());
  EXPECT_EQ(encoder.GetExtraData()[0] << 8 | encoder.GetExtraData()[1], 2 << 11 | 12 << 7 | 1 << 3);
  std::vector<int> tone = Tone(rate, 1, frames, 440, 262144);
  ASSERT_TRUE(encoder.Encode(tone.data(), frames));
  ASSERT_TRUE(encoder.Flush());
  std::string path = folder / "tone.aac";
  WriteADTS(path, Drain(encoder), encoder.GetExtraData());
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + path + "'"),
            "7350,1\n");
  std::vector<int16_t> decoded = Decode(path, 1);
  ToneFit fit = FitTone(decoded, 1, 0, 440, rate, 4096, 32767);
  EXPECT_NEAR(fit.levelDb, -6.02, 1.0);
  EXPECT_LT(fit.residualDb - fit.levelDb, -20) << "a 440 Hz tone at 7,350 Hz";
}

// After Flush the stream is over: more sound is refused, not dropped. A stream without samples
// ends without packets.
TEST(LSoundEncoderQuickTimeAAC, TheEndOfTheStream) {
  LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, 48000, 2, 128, 0, -1, false);
  std::vector<int> tone = Tone(48000, 2, 4800, 440, 262144);
  ASSERT_TRUE(encoder.Encode(tone.data(), 4800));
  ASSERT_TRUE(encoder.Flush());
  size_t packets = Drain(encoder).size();
  EXPECT_FALSE(encoder.Encode(tone.data(), 4800));
  EXPECT_FALSE(encoder.EncodeLSF16(tone.data(), 400));
  EXPECT_TRUE(encoder.Flush());
  EXPECT_TRUE(Drain(encoder).empty()) << "after " << packets << " packets";

  LSoundEncoderQuickTimeAAC empty(kAACLowComplexity, 48000, 2, 128, 0, -1, false);
  ASSERT_TRUE(empty.Flush());
  EXPECT_TRUE(empty.IsFinished());
  EXPECT_TRUE(Drain(empty).empty());
}

// Ten seconds of a 1 kHz tone: ffprobe counts our packets, ffmpeg decodes the input's length (the
// encoder's one packet of delay aside) and the tone comes back clean.
TEST(LSoundEncoderQuickTimeAAC, ToneAsADTSReadsBackClean) {
  LTempFolder folder("aac-tone");
  const int rate = 44100, channels = 2, frames = rate * 10;
  LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, rate, channels, 128, 0, -1, false);
  ASSERT_FALSE(encoder.InitFailed());
  std::vector<int> tone = Tone(rate, channels, frames, 1000, 262144);
  std::vector<LMediaPacket> packets;
  // Blocks of uneven sizes, one far larger than the ring (32,768 frames).
  for (int done = 0, block = 1000; done < frames; done += block, block = block == 1000 ? 100000 : 1000) {
    int count = std::min(block, frames - done);
    ASSERT_TRUE(encoder.Encode(tone.data() + size_t(done) * channels, count)) << "a block of " << count;
    for (LMediaPacket& packet : Drain(encoder)) packets.push_back(std::move(packet));
  }
  ASSERT_TRUE(encoder.Flush());
  EXPECT_TRUE(encoder.IsFinished());
  for (LMediaPacket& packet : Drain(encoder)) packets.push_back(std::move(packet));
  // Every frame is in a packet, with the encoder's one packet of delay in front: nothing of the
  // end is left in the encoder.
  EXPECT_GE(packets.size(), size_t((frames + 1023) / 1024 + 1));
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].pts, int64_t(i) * 1024) << "packet " << i;
    EXPECT_EQ(packets[i].timeBase.num, 1);
    EXPECT_EQ(packets[i].timeBase.den, rate);
    EXPECT_TRUE(packets[i].IsKeyFrame());
  }
  std::string path = folder / "tone.aac";
  WriteADTS(path, packets, encoder.GetExtraData());
  EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -show_entries stream=nb_read_packets,sample_rate,channels,"
                          "codec_name -of csv=p=0 '" + path + "'"),
            "aac,44100,2," + std::to_string(packets.size()) + "\n");
  std::vector<int16_t> decoded = Decode(path, channels);
  EXPECT_NEAR(double(decoded.size() / channels), frames + 1024, 1024);
  ToneFit fit = FitTone(decoded, channels, 0, 1000, rate, 4096, 32767);
  EXPECT_NEAR(fit.levelDb, -6.02, 0.5);
  EXPECT_LT(fit.residualDb - fit.levelDb, -30) << "the tone comes back clean";
}

// Packet times count packets: 30 s of silence then a tone are stamped as they come, not by the
// bytes the silence took.
TEST(LSoundEncoderQuickTimeAAC, SilenceThenToneKeepsItsTimes) {
  const int rate = 48000;
  LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, rate, 1, 64, 0, -1, false);
  std::vector<int> silence(size_t(rate) * 30, 0);
  std::vector<int> tone = Tone(rate, 1, rate, 440, 400000);
  ASSERT_TRUE(encoder.Encode(silence.data(), int(silence.size())));
  ASSERT_TRUE(encoder.Encode(tone.data(), rate));
  ASSERT_TRUE(encoder.Flush());
  std::vector<LMediaPacket> packets = Drain(encoder);
  ASSERT_GT(packets.size(), 1430u);
  EXPECT_EQ(packets[1400].pts, 1400 * 1024) << "the packet at 29.87 s";
  EXPECT_LT(packets[100].size, packets[1430].size) << "silence is cheaper than the tone";
}

// Samples beyond 16 bits saturate: a square at four times full scale keeps its sign everywhere.
TEST(LSoundEncoderQuickTimeAAC, LoudInputSaturates) {
  LTempFolder folder("aac-loud");
  const int rate = 48000;
  std::vector<int> square(static_cast<size_t>(rate));
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 120) % 2 ? -4 * 524288 + 1000 : 4 * 524288 - 1000;
  LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, rate, 1, 128, 0, -1, false);
  ASSERT_TRUE(encoder.Encode(square.data(), rate));
  ASSERT_TRUE(encoder.Flush());
  std::string path = folder / "loud.aac";
  std::vector<LMediaPacket> packets = Drain(encoder);
  WriteADTS(path, packets, encoder.GetExtraData());
  std::vector<int16_t> decoded = Decode(path, 1);
  ASSERT_GT(decoded.size(), size_t(rate));
  int wrongSign = 0;
  for (size_t i = 4096; i < size_t(rate) - 4096; ++i) {
    size_t in = i - 1024;  // the encoder's delay
    if (in % 120 < 30 || in % 120 > 90) continue;  // away from the edges
    bool positive = (in / 120) % 2 == 0;
    wrongSign += positive ? decoded[i] < 0 : decoded[i] > 0;
  }
  EXPECT_EQ(wrongSign, 0);
}

// The packets do not depend on how the sound is cut into calls: pieces of one frame, of sizes that
// leave frames split across the end of the ring (3 channels: 6-byte frames in a ring of 3 × 32768
// + 1 bytes), and a block larger than the ring give what one call gives, byte for byte.
TEST(LSoundEncoderQuickTimeAAC, PacketsDoNotDependOnThePieces) {
  const int rate = 44100, channels = 3, frames = 3 * rate;
  std::vector<int> sound = Tone(rate, channels, frames, 997, 300000);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] += int(i * 2654435761u % 4001) - 2000;  // not only a tone
  auto encode = [&](std::initializer_list<int> pieces) {
    LSoundEncoderQuickTimeAAC encoder(kAACLowComplexity, rate, channels, 192, 0, -1, false);
    std::vector<LMediaPacket> packets;
    int done = 0;
    for (auto piece = pieces.begin(); done < frames; ++piece) {
      if (piece == pieces.end()) piece = pieces.begin();
      int count = std::min(*piece, frames - done);
      EXPECT_TRUE(encoder.Encode(sound.data() + size_t(done) * channels, count));
      done += count;
      for (LMediaPacket& packet : Drain(encoder)) packets.push_back(std::move(packet));
    }
    EXPECT_TRUE(encoder.Flush());
    for (LMediaPacket& packet : Drain(encoder)) packets.push_back(std::move(packet));
    std::vector<std::vector<uint8_t>> bytes;
    for (const LMediaPacket& packet : packets) bytes.emplace_back(packet.data.array, packet.data.array + packet.size);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> whole = encode({frames});
  ASSERT_GT(whole.size(), size_t(frames / 1024));
  EXPECT_EQ(encode({1, 1000, 7, 4095}), whole);
  EXPECT_EQ(encode({40000, 333}), whole);
}
