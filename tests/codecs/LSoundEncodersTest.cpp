// The MP3 encoder through the bound LAME and the bridge threads: rates and bit rates as LAME really
// encodes them, read back by ffprobe and ffmpeg; large and repeated blocks; the end of the stream;
// and packets handed to a writer from the AAC thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/LSoundEncoderMP3.h"
#include "codecs/LSoundEncoderThreads.h"
#include "tests/codecs/ComponentHome.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LSoundEncoderTestSupport.h"
#include "tests/support/LToneFit.h"

namespace {

// The packets one after another, behind `first` (an MP3 file's tag frame).
void WritePackets(const std::string& path, const std::vector<LMediaPacket>& packets,
                  const std::vector<uint8_t>& first = {}) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(first.data()), std::streamsize(first.size()));
  for (const LMediaPacket& packet : packets) out.write(reinterpret_cast<const char*>(packet.data.array), packet.size);
}

struct CollectingWriter : LSoundPacketWriter {
  std::mutex lock;
  std::vector<LMediaPacket> packets;
  bool WriteSoundPacket(LMediaPacket& packet) override {
    std::lock_guard<std::mutex> hold(lock);
    packets.push_back(std::move(packet));
    return true;
  }
};

}  // namespace

TEST(LMp3EncodeSettings, OutputSampleRates) {
  struct Case {
    int input;
    bool constant;
    int cbr, vbrMin, vbrMax;
    int output;
  } cases[] = {{48000, true, 128, 32, 320, 48000}, {22050, true, 192, 32, 320, 44100},
               {44100, false, 160, 24, 128, 22050}, {12000, true, 64, 32, 320, 11025},
               {12000, true, 128, 32, 320, 22050},  {96000, true, 128, 32, 320, 48000},
               {37000, true, 128, 32, 320, 44100},  {7000, true, 32, 32, 320, 8000}};
  for (const Case& c : cases) {
    LMp3EncodeSettings settings;
    settings.constantBitRate = c.constant;
    settings.cbrBitRate = uint16_t(c.cbr);
    settings.vbrMinBitRate = uint16_t(c.vbrMin);
    settings.vbrMaxBitRate = uint16_t(c.vbrMax);
    EXPECT_EQ(settings.OutputSampleRate(c.input), c.output) << c.input << " Hz";
  }
}

// The stream is described by what LAME encodes: ffprobe reads the same rate and bit rate from the
// file; the tone comes back clean and as long as it went in (LAME's delay and padding aside).
TEST(LSoundEncoderMP3, RatesAndBitRatesAsLAMEEncodesThem) {
  ComponentHome home;
  struct Case {
    int rate, channels, kbps;
  } cases[] = {{44100, 2, 128}, {32000, 2, 128}, {22050, 2, 64}, {48000, 2, 192}, {32000, 1, 64}, {16000, 1, 32}};
  for (const Case& c : cases) {
    LMp3EncodeSettings settings;
    settings.cbrBitRate = uint16_t(c.kbps);
    bool failed = true;
    LSoundEncoderMP3 encoder(c.rate, uint8_t(c.channels), c.kbps, settings, failed);
    ASSERT_FALSE(failed) << encoder.Problem();
    const int frames = c.rate * 4;
    std::vector<int> tone = Tone(c.rate, c.channels, frames, 440, 262144);
    ASSERT_TRUE(encoder.Encode(tone.data(), frames)) << "all of it in one call";
    ASSERT_TRUE(encoder.Flush());
    EXPECT_FALSE(encoder.Encode(tone.data(), 10)) << "nothing after the end";
    EXPECT_FALSE(encoder.Flush());
    std::vector<LMediaPacket> packets = Drain(encoder);
    ASSERT_GT(packets.size(), 10u);
    for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].pts, int64_t(i) * encoder.SamplesPerFrame());

    LTempFolder folder("mp3-rates");
    std::string path = folder / "tone.mp3";
    WritePackets(path, packets);
    std::string probe = CommandOutput("ffprobe -v error -show_entries stream=sample_rate,bit_rate,channels -of csv=p=0 '" +
                                      path + "'");
    EXPECT_EQ(probe, std::to_string(encoder.OutputSampleRate()) + "," + std::to_string(c.channels) + "," +
                         std::to_string(encoder.BitRateKbps() * 1000) + "\n")
        << c.rate << " Hz at " << c.kbps << " kbit/s";
    std::vector<int16_t> decoded = Decode(path, c.channels);
    double expected = double(frames) * encoder.OutputSampleRate() / c.rate;
    EXPECT_NEAR(double(decoded.size()) / c.channels, expected, 3 * encoder.SamplesPerFrame()) << c.rate;
    ToneFit fit = FitTone(decoded, c.channels, 0, 440, encoder.OutputSampleRate(), 4096, 32767);
    EXPECT_NEAR(fit.levelDb, -6.02, 0.5) << c.rate;
    EXPECT_LT(fit.residualDb - fit.levelDb, -25) << c.rate;
  }
}

