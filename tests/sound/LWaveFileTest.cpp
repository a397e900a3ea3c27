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

#include "foundation/LByteOrder.h"
#include "sound/LSoundBuffer.h"
#include "sound/LWaveFormat.h"
#include "tests/sound/WaveTestSupport.h"
#include "tests/support/LSavedInPlace.h"

namespace {

// Builds interleaved little-endian 16-bit samples. 100 stereo frames make 400 bytes, which is why
// the reader test reads its last value from bytes 398 and 399.
std::vector<uint8_t> Pcm16Data(size_t frames, int channels) {
  std::vector<uint8_t> data;
  LByteWriter out(data);
  // Sample i is sin(i × 0.01) × 20000, truncated to int16, and its bits are stored unsigned.
  for (size_t i = 0; i < frames * size_t(channels); ++i) out.PutLE16(uint16_t(int16_t(std::sin(i * 0.01) * 20000)));
  return data;
}

// Builds a two-channel 44100 Hz chunk with tag 0xFFFE, then appends the extension. The extension
// holds size 22, the valid bits, channel mask 3, and a sub-format whose first 4 bytes are
// `subFormat`, followed by a fixed 12-byte tail.
std::vector<uint8_t> ExtensibleBody(uint16_t subFormat, uint16_t bits, size_t chunkSize) {
  // The block alignment is two channels of bits / 8 bytes, so 16 bits gives 4.
  std::vector<uint8_t> body = FormatBody(0xFFFE, 2, 44100, uint16_t(bits / 8 * 2), bits);
  LByteWriter out(body);
  out.PutLE16(22);
  out.PutLE16(bits);
  out.PutLE32(3);
  out.PutLE32(subFormat);
  const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.PutBytes(tail, 12);
  // A chunkSize of 40 keeps the whole body. The 39-byte case cuts off its last byte, and the
  // reader is expected to refuse that with kUnsupported.
  body.resize(chunkSize);
  return body;
}

// Sine samples at the internal scale, a little under full scale.
std::vector<int32_t> Tone(size_t frames, int channels) {
  std::vector<int32_t> values(frames * size_t(channels));
  // i / channels gives every channel of a frame the same value. The 400000 amplitude stays inside
  // the 20-bit limits of ±524288.
  for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(std::sin(double(i / size_t(channels)) * 0.05) * 400000);
  return values;
}

void WriteFrames(LSoundSink& sink, const std::vector<int32_t>& values) {
  // The frame count is the number of values divided by the sink's channels, so `values` must hold
  // whole frames.
  sink->Write(values.data(), int(values.size() / sink->channels));
}

// Single quotes keep a path with spaces as one shell word.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TEST(LWaveFile, ReaderAcceptsAndRefusesHeaders) {
  LTempFolder folder("wave-headers");
  std::vector<uint8_t> pcm = Pcm16Data(100, 2);
  // A complete RIFF form of type 'AVI '. Its size of 8 covers the type and four bytes, and the
  // reader has to step over it.
  std::vector<uint8_t> otherForm = {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'A', 'V', 'I', ' ', 1, 2, 3, 4};
  std::vector<uint8_t> oddFormat = FormatBody(1, 2, 44100, 4, 16);
  // The standard 16 bytes plus three more make an odd size, so a pad byte follows that the reader
  // must skip.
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
      {"extensible float", {ExtensibleBody(3, 32, 40), pcm}, 0, 50},
      {"24-bit PCM", {FormatBody(1, 2, 44100, 6, 24), pcm}, 0, 66},
      {"IEEE float", {FormatBody(3, 2, 44100, 8, 32), pcm}, 0, 50},
      {"16-bit float", {FormatBody(3, 2, 44100, 4, 16), pcm}, LSoundSourceBase::kUnsupported, 0},
      {"40-bit PCM", {FormatBody(1, 1, 44100, 5, 40), pcm}, LSoundSourceBase::kUnsupported, 0},
      // Bits that the block alignment contradicts (once read as 8-bit sound) are refused.
      {"0 bits per sample", {FormatBody(1, 2, 44100, 4, 0), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"16 bits in blocks of 3", {FormatBody(1, 1, 44100, 3, 16), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"24 bits in blocks of 8", {FormatBody(1, 2, 44100, 8, 24), pcm}, LSoundSourceBase::kBadFormat, 0},
      {"A-law of 16 bits", {FormatBody(6, 1, 8000, 2, 16), pcm}, LSoundSourceBase::kBadFormat, 0},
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
  // The expected frame counts come from the 400 data bytes divided by the block alignment: 4 gives
  // 100, 6 gives 66, 8 gives 50 and 2 gives 200. A data size larger than the file is limited to
  // the 100 frames actually present.
  for (const Case& c : cases) {
    // Every case overwrites the same file.
    std::string path = folder / "case.wav";
    WriteWholeFile(path, WaveBytes(c.parts));
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    EXPECT_EQ(source->error, c.error) << c.name;
    EXPECT_EQ(source->GetEndSample(), c.frames) << c.name;
    // Byte 14 of a format body is bits per sample. For 16-bit files, value 1 comes from bytes 2–3
    // and the last value from bytes 398–399, each scaled by 16 to the internal scale.
    if (c.error == 0 && c.parts.format[14] == 16) {
      std::vector<int32_t> values = ReadToEnd(source);
      EXPECT_EQ(values[1], int16_t(pcm[2] | pcm[3] << 8) * 16) << c.name;
      EXPECT_EQ(values.back(), int16_t(pcm[398] | pcm[399] << 8) * 16) << c.name;
    }
    // TestPCM is expected to be true only for error-free tag-1 files of 16 bits or fewer, plus the
    // extensible PCM case. 24-bit PCM and floats give false.
    bool pcm16OrLess = c.error == 0 && c.parts.format[0] == 1 && c.parts.format[14] <= 16;
    EXPECT_EQ(LWaveFile::TestPCM(path.c_str()), pcm16OrLess || std::string(c.name) == "extensible PCM") << c.name;
  }
  EXPECT_EQ(LWaveFile::OpenSource((folder / "missing.wav").c_str())->error, LSoundSourceBase::kNoFile);
  WriteWholeFile(folder / "short.wav", std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0});
  // A lone 8-byte RIFF header has no form type or chunks.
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
  // 0.7 s at 16000 Hz is 11200 frames, so even the mono conversions hold at least the 11200 values
  // checked below.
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
    // sox's own decode of each file is the reference, and every value must match it exactly.
    std::vector<int32_t> sox = SoxDecode(path, folder / "sox.raw");
    EXPECT_GE(ours.size(), 11200u) << maker.name;
    EXPECT_TRUE(ours == sox) << maker.name << ": the samples differ from sox's";
    LWaveFormatEx stored;
    ASSERT_TRUE(stored.Load(path));
    // Only files whose names say "extensible" are expected to carry tag 0xFFFE. This confirms the
    // tools produced that layout, so the reader's extensible path is exercised.
    if (std::strstr(maker.name, "extensible")) {
      EXPECT_EQ(stored.formatTag, 0xFFFE) << maker.name;
    }
  }
}

