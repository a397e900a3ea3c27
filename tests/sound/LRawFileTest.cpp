// Raw sample files and VOX ADPCM files as sources and sinks; failing sound files close what they open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "sound/LRawFile.h"
#include "sound/LSoundFiles.h"
#include "sound/LSoundBuffer.h"
#include "sound/LVox.h"
#include "sound/LWaveFile.h"
#include "tests/support/LTestFolders.h"

namespace {

// Prefilled with 12345 so that any value the source fails to write stands out instead of passing
// for silence; the vector holds frames × channels interleaved values.
std::vector<int32_t> ReadFrames(LSoundSource& source, int frames) {
  std::vector<int32_t> out(size_t(frames) * source->channels, 12345);
  source->Read(out.data(), frames);
  return out;
}

}  // namespace

TEST(LRawFile, SourcesReadDataThenSilenceAtBothEnds) {
  LTempFolder folder("raw-source");
  std::vector<uint8_t> bytes(1000);
  // Bytes i × 7 (mod 256) give each frame its own pattern; 1000 bytes of 16-bit stereo at 4 bytes
  // a frame make 250 frames.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  WriteWholeFile(folder / "stereo.raw", bytes);
  LSoundSource source = LRawFile::OpenSource((folder / "stereo.raw").c_str(), {44100, 2, LRawFile::kS16LE});
  ASSERT_EQ(source->error, 0);
  EXPECT_EQ(source->GetEndSample(), 250);
  // Reading 300 of 250 frames: values 0 to 499 come from the file, 500 to 599 must be silence, and
  // the position still moves on by the full 300.
  std::vector<int32_t> frames = ReadFrames(source, 300);
  EXPECT_EQ(source->GetPositionSample(), 300);
  EXPECT_EQ(frames[0], LSF16::Get(int16_t(bytes[0] | bytes[1] << 8)));
  // Value 499 is the right channel of frame 249, the little-endian pair at bytes 998 and 999.
  EXPECT_EQ(frames[499], LSF16::Get(int16_t(bytes[998] | bytes[999] << 8)));
  for (size_t i = 500; i < 600; ++i) ASSERT_EQ(frames[i], 0) << "past the end: silence";

  int32_t untouched[2] = {7, 7};
  // Zero and negative counts must neither touch the buffer nor move the position.
  source->Read(untouched, 0);
  source->Read(untouched, -3);
  EXPECT_EQ(untouched[0], 7) << "fewer than one frame reads nothing";
  EXPECT_EQ(source->GetPositionSample(), 300);

  // Four frames before the start read as 8 silent values, so the file's first frame lands at value
  // 8.
  source->Seek(-4);
  frames = ReadFrames(source, 10);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(frames[i], 0);
  EXPECT_EQ(frames[8], LSF16::Get(int16_t(bytes[0] | bytes[1] << 8))) << "then the first frames";
  // Far past the 250-frame end, reads give silence yet the position keeps counting: 1000 + 2 =
  // 1002.
  source->Seek(1000);
  frames = ReadFrames(source, 2);
  EXPECT_EQ(frames, std::vector<int32_t>(4, 0));
  EXPECT_EQ(source->GetPositionSample(), 1002);

  // Format code 9 is none of the known formats, so the source is closed and the sink failed; a
  // missing file reads as silence rather than leaving the buffer's 12345s.
  LSoundSource unknown = LRawFile::OpenSource((folder / "stereo.raw").c_str(), {44100, 2, 9});
  EXPECT_EQ(unknown->error, LSoundSourceBase::kClosed);
  LSoundSink unknownSink = LRawFile::OpenSink((folder / "x.raw").c_str(), {44100, 2, 9});
  EXPECT_EQ(unknownSink->error, LSoundSinkBase::kFailed);
  LSoundSource missing = LRawFile::OpenSource((folder / "missing.raw").c_str(), {44100, 1, LRawFile::kU8});
  EXPECT_EQ(missing->error, LSoundSourceBase::kNoFile);
  EXPECT_EQ(ReadFrames(missing, 3), std::vector<int32_t>(3, 0));
}