// LAME's tag frame: the placeholder once the first packet is pulled, the finished tag of the same
// size after Flush, with the true frame count; a file of it and the packets decodes to exactly the
// input's samples, for constant and variable bit rates. A stream without samples has no frames
// and no tag.
TEST(LSoundEncoderMP3, InfoFrameMakesFilesExact) {
  ComponentHome home;
  LTempFolder folder("mp3-info");
  for (bool constant : {true, false}) {
    SCOPED_TRACE(constant ? "constant" : "variable");
    LMp3EncodeSettings settings;
    settings.constantBitRate = constant;
    settings.cbrBitRate = 128;
    bool failed = true;
    LSoundEncoderMP3 encoder(44100, 2, 128, settings, failed);
    ASSERT_FALSE(failed) << encoder.Problem();
    const int frames = 44100 * 3 + 123;
    std::vector<int> tone = Tone(44100, 2, frames, 440, 262144);
    ASSERT_TRUE(encoder.Encode(tone.data(), frames));
    std::vector<LMediaPacket> packets = Drain(encoder);
    ASSERT_FALSE(packets.empty());
    const std::vector<uint8_t> placeholder = encoder.InfoFrame();
    ASSERT_GT(placeholder.size(), 100u);
    ASSERT_TRUE(encoder.Flush());
    for (LMediaPacket& packet : Drain(encoder)) packets.push_back(std::move(packet));
    const std::vector<uint8_t>& tag = encoder.InfoFrame();
    ASSERT_EQ(tag.size(), placeholder.size());
    EXPECT_EQ(std::string(tag.begin() + 36, tag.begin() + 40), constant ? "Info" : "Xing");
    uint32_t counted = uint32_t(tag[44]) << 24 | tag[45] << 16 | tag[46] << 8 | tag[47];
    EXPECT_EQ(counted, packets.size()) << "the tag counts the sound's frames";

    std::string path = folder / (constant ? "cbr.mp3" : "vbr.mp3");
    WritePackets(path, packets, tag);
    EXPECT_EQ(Decode(path, 2).size(), size_t(frames) * 2) << "the delay and padding are dropped";
  }

  LMp3EncodeSettings settings;
  bool failed = true;
  LSoundEncoderMP3 empty(44100, 2, 128, settings, failed);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(empty.Flush());
  EXPECT_TRUE(Drain(empty).empty()) << "no invented frames of silence";
  EXPECT_TRUE(empty.InfoFrame().empty());
}

TEST(LSoundEncoderMP3, RepeatedBlocksAndRefusals) {
  ComponentHome home;
  LMp3EncodeSettings settings;
  bool failed = false;
  LSoundEncoderMP3 three(44100, 3, 128, settings, failed);
  EXPECT_TRUE(failed) << "three channels are not read as stereo";
  EXPECT_FALSE(three.Encode(nullptr, 0));

  // Two blocks without pulling between them: both come out.
  LSoundEncoderMP3 encoder(44100, 2, 128, settings, failed);
  ASSERT_FALSE(failed);
  std::vector<int> tone = Tone(44100, 2, 44100, 440, 262144);
  ASSERT_TRUE(encoder.Encode(tone.data(), 22050));
  ASSERT_TRUE(encoder.Encode(tone.data() + 44100, 22050));
  ASSERT_TRUE(encoder.Flush());
  std::vector<LMediaPacket> packets = Drain(encoder);
  EXPECT_GE(packets.size() * 1152, 44100u) << "the first block's frames are kept";
  // An encoder that never flushes closes LAME when it goes (checked by the sanitizers).
  LSoundEncoderMP3 abandoned(44100, 1, 64, settings, failed);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(abandoned.Encode(tone.data(), 1000));
}

TEST(LSoundEncoderThreads, PacketsReachTheWriterInOrder) {
  ComponentHome home;
  const int rate = 48000, channels = 2, frames = rate * 3;
  std::vector<int16_t> pcm(size_t(frames) * channels);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(10000 * std::sin(double(i / 2) * 0.05));

  CollectingWriter aacWriter;
  LSoundEncoderThreadFFMPEGAAC aac(aacWriter, rate, channels, 128);
  ASSERT_FALSE(aac.InitFailed());
  LArray<unsigned char> extra;
  aac.GetExtraInfo(extra);
  ASSERT_NE(extra.array, nullptr);
  EXPECT_EQ(extra.array[0], 0x11);
  aac.Start(0);
  for (int done = 0; done < frames; done += 3000)
    ASSERT_TRUE(aac.WriteSound(pcm.data() + size_t(done) * channels, 3000u * channels * 2));
  ASSERT_TRUE(aac.EndOfStream());
  for (int wait = 0; wait < 500 && !aac.IsFinished(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(aac.IsFinished());
  {
    std::lock_guard<std::mutex> hold(aacWriter.lock);
    ASSERT_GE(aacWriter.packets.size(), size_t(frames / 1024 + 1));
    for (size_t i = 0; i < aacWriter.packets.size(); ++i) ASSERT_EQ(aacWriter.packets[i].pts, int64_t(i) * 1024);
  }

  CollectingWriter mp3Writer;
  LSoundEncoderThreadFFMPEGMP3 mp3(mp3Writer, rate, channels, 128, LMp3EncodeSettings());
  ASSERT_FALSE(mp3.InitFailed());
  EXPECT_EQ(mp3.GetInputSamplesNumber(), 1152);
  ASSERT_TRUE(mp3.WriteSound(pcm.data(), pcm.size() * 2));
  ASSERT_TRUE(mp3.EndOfStream());
  EXPECT_TRUE(mp3.IsFinished());
  EXPECT_GE(mp3Writer.packets.size() * 1152, size_t(frames));
}