TEST(LWaveFile, SinksWriteTheirHeadersAndPeersReadTheLength) {
  LTempFolder folder("wave-sinks");
  struct Case {
    const char* name;
    int tag, bits, channels, rate;
    // The PCM header is 12 (RIFF) + 26 (fmt with 18 bytes) + 8 (data) = 46 bytes. G.711 adds a
    // 12-byte "fact" chunk, making 58.
    size_t headerSize, bytesPerSample;
  } cases[] = {
      {"pcm16.wav", 1, 16, 2, 44100, 46, 2},
      {"pcm8.wav", 1, 7, 1, 22050, 46, 1},  // 1 to 8 bits are written as 8
      {"alaw.wav", 6, 8, 2, 8000, 58, 1},
      {"ulaw.wav", 7, 8, 1, 11025, 58, 1},
  };
  // The frames are written in two calls, 5000 and then 7345, so the sink has to total its writes
  // across calls.
  const size_t frames = 12345;
  for (const Case& c : cases) {
    std::string path = folder / c.name;
    {
      // The last argument is the resume frame, and 0 starts a fresh file, as the resume test
      // shows.
      LSoundSink sink = c.tag == 1 ? LWaveFile::OpenSinkPCM(path.c_str(), c.rate, uint8_t(c.channels), c.bits, 0)
                                   : LWaveFile::OpenSinkG711(path.c_str(), c.rate, uint8_t(c.channels), c.tag, 0);
      ASSERT_EQ(sink->error, 0);
      std::vector<int32_t> tone = Tone(frames, c.channels);
      sink->Write(tone.data(), 5000);
      sink->Write(tone.data() + 5000 * c.channels, int(frames - 5000));
    }
    // These checks run after the sink's scope has closed. For 16-bit stereo the data is 12345 × 2
    // × 2 = 49380 bytes, and the RIFF size is 49380 + 46 − 8 = 49418.
    uint32_t dataBytes = uint32_t(frames * c.bytesPerSample * size_t(c.channels));
    std::vector<uint8_t> expected;
    LByteWriter out(expected);
    out.PutText("RIFF");
    out.PutLE32(uint32_t(dataBytes + c.headerSize - 8));
    out.PutText("WAVE");
    out.PutText("fmt ");
    // The fmt chunk has 18 bytes, ending in the extension size of 0 written below.
    out.PutLE32(18);
    out.PutLE16(uint16_t(c.tag));
    out.PutLE16(uint16_t(c.channels));
    out.PutLE32(uint32_t(c.rate));
    // Bytes per second for 16-bit stereo at 44100 Hz: 44100 × 2 × 2 = 176400.
    out.PutLE32(uint32_t(c.rate * c.channels * int(c.bytesPerSample)));
    out.PutLE16(uint16_t(c.channels * int(c.bytesPerSample)));
    out.PutLE16(uint16_t(c.bytesPerSample * 8));
    out.PutLE16(0);
    // Non-PCM files also record their frame count in a "fact" chunk.
    if (c.tag != 1) {
      out.PutText("fact");
      out.PutLE32(4);
      out.PutLE32(uint32_t(frames));
    }
    out.PutText("data");
    out.PutLE32(dataBytes);
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), c.headerSize + dataBytes) << c.name;
    // Only the header prefix is compared here, because the sample bytes depend on the encoding.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin())) << c.name << ": header bytes";

    // sox, ffprobe and Python's wave module must each read the recorded length, 12345 frames.
    EXPECT_EQ(CommandOutput("sox --i -s " + Quoted(path)), std::to_string(frames) + "\n") << c.name;
    EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=duration_ts,channels -of csv=p=0 " + Quoted(path)),
              std::to_string(c.channels) + "," + std::to_string(frames) + "\n")
        << c.name;
    if (c.tag == 1) {
      EXPECT_EQ(CommandOutput("python3 -c 'import wave,sys; w=wave.open(sys.argv[1]); "
                              "print(w.getnframes(), w.getnchannels(), w.getsampwidth(), w.getframerate())' " +
                              Quoted(path)),
                std::to_string(frames) + " " + std::to_string(c.channels) + " " + std::to_string(c.bytesPerSample) +
                    " " + std::to_string(c.rate) + "\n")
          << c.name;
    }
    // Our own reader gives back what was written, as its format keeps it.
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->error, 0);
    std::vector<int32_t> back = ReadToEnd(source);
    ASSERT_EQ(back.size(), frames * size_t(c.channels));
    std::vector<int32_t> tone = Tone(frames, c.channels);
    // Every 97th value is checked. The tolerance is 16 for 16-bit files, one 16-bit step at the
    // internal scale, and 12000 for 8-bit and G.711.
    for (size_t i = 0; i < back.size(); i += 97)
      EXPECT_NEAR(back[i], tone[i], c.bytesPerSample == 2 ? 16 : 12000) << c.name << " value " << i;
  }
  // Bits of 0 and 33 are refused, as is tag 1 for a G.711 sink and a missing folder. Names "ALAW"
  // and "pcm8" open, while "GSM" fails here.
  for (int bits : {0, 33})
    EXPECT_EQ(LWaveFile::OpenSinkPCM((folder / "x.wav").c_str(), 8000, 1, bits, 0)->error, LSoundSinkBase::kFailed);
  EXPECT_EQ(LWaveFile::OpenSinkG711((folder / "x.wav").c_str(), 8000, 1, 1, 0)->error, LSoundSinkBase::kFailed);
  EXPECT_EQ(LWaveFile::OpenSink((folder / "x.wav").c_str(), LWaveFileFormat(8000, 1, "ALAW"))->error, 0);
  EXPECT_EQ(LWaveFile::OpenSink((folder / "x.wav").c_str(), LWaveFileFormat(8000, 1, "pcm8"))->error, 0);
  // GSM 6.10 is written by the codec library's sink once it is registered (tests/codecs).
  EXPECT_EQ(LWaveFile::OpenSink((folder / "x.wav").c_str(), LWaveFileFormat(8000, 1, "GSM"))->error,
            LSoundSinkBase::kFailed);
  EXPECT_EQ(LWaveFile::OpenSinkPCM((folder / "no-such-folder/x.wav").c_str(), 8000, 1, 16, 0)->error,
            LSoundSinkBase::kFailed);
}