// 5 GiB of sparse 16-bit mono: lengths and positions past 2^31 frames and 4 GiB of bytes.
TEST(LRawFile, PositionsAndLengthsAre64Bit) {
  LTempFolder folder("raw-big");
  std::string path = folder / "big.raw";
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(descriptor, 0);
  int64_t size = int64_t(5) << 30;
  int16_t marker = 1234;
  // Writing only the last two bytes makes a sparse file; 5 GiB / 2 bytes is 2684354560 frames,
  // above 2^31 = 2147483648.
  ASSERT_EQ(pwrite(descriptor, &marker, 2, size - 2), 2);
  close(descriptor);
  LSoundSource source = LRawFile::OpenSource(path.c_str(), {8000, 1, LRawFile::kS16LE});
  EXPECT_EQ(source->GetEndSample(), size / 2);
  source->Seek(size / 2 - 1);
  std::vector<int32_t> frames = ReadFrames(source, 2);
  // The last frame is the marker times 16, as LSF16 scales it; the frame after it is silence and
  // the position ends at 2684354561.
  EXPECT_EQ(frames[0], 1234 * 16) << "the last frame, past 4 GiB";
  EXPECT_EQ(frames[1], 0);
  EXPECT_EQ(source->GetPositionSample(), size / 2 + 1);
}

TEST(LRawFile, SinksClipResumeSeekBackAndReportFailures) {
  LTempFolder folder("raw-sink");
  std::string path = folder / "out.raw";
  {
    LSoundSink sink = LRawFile::OpenSink(path.c_str(), {8000, 1, LRawFile::kS16LE});
    // A square wave at 1.28 times full scale, as a resampler makes: clipped, not wrapped.
    std::vector<int32_t> loud(100);
    // Samples 0 to 9 are -671088 and 10 to 19 are 671068, alternating every ten; both lie beyond
    // the 16-bit scale of ±524288, so they must clip to -32768 and 32767.
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 10) % 2 ? 671068 : -671088;
    sink->Write(loud.data(), 100);
    EXPECT_EQ(sink->framesWritten, 100);
    // A seek past the frames written leaves the count at 100; a seek back to 40 truncates the file
    // to 40 frames × 2 bytes = 80, and the 10 frames written after it bring the count to 50 and
    // the file to 100 bytes.
    sink->Seek(120);
    EXPECT_EQ(sink->framesWritten, 100) << "seeking forward does nothing";
    sink->Seek(40);
    EXPECT_EQ(ReadWholeFile(path).size(), 80u) << "seeking back cuts the file";
    sink->Write(loud.data(), 10);
    sink->Write(loud.data(), 0);
    sink->Write(loud.data(), -5);
    EXPECT_EQ(sink->framesWritten, 50) << "fewer than one frame writes nothing";
  }
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 100u) << "exactly the frames written";
  // Frames 0 and 10 come from loud[0] and loud[10] of the first write, kept by the truncation at
  // frame 40.
  EXPECT_EQ(int16_t(bytes[0] | bytes[1] << 8), -32768);
  EXPECT_EQ(int16_t(bytes[20] | bytes[21] << 8), 32767);

  // Resuming keeps the frames there (whole ones only) and writes on after them.
  std::vector<uint8_t> odd(bytes.begin(), bytes.end());
  // The 101st byte is half a 16-bit frame; resuming with 1000 frames asked must count only the 50
  // whole ones, and the next frame overwrites that odd byte, leaving 102 bytes.
  odd.push_back(0x55);  // half a frame
  WriteWholeFile(path, odd);
  {
    LRawFileDataSoundSink<LSF16> sink(path.c_str(), 8000, 1, 1000, WriteHeaderRAW);
    EXPECT_EQ(sink.framesWritten, 50) << "50 whole frames, not the 1000 asked for";
    int32_t one = 16;
    sink.Write(&one, 1);
  }
  bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 102u);
  // LSF16 stores 16 as 1, so the new frame's low byte is 1.
  EXPECT_EQ(bytes[100], 1);

  // Writes to /dev/full fail for lack of space: the sink turns failed, and neither that block nor
  // a later write counts as written.
  LSoundSink full = LRawFile::OpenSink("/dev/full", {8000, 2, LRawFile::kS16LE});
  std::vector<int32_t> block(2 * 20000, 1000);
  full->Write(block.data(), 20000);
  EXPECT_EQ(full->error, LSoundSinkBase::kFailed);
  EXPECT_EQ(full->framesWritten, 0) << "nothing reached the file";
  full->Write(block.data(), 1);
  EXPECT_EQ(full->framesWritten, 0);
}

