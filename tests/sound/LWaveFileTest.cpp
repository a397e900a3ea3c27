// WAVE files: the reader on hand-made headers and on files of sox and ffmpeg, the PCM and G.711
// sinks read back by sox, ffprobe and Python's wave module, resuming, sizes past 4 GiB, the
// preferred-format file and codec names.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "sound/LWaveFormat.h"
#include "tests/sound/WaveTestSupport.h"

namespace {

std::vector<uint8_t> Pcm16Data(size_t frames, int channels) {
  std::vector<uint8_t> data;
  LByteWriter out(data);
  for (size_t i = 0; i < frames * size_t(channels); ++i) out.PutLE16(uint16_t(int16_t(std::sin(i * 0.01) * 20000)));
  return data;
}

std::vector<uint8_t> ExtensibleBody(uint16_t subFormat, uint16_t bits, size_t chunkSize) {
  std::vector<uint8_t> body = FormatBody(0xFFFE, 2, 44100, uint16_t(bits / 8 * 2), bits);
  LByteWriter out(body);
  out.PutLE16(22);
  out.PutLE16(bits);
  out.PutLE32(3);
  out.PutLE32(subFormat);
  const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.PutBytes(tail, 12);
  body.resize(chunkSize);
  return body;
}

// Sine samples at the internal scale, a little under full scale.
std::vector<int32_t> Tone(size_t frames, int channels) {
  std::vector<int32_t> values(frames * size_t(channels));
  for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(std::sin(double(i / size_t(channels)) * 0.05) * 400000);
  return values;
}

void WriteFrames(LSoundSink& sink, const std::vector<int32_t>& values) {
  sink->Write(values.data(), int(values.size() / sink->channels));
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TEST(LWaveFile, ReaderAcceptsAndRefusesHeaders) {
  LTempFolder folder("wave-headers");
  std::vector<uint8_t> pcm = Pcm16Data(100, 2);
  std::vector<uint8_t> otherForm = {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'A', 'V', 'I', ' ', 1, 2, 3, 4};
  std::vector<uint8_t> oddFormat = FormatBody(1, 2, 44100, 4, 16);
  oddFormat.resize(19, 0);  // an odd-sized chunk: its pad byte must be skipped
  struct Case {
    const char* name;
    WaveParts parts;
    uint16_t error;
    int64_t frames;
  } cases[] = {
      {"plain", {FormatBody(1, 2, 44100, 4, 16), pcm}, 0, 100},
      {"after another RIFF form", {FormatBody(1, 2, 44100, 4, 16), pcm, otherForm}, 0, 100},
      {"odd format chunk", {oddFormat, pcm}, 0, 100},
      {"format chunk of 15 bytes", {FormatBody(1, 2, 44100, 4, 16), pcm, {}, 15}, LSoundSourceBase::kBadFormat, 0},
      {"format chunk of 8193 bytes",
       {std::vector<uint8_t>(8193, 1), pcm},
       LSoundSourceBase::kBadFormat,
       0},
      {"extensible PCM", {ExtensibleBody(1, 16, 40), pcm}, 0, 100},
      {"extensible of 39 bytes", {ExtensibleBody(1, 16, 39), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"extensible float", {ExtensibleBody(3, 32, 40), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"24-bit PCM", {FormatBody(1, 2, 44100, 6, 24), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"IEEE float", {FormatBody(3, 2, 44100, 8, 32), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"TrueSpeech", {FormatBody(34, 1, 8000, 32, 1), pcm}, LSoundSourceBase::kUndecodable, 0},
      {"G.726", {FormatBody(69, 1, 8000, 1, 4), pcm}, LSoundSourceBase::kUndecodable, 0},
      {"unknown tag", {FormatBody(0x1234, 2, 44100, 4, 16), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"no channels", {FormatBody(1, 0, 44100, 4, 16), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"256 channels", {FormatBody(1, 256, 44100, 4, 16), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"rate 196001", {FormatBody(1, 2, 196001, 4, 16), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"data longer than the file", {FormatBody(1, 2, 44100, 4, 16), pcm, {}, -1, 100000}, 0, 100},
      {"data size never recorded", {FormatBody(1, 2, 44100, 4, 16), pcm, {}, -1, 0xFFFFFFD9}, 0, 100},
      {"8-bit PCM", {FormatBody(1, 2, 44100, 2, 8), pcm}, 0, 200},
  };
  for (const Case& c : cases) {
    std::string path = folder / "case.wav";
    WriteWholeFile(path, WaveBytes(c.parts));
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    EXPECT_EQ(source->error, c.error) << c.name;
    EXPECT_EQ(source->GetEndSample(), c.frames) << c.name;
    if (c.error == 0 && c.parts.format[14] == 16) {
      std::vector<int32_t> values = ReadToEnd(source);
      EXPECT_EQ(values[1], int16_t(pcm[2] | pcm[3] << 8) * 16) << c.name;
      EXPECT_EQ(values.back(), int16_t(pcm[398] | pcm[399] << 8) * 16) << c.name;
    }
    EXPECT_EQ(LWaveFile::TestPCM(path.c_str()), c.error == 0) << c.name;
  }
  EXPECT_EQ(LWaveFile::OpenSource((folder / "missing.wav").c_str())->error, LSoundSourceBase::kNoFile);
  WriteWholeFile(folder / "short.wav", std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0});
  EXPECT_EQ(LWaveFile::OpenSource((folder / "short.wav").c_str())->error, LSoundSourceBase::kBadFormat);
  WriteWholeFile(folder / "tiny.wav", std::vector<uint8_t>{'R', 'I', 'F', 'F', 2, 0, 0, 0, 'X', 'X', 'X', 'X', 0, 0});
  EXPECT_EQ(LWaveFile::OpenSource((folder / "tiny.wav").c_str())->error, LSoundSourceBase::kBadFormat)
      << "a form too short to skip";
}

// PCM and G.711 files of sox and ffmpeg (16-byte, 18-byte and 40-byte extensible format chunks)
// decode to sox's samples.
TEST(LWaveFile, FilesOfSoxAndFfmpegDecodeAsSoxDoes) {
  LTempFolder folder("wave-peers");
  std::string tone = folder / "tone.wav";
  ASSERT_EQ(RunCommand("sox -V1 -n -r 16000 -c 2 -b 16 " + Quoted(tone) + " synth 0.7 sine 200-3000 sine 500 vol 0.9").status, 0);
  struct Maker {
    const char* name;
    std::string command;
  } makers[] = {
      {"sox_s16.wav", "sox -V1 " + Quoted(tone) + " "},
      {"sox_u8.wav", "sox -V1 " + Quoted(tone) + " -b 8 -e unsigned "},
      {"sox_mono_alaw.wav", "sox -V1 " + Quoted(tone) + " -c 1 -e a-law "},
      {"sox_ulaw.wav", "sox -V1 " + Quoted(tone) + " -e u-law "},
      {"ff_s16.wav", "ffmpeg -v error -y -i " + Quoted(tone) + " -c:a pcm_s16le "},
      {"ff_mono_u8.wav", "ffmpeg -v error -y -i " + Quoted(tone) + " -ac 1 -c:a pcm_u8 "},
      {"ff_alaw.wav", "ffmpeg -v error -y -i " + Quoted(tone) + " -c:a pcm_alaw "},
      {"ff_mulaw.wav", "ffmpeg -v error -y -i " + Quoted(tone) + " -c:a pcm_mulaw "},
      // Extensible format chunks: ffmpeg above 48 kHz, sox beyond two channels.
      {"ff_extensible.wav", "ffmpeg -v error -y -i " + Quoted(tone) + " -ar 96000 -c:a pcm_s16le "},
      {"sox_extensible.wav", "sox -V1 " + Quoted(tone) + " -b 16 -c 3 "},
  };
  for (const Maker& maker : makers) {
    std::string path = folder / maker.name;
    ASSERT_EQ(RunCommand(maker.command + Quoted(path)).status, 0) << maker.command;
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->error, 0) << maker.name;
    std::vector<int32_t> ours = ReadToEnd(source);
    std::vector<int32_t> sox = SoxDecode(path, folder / "sox.raw");
    EXPECT_GE(ours.size(), 11200u) << maker.name;
    EXPECT_TRUE(ours == sox) << maker.name << ": the samples differ from sox's";
    LWaveFormatEx stored;
    ASSERT_TRUE(stored.Load(path));
    if (std::strstr(maker.name, "extensible")) EXPECT_EQ(stored.formatTag, 0xFFFE) << maker.name;
  }
}