// A file whose writer never finished (a crash) has provisional sizes and reads to its end.
TEST(LWaveFile, UnfinishedFilesReadToTheirEnd) {
  // The sink stays open while the file is copied, so the copy holds the header as it stands before
  // the sink is closed.
  LTempFolder folder("wave-unfinished");
  for (int tag : {1, 6, 7}) {
    std::string path = folder / "open.wav";
    std::string copy = folder / "crashed.wav";
    LSoundSink sink = tag == 1 ? LWaveFile::OpenSinkPCM(path.c_str(), 8000, 2, 16, 0)
                               : LWaveFile::OpenSinkG711(path.c_str(), 8000, 2, tag, 0);
    std::vector<int32_t> tone = Tone(3000, 2);
    WriteFrames(sink, tone);
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    LSoundSource source = LWaveFile::OpenSource(copy.c_str());
    EXPECT_EQ(source->GetEndSample(), 3000) << "tag " << tag;
    // Reading 3000 stereo frames as 16-bit raw gives 3000 × 2 × 2 = 12000 bytes.
    EXPECT_EQ(CommandOutput("sox -V1 " + Quoted(copy) + " -t raw -e signed -b 16 - | wc -c"), std::to_string(3000 * 2 * 2) + "\n")
        << "tag " << tag << ": sox reads every frame";
  }
}