TEST(LVox, CodecWorkedValues) {
  LVox::State decoder;
  // Worked values from fresh states: code 0 decodes to 256 and leaves stepIndex at -1, code 8
  // decodes to -256, and encoding 1000 gives code 1 with the predictor at 768.
  EXPECT_EQ(decoder.Decode(0), 256);
  EXPECT_EQ(decoder.stepIndex, -1);
  LVox::State negative;
  EXPECT_EQ(negative.Decode(8), -256);
  LVox::State encoder;
  EXPECT_EQ(encoder.Encode(1000), 1);
  EXPECT_EQ(encoder.predictor, 768);
}

TEST(LVox, FilesRoundTripSeekAndHoldTheOddSample) {
  LTempFolder folder("vox");
  std::string path = folder / "sweep.vox";
  // A sweep at -12 dBFS from 100 Hz to 1 kHz, 8 kHz, two seconds (to 3 kHz the codec gives 17.7 dB).
  std::vector<int32_t> sweep(16000);
  for (size_t i = 0; i < sweep.size(); ++i) {
    double t = double(i) / 8000, frequency = 100 + 450 * t;  // 100 Hz to 1 kHz
    // A quarter of full scale 524272 is the -12 dBFS amplitude, 131068.
    sweep[i] = int32_t(std::lround(0.25 * 524272 * std::sin(2 * M_PI * frequency * t)));
  }
  {
    LSoundSink sink = LRawFile::OpenSink(path.c_str(), {8000, 1, LRawFile::kVOX});
    // VOX packs two codes a byte: 3 samples give one byte with the third code held, and the fourth
    // sample completes the second byte.
    sink->Write(sweep.data(), 3);
    EXPECT_EQ(ReadWholeFile(path).size(), 1u);
    sink->Write(sweep.data() + 3, 1);
    EXPECT_EQ(ReadWholeFile(path).size(), 2u) << "the held code goes out with the next write";
    // Samples 4 to 15998, 15995 of them, bring the total to 15999; the odd last code stays held
    // and is not written, so 15998 frames in 7999 bytes.
    sink->Write(sweep.data() + 4, int(sweep.size()) - 5);  // ends on an odd sample: its code is not written
    EXPECT_EQ(sink->framesWritten, int64_t(sweep.size()) - 2);
  }
  EXPECT_EQ(ReadWholeFile(path).size(), sweep.size() / 2 - 1);

  LSoundSource source = LRawFile::OpenSource(path.c_str(), {8000, 1, LRawFile::kVOX});
  EXPECT_EQ(source->GetEndSample(), int64_t(sweep.size()) - 2);
  std::vector<int32_t> decoded = ReadFrames(source, int(sweep.size()));
  double signal = 0, noise = 0;
  // Signal to noise over the 15998 decoded samples against the input sweep.
  for (size_t i = 0; i + 2 < sweep.size(); ++i) {
    signal += double(sweep[i]) * sweep[i];
    noise += double(decoded[i] - sweep[i]) * (decoded[i] - sweep[i]);
  }
  EXPECT_GE(10 * std::log10(signal / noise), 20.0) << "signal to noise in dB";
  EXPECT_EQ(decoded[sweep.size() - 1], 0) << "past the end: silence";

  // An odd and an even frame start the decoder on either code of a byte; 12001 is deep in the
  // file.
  for (int64_t frame : {int64_t(7), int64_t(8), int64_t(12001)}) {
    source->Seek(frame);
    std::vector<int32_t> after = ReadFrames(source, 100);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), decoded.begin() + frame)) << "seek to " << frame;
  }
  // 32 frames before the start read as silence, then the decoder runs from the file's first byte.
  source->Seek(-32);
  std::vector<int32_t> early = ReadFrames(source, 40);
  EXPECT_EQ(std::vector<int32_t>(early.begin(), early.begin() + 32), std::vector<int32_t>(32, 0));
  EXPECT_TRUE(std::equal(early.begin() + 32, early.end(), decoded.begin())) << "then the file from its start";

  std::vector<uint8_t> thousand(1000, 0x17);
  WriteWholeFile(folder / "k.vox", thousand);
  // 1000 bytes of two codes each are 2000 frames; the source is mono whatever count is passed in.
  LSoundSource k = LRawFile::OpenSourceADPCM((folder / "k.vox").c_str(), 8000, 2);
  EXPECT_EQ(k->GetEndSample(), 2000);
  EXPECT_EQ(k->channels, 1) << "always mono";
  LSoundSource none = LRawFile::OpenSourceADPCM((folder / "none.vox").c_str(), 8000, 1);
  EXPECT_EQ(none->error, LSoundSourceBase::kNoFile);
  EXPECT_EQ(ReadFrames(none, 5), std::vector<int32_t>(5, 0));
}