TEST(LWaveFile, SinksResumeAfterTheFramesPresent) {
  LTempFolder folder("wave-resume");
  const int rate = 8000;
  // Ten seconds at 8000 Hz is 80000 frames. The second block is one second of the constant 40000.
  std::vector<int32_t> first = Tone(size_t(10 * rate), 2);
  std::vector<int32_t> second(size_t(rate) * 2, 40000);
  for (int tag : {1, 6}) {
    std::string path = folder / "resume.wav";
    auto open = [&](int64_t resume) {
      return tag == 1 ? LWaveFile::OpenSinkPCM(path.c_str(), rate, 2, 16, resume)
                      : LWaveFile::OpenSinkG711(path.c_str(), rate, 2, tag, resume);
    };
    {
      LSoundSink sink = open(0);
      WriteFrames(sink, first);
    }
    std::vector<int32_t> before;
    {
      LSoundSource source = LWaveFile::OpenSource(path.c_str());
      before = ReadToEnd(source);
    }
    {
      // Resuming at frame 40000 keeps five seconds. Appending 8000 frames brings the file to 48000
      // frames, six seconds.
      LSoundSink sink = open(5 * rate);
      EXPECT_EQ(sink->framesWritten, 5 * rate) << "tag " << tag;
      WriteFrames(sink, second);
    }
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->GetEndSample(), 6 * rate) << "tag " << tag << ": five seconds kept, one appended";
    std::vector<int32_t> after = ReadToEnd(source);
    // The first 80000 values are 40000 stereo frames, exactly the five seconds that were kept.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 10 * rate, before.begin())) << "tag " << tag;
    // PCM gives 40000 back exactly, while A-law only comes within 1000.
    EXPECT_NEAR(after.back(), 40000, tag == 1 ? 0 : 1000) << "tag " << tag << ": the appended second";

    // A frame cut in half at the end of the file is not counted, however far the resume asks.
    ::truncate(path.c_str(), off_t(std::filesystem::file_size(path) - 1));
    {
      // The byte cut off leaves a partial last frame. A resume at frame 800000 is limited to the
      // 47999 whole frames present.
      LSoundSink sink = open(100 * rate);
      EXPECT_EQ(sink->framesWritten, 6 * rate - 1) << "tag " << tag;
    }
    EXPECT_EQ(LWaveFile::OpenSource(path.c_str())->GetEndSample(), 6 * rate - 1) << "tag " << tag;
  }
}

// Past 4 GiB the header's sizes cannot hold the data: the provisional sizes stay and readers read
// to the end of the file; positions there are 64-bit.
TEST(LWaveFile, SizesPast4GiB) {
  LTempFolder folder("wave-4g");
  std::string path = folder / "big.wav";
  {
    LSoundSink sink = LWaveFile::OpenSinkPCM(path.c_str(), 48000, 2, 16, 0);
    std::vector<int32_t> tone = Tone(100, 2);
    WriteFrames(sink, tone);
    // 2^30 frames of 4 bytes each is exactly 4 GiB of data. The count is set directly so that
    // nothing large is written.
    sink->framesWritten = (int64_t(1) << 32) / 4;  // as if 4 GiB had been written
  }
  std::vector<uint8_t> header = ReadWholeFile(path);
  // Both sizes point to the same end of file. The data size at offset 42 is 0xFFFFFFFF + 8 − 46 =
  // 0xFFFFFFD9, which is the "never recorded" size in the reader test.
  EXPECT_EQ(LGetLE32(&header[4]), 0xFFFFFFFFu);
  EXPECT_EQ(LGetLE32(&header[42]), 0xFFFFFFD9u);

  // A sparse file of 4.5 GiB: its last frames are found.
  int64_t size = (int64_t(9) << 29) + 46;
  // 9 × 2^29 is 4.5 GiB of data after the 46-byte header. Truncating extends the file without
  // writing the data.
  ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
  int descriptor = ::open(path.c_str(), O_WRONLY);
  int16_t last[2] = {1234, -4321};
  ASSERT_EQ(::pwrite(descriptor, last, 4, off_t(size - 4)), 4);
  ::close(descriptor);
  LSoundSource source = LWaveFile::OpenSource(path.c_str());
  // (size − 46) / 4 is 9 × 2^27 = 1207959552 frames. Seeking near the end needs byte offsets
  // beyond 32 bits.
  ASSERT_EQ(source->GetEndSample(), (size - 46) / 4);
  source->Seek(source->GetEndSample() - 1);
  int32_t frame[2];
  source->Read(frame, 1);
  // The last frame's 16-bit values come back scaled by 16.
  EXPECT_EQ(frame[0], 1234 * 16);
  EXPECT_EQ(frame[1], -4321 * 16);
}