// A thousand inputs that fail to open (missing, unreadable, a folder, a bad WAVE header, headerless
// data not described) and outputs that cannot be made leave no descriptor open.
TEST(LSoundFiles, FailuresCloseWhatTheyOpen) {
  LTempFolder folder("sound-descriptors");
  // Each input fails its own way: missing, mode 0, a folder named like a WAVE file, a RIFF header
  // cut inside its fmt chunk, and headerless data opened with no format given.
  std::string unreadable = folder / "unreadable.wav", badHeader = folder / "bad.wav", raw = folder / "data.raw";
  WriteWholeFile(unreadable, std::vector<uint8_t>(100, 1));
  WriteWholeFile(badHeader, std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 3});
  WriteWholeFile(raw, std::vector<uint8_t>(100, 1));
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  std::filesystem::create_directories(folder.path / "folder.wav");
  // Run as an ordinary user, since mode 0 does not stop root from reading; the count of open
  // descriptors after 1000 rounds of failing opens must equal the count before.
  EXPECT_TRUE(LRunAsOrdinaryUser([&] {
    int before = LOpenDescriptors();
    bool failedAsTheyShould = true;
    const std::string inputs[] = {folder / "missing.wav", unreadable, folder / "folder.wav", badHeader, raw};
    for (int i = 0; i < 1000; ++i) {
      LSoundFileInput input;
      std::string problem;
      bool usage;
      // &= keeps the flag false once any open succeeds.
      failedAsTheyShould &= !LOpenSoundFile(inputs[i % 5], {}, input, problem, usage);
      failedAsTheyShould &= LWaveFile::OpenSource(inputs[i % 5].c_str())->error != 0;
      // The folder nowhere does not exist, so making the sink's file fails.
      LSoundSink sink = LRawFile::OpenSink((folder / "nowhere/out.raw").c_str(), {8000, 1, LRawFile::kS16LE});
      failedAsTheyShould &= sink->error != 0;
    }
    return failedAsTheyShould && LOpenDescriptors() == before;
  }));
}