TEST(LWaveFileFormat, NamesRecordFileAndCodecNames) {
  struct Case {
    const char* name;
    uint16_t tag, bits, blockAlign;
    uint32_t bytesPerSecond;
  } cases[] = {
      {"PCM8", 1, 8, 2, 88200}, {"alaw", 6, 8, 2, 88200},   {"ULaw", 7, 8, 2, 88200},
      {"MULAW", 7, 8, 2, 88200}, {"pcm16", 1, 16, 4, 176400}, {"", 1, 16, 4, 176400},
  };
  // Names are matched without regard to case, and the empty name gives 16-bit PCM. Stereo 8-bit at
  // 44100 Hz has a block of 2 and 88200 bytes per second.
  for (const Case& c : cases) {
    LWaveFileFormat format(44100, 2, c.name);
    EXPECT_EQ(format.formatTag, c.tag) << c.name;
    EXPECT_EQ(format.bitsPerSample, c.bits) << c.name;
    EXPECT_EQ(format.blockAlign, c.blockAlign) << c.name;
    EXPECT_EQ(format.avgBytesPerSec, c.bytesPerSecond) << c.name;
  }

  LTempFolder folder("wave-format");
  std::string path = folder / "WavCodec.wff";
  LWaveFileFormat saved(8000, 1, "ULAW");
  ASSERT_TRUE(saved.SaveToWavCodecFile(path));
  std::vector<uint8_t> record = ReadWholeFile(path);
  // The record is 1028 bytes. Its first 18 bytes are compared with the expected bytes, and all
  // remaining 1010 bytes must be zero.
  ASSERT_EQ(record.size(), 1028u);
  const uint8_t used[18] = {7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0};
  EXPECT_TRUE(std::equal(used, used + 18, record.begin())) << "the documented layout";
  EXPECT_TRUE(std::all_of(record.begin() + 18, record.end(), [](uint8_t b) { return b == 0; }));
  LWaveFileFormat loaded;
  ASSERT_TRUE(loaded.LoadFromWavCodecFile(path));
  EXPECT_EQ(loaded.formatTag, 7);
  EXPECT_EQ(loaded.sampleRate, 8000u);
  EXPECT_EQ(loaded.channels, 1);
  // Loading fills the tag, rate and channels, and Name maps tag 7 back to "ULAW".
  EXPECT_EQ(loaded.Name(), "ULAW");

  // Saving replaces the file whole: a reader holding the old one keeps reading it intact.
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(LWaveFileFormat(48000, 2, "PCM8").SaveToWavCodecFile(path));
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A different inode means a new file now stands at the path. The earlier file was replaced
  // rather than overwritten.
  EXPECT_NE(before.st_ino, after.st_ino);

  // Saved through a link to a private file: the link and the mode stay.
  LTempFolder linked("wave-format-linked");
  ExpectSavedInPlace(linked, "WavCodec.wff", [&](const std::string& at) { return saved.SaveToWavCodecFile(at); });

  // Refused: other extensions, missing files, a record cut short, invalid values.
  LWaveFileFormat untouched(22050, 2, "ALAW");
  WriteWholeFile(folder / "codec.txt", record);
  // Loads are refused for the .txt extension, a missing file, 17 bytes (fewer than the 18 used)
  // and a zero rate.
  EXPECT_FALSE(untouched.LoadFromWavCodecFile(folder / "codec.txt"));
  EXPECT_FALSE(untouched.LoadFromWavCodecFile(folder / "missing.wff"));
  WriteWholeFile(folder / "short.wff", std::vector<uint8_t>(record.begin(), record.begin() + 17));
  EXPECT_FALSE(untouched.LoadFromWavCodecFile(folder / "short.wff"));
  std::vector<uint8_t> noRate = record;
  std::fill(noRate.begin() + 4, noRate.begin() + 8, 0);
  WriteWholeFile(folder / "norate.wff", noRate);
  EXPECT_FALSE(untouched.LoadFromWavCodecFile(folder / "norate.wff"));
  // The refused loads left the object's earlier ALAW tag and 22050 Hz rate unchanged.
  EXPECT_EQ(untouched.formatTag, 6);
  EXPECT_EQ(untouched.sampleRate, 22050u);

  std::string codecPath;
  ::setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
  ASSERT_TRUE(LWaveFileFormat::GetWavCodecFilePath(codecPath));
  EXPECT_EQ(codecPath, folder / "videohelper/WavCodec.wff");
  ::unsetenv("XDG_DATA_HOME");

  // Codec names of files and tags.
  std::string name;
  WriteWholeFile(folder / "ima.wav", WaveBytes({FormatBody(17, 1, 8000, 256, 4), std::vector<uint8_t>(256)}));
  LGetWaveFileCodecName(name, folder / "ima.wav");
  EXPECT_EQ(name, "Intel DVI/IMA ADPCM");
  LGetWaveFileCodecName(name, folder / "missing.wav");
  // A missing file and a tag not in the list both give the same fallback name.
  EXPECT_EQ(name, "Microsoft Unknown Wave Format");
  WriteWholeFile(folder / "odd.wav", WaveBytes({FormatBody(0x0F00, 1, 8000, 1, 8), std::vector<uint8_t>(4)}));
  LGetWaveFileCodecName(name, folder / "odd.wav");
  EXPECT_EQ(name, "Microsoft Unknown Wave Format") << "a tag not in the list";
  EXPECT_STREQ(LWaveCodecName(1), "Microsoft PCM Format");
  EXPECT_STREQ(LWaveCodecName(0x55), "MPEG Layer 3");
  EXPECT_STREQ(LWaveCodecName(0xFFFF), "In Development / Unregistered");
}

namespace {

// sox's 16-bit rendering of a file (no dither), as 16-bit values.
std::vector<int32_t> Sox16(const std::string& path, const std::string& rawPath) {
  // -D turns off dither, and -L writes little-endian 16-bit raw samples.
  RunCommand("sox -V1 -D '" + path + "' -t raw -e signed -b 16 -L '" + rawPath + "'");
  std::vector<uint8_t> bytes = ReadWholeFile(rawPath);
  std::vector<int32_t> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return values;
}

}  // namespace

// PCM of 24 and 32 bits and floats of 32 and 64 bits, plain and extensible, made by sox: at 16
// bits they give sox's `-D -b 16` (exactly from their fine samples, within one step through the
// internal 20 bits); written back in their own encoding they are exact.
TEST(LWaveFile, WideSamplesAgainstSox) {
  LTempFolder folder("wave-wide");
  std::string tone = folder / "tone.wav";
  // A tone with noise a little under full scale: every bit of the wide formats is used.
  ASSERT_EQ(RunCommand("sox -V1 -n -r 44100 -c 2 -b 32 -e floating-point '" + tone +
                       "' synth 0.5 sine 997 whitenoise vol 0.45")
                .status,
            0);
  struct Case {
    const char* name;
    std::string options;  // sox's output options
    // f64 has the value -1, so its loop stops after the comparison with sox and writes nothing
    // back.
    int ownBits;          // what our sink writes back: PCM bits, or 0 for 32-bit float
  } cases[] = {
      {"s24 extensible", "-b 24 -e signed", 24},
      {"s24 plain", "-t wavpcm -b 24 -e signed", 24},
      {"s32 extensible", "-b 32 -e signed", 32},
      {"f32", "-t wavpcm -b 32 -e floating-point", 0},
      {"f64", "-b 64 -e floating-point", -1},
  };
  for (const Case& c : cases) {
    std::string path = folder / "wide.wav";
    ASSERT_EQ(RunCommand("sox -V1 '" + tone + "' " + c.options + " '" + path + "'").status, 0) << c.name;
    std::vector<int32_t> sox = Sox16(path, folder / "sox.raw");
    ASSERT_EQ(sox.size(), 44100u);
    LSoundSource source = LWaveFile::OpenSource(path.c_str());
    ASSERT_EQ(source->error, 0) << c.name;
    std::vector<double> fine(sox.size());
    // The whole file is read once as fine samples, then read again from frame 0 at the internal
    // scale.
    source->ReadFine(fine.data(), int(fine.size() / 2));
    source->Seek(0);
    std::vector<int32_t> internal = ReadToEnd(source);
    size_t exact = 0;
    for (size_t i = 0; i < sox.size(); ++i) {
      ASSERT_EQ(LSF16::SetFine(fine[i]), sox[i]) << c.name << " value " << i;
      int32_t clipped = internal[i];
      // Internal values are held to the 20-bit limits before the 16-bit conversion, which must
      // come within one step of sox and match it exactly for over 90% of values.
      LSoundPeakLimit(&clipped, 1);
      ASSERT_NEAR(LSF16::Set(clipped), sox[i], 1) << c.name << " value " << i;
      exact += LSF16::Set(clipped) == sox[i];
    }
    EXPECT_GT(exact, sox.size() * 9 / 10) << c.name;
    if (c.ownBits < 0) continue;
    std::string back = folder / "back.wav";
    {
      // ownBits of 0 opens a 32-bit float sink. The PCM sinks get the file's own bit depth.
      LSoundSink sink = c.ownBits ? LWaveFile::OpenSinkPCM(back.c_str(), 44100, 2, c.ownBits, 0)
                                  : LWaveFile::OpenSinkFloat(back.c_str(), 44100, 2, 0);
      sink->WriteFine(fine.data(), int(fine.size() / 2));
    }
    // sox renders both files as raw in their own encoding, so byte equality means the same samples
    // in the same format.
    RunCommand("sox -V1 '" + path + "' -t raw '" + std::string(folder / "a.raw") + "' && sox -V1 '" + back +
               "' -t raw '" + std::string(folder / "b.raw") + "'");
    std::vector<uint8_t> theirs = ReadWholeFile(folder / "a.raw"), ours = ReadWholeFile(folder / "b.raw");
    ASSERT_GT(theirs.size(), 44100u * 2);
    EXPECT_TRUE(theirs == ours) << c.name << ": written back in its own encoding";
  }

  // An extensible 24-bit container with 20 valid bits: the 4 bits below them read as zeros.
  std::vector<uint8_t> format = ExtensibleBody(1, 24, 40);
  // Offset 18 of the extensible body is the valid-bits field that follows the extension size. It
  // is set to 20 here.
  LPutLE16(&format[18], 20);
  // Two 24-bit samples, 0x12340F and 0xFFFFFF. With the 4 low bits zeroed they become 0x123400 and
  // −16, each divided by 2^23.
  std::vector<uint8_t> data = {0x0F, 0x34, 0x12, 0xFF, 0xFF, 0xFF};
  WriteWholeFile(folder / "valid.wav", WaveBytes({format, data}));
  LSoundSource valid = LWaveFile::OpenSource((folder / "valid.wav").c_str());
  double values[2];
  valid->ReadFine(values, 1);
  EXPECT_EQ(values[0], 0x123400 / 8388608.0);
  EXPECT_EQ(values[1], -16 / 8388608.0);
}

// RF64 and BW64: sizes from the "ds64" chunk, so a chunk after the data is not read as sound; our
// RF64 sink's header, finished (past 4 GiB too) and unfinished.
TEST(LWaveFile, SixtyFourBitFiles) {
  LTempFolder folder("wave-rf64");
  std::string tone = folder / "tone.wav", rf64 = folder / "rf64.wav";
  // One second at 8000 Hz gives 8000 stereo frames, the end that every variant below must report.
  ASSERT_EQ(RunCommand("sox -V1 -n -r 8000 -c 2 -b 16 '" + tone + "' synth 1 sine 440 vol 0.5 && "
                       "ffmpeg -v error -y -i '" + tone + "' -rf64 always '" + rf64 + "'")
                .status,
            0);
  std::vector<int32_t> expected = SoxDecode(tone, folder / "sox.raw");
  std::vector<uint8_t> bytes = ReadWholeFile(rf64);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RF64");
  // A LIST chunk is appended after the data. Since the ds64 sizes bound the data, these bytes must
  // not be read as sound.
  std::vector<uint8_t> withList = bytes;
  LByteWriter after(withList);
  after.PutText("LIST");
  after.PutLE32(12);
  after.PutText("INFOISFT");
  after.PutLE32(0x41414141);
  std::vector<uint8_t> bw64 = withList;
  std::memcpy(bw64.data(), "BW64", 4);
  for (const auto& [name, file] : {std::pair{"ffmpeg's", bytes}, std::pair{"with a chunk after the data", withList},
                                   std::pair{"BW64", bw64}}) {
    WriteWholeFile(folder / "case.wav", file);
    LSoundSource source = LWaveFile::OpenSource((folder / "case.wav").c_str());
    ASSERT_EQ(source->error, 0) << name;
    EXPECT_EQ(source->GetEndSample(), 8000) << name;
    EXPECT_TRUE(ReadToEnd(source) == expected) << name;
  }
  std::vector<uint8_t> noDs64 = bytes;
  // Bytes 12–15 hold the first chunk id. Replacing it removes the ds64 chunk, and the file must be
  // refused.
  std::memcpy(&noDs64[12], "JUNK", 4);
  WriteWholeFile(folder / "case.wav", noDs64);
  EXPECT_EQ(LWaveFile::OpenSource((folder / "case.wav").c_str())->error, LSoundSourceBase::kBadFormat)
      << "RF64 without its ds64 chunk";

  // Ours: the ds64 sizes when finished; while unfinished, sizes that read to the end of the file.
  std::string ours = folder / "ours.wav";
  {
    // The final `true` selects the RF64 header.
    LSoundSink sink = LWaveFile::OpenSinkPCM(ours.c_str(), 8000, 2, 16, 0, true);
    std::vector<int32_t> tone16(expected.begin(), expected.end());
    sink->Write(tone16.data(), 4000);
    // The copy is taken after 4000 frames (8000 values), while the sink is still open. The second
    // write adds the next 4000 frames.
    std::filesystem::copy_file(ours, folder / "unfinished.wav");
    sink->Write(tone16.data() + 8000, 4000);
  }
  for (const char* name : {"ours.wav", "unfinished.wav"}) {
    LSoundSource source = LWaveFile::OpenSource((folder / name).c_str());
    std::vector<int32_t> back = ReadToEnd(source);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin())) << name;
    // The finished file holds 8000 frames (16000 values), the unfinished copy 4000 frames. Each
    // must be a prefix of sox's samples.
    EXPECT_EQ(back.size(), name == std::string("ours.wav") ? 16000u : 8000u) << name;
  }
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + ours + "'"), "8000\n");
  EXPECT_EQ(CommandOutput("sox --i -s '" + ours + "'"), "8000\n");

  // Past 4 GiB: the 64-bit sizes hold what a plain header cannot.
  std::string big = folder / "big.wav";
  // 2^30 + 100 frames of 4 bytes each is 4294967696 bytes, more than 32 bits can hold.
  int64_t frames = (int64_t(1) << 32) / 4 + 100;
  {
    LSoundSink sink = LWaveFile::OpenSinkPCM(big.c_str(), 48000, 2, 16, 0, true);
    std::vector<int32_t> values = Tone(100, 2);
    WriteFrames(sink, values);
    sink->framesWritten = frames;  // as if that much had been written
  }
  std::vector<uint8_t> header = ReadWholeFile(big);
  // The file is extended to header plus data, so readers can reach every recorded frame.
  ASSERT_EQ(::truncate(big.c_str(), off_t(header.size() + frames * 4)), 0);
  // Offset 28 holds the 64-bit data size, which follows the 64-bit RIFF size at offset 20.
  EXPECT_EQ(LGetLE64(&header[28]), uint64_t(frames) * 4) << "the ds64 data size";
  EXPECT_EQ(LWaveFile::OpenSource(big.c_str())->GetEndSample(), frames);
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + big + "'"),
            std::to_string(frames) + "\n");
}
