// The sound files that need codec libraries: GSM 6.10 WAVE files through libgsm (against sox's
// decoder and encoder, ffprobe's lengths) and MP3 through libavcodec (bare files with and without
// their Info frame and tags, and MP3 in WAVE, against ffmpeg's decode); exact seeking in both.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "codecs/LCodecSoundFiles.h"
#include "codecs/LGSMWaveFile.h"
#include "codecs/LMP3SoundSource.h"
#include "sound/LWaveFormat.h"
#include "tests/codecs/ComponentHome.h"
#include "tests/sound/WaveTestSupport.h"

namespace {

// Every fine sample of a source.
std::vector<double> ReadFineToEnd(LSoundSource& source) {
  std::vector<double> out(size_t(std::max<int64_t>(source->GetEndSample(), 0)) * source->channels);
  for (size_t done = 0; done < out.size();) {
    int piece = int(std::min<size_t>(3000, (out.size() - done) / source->channels));
    source->ReadFine(out.data() + done, piece);
    done += size_t(piece) * source->channels;
  }
  return out;
}

std::vector<float> Floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Seeks to each frame and reads on: the values equal those of the straight read there.
void ExpectExactSeeks(LSoundSource& source, const std::vector<int32_t>& all, const std::string& name) {
  int64_t end = int64_t(all.size()) / source->channels;
  for (int64_t frame : {end / 2, int64_t(5), end / 7 + 3, end - 10, end / 3, int64_t(0), end * 9 / 10}) {
    source->Seek(frame);
    std::vector<int32_t> got(size_t(400) * source->channels);
    source->Read(got.data(), 400);
    for (size_t i = 0; i < got.size(); ++i) {
      size_t at = size_t(frame) * source->channels + i;
      ASSERT_EQ(got[i], at < all.size() ? all[at] : 0) << name << ": after a seek to " << frame << ", value " << i;
    }
  }
}

}  // namespace

TEST(GSMWaveFile, DecodesAndEncodesAsSoxDoes) {
  ComponentHome home;
  LRegisterCodecSoundFiles();
  LTempFolder folder("gsm");
  std::string tone = folder / "tone.wav", soxGsm = folder / "sox.wav", ours = folder / "ours.wav";
  // 3.03 s: the last block holds 80 frames of sound and 240 of padding.
  ASSERT_EQ(RunCommand("sox -V1 -n -r 8000 -c 1 -b 16 '" + tone + "' synth 3.03 sine 200-3000 whitenoise vol 0.6 && "
                       "sox -V1 '" + tone + "' -e gsm-full-rate '" + soxGsm + "'")
                .status,
            0);
  const size_t frames = 24240, blocks = 76;

  // sox's file: our samples are sox's; we end where its "fact" chunk says, sox on the whole block.
  LSoundSource source = LWaveFile::OpenSource(soxGsm.c_str());
  ASSERT_EQ(source->error, 0) << LGSMDLLInterface::Get().Problem();
  std::vector<int32_t> decoded = ReadToEnd(source);
  std::vector<int32_t> sox = SoxDecode(soxGsm, folder / "sox.raw");
  ASSERT_EQ(decoded.size(), frames);
  ASSERT_EQ(sox.size(), blocks * 320);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), sox.begin()));
  // The codec's state runs on from block to block; after its pre-roll a seek gives the straight
  // decode's samples, here at every block.
  for (int64_t frame = 17; frame < int64_t(frames); frame += 320) {
    source->Seek(frame);
    std::vector<int32_t> got(200);
    source->Read(got.data(), 200);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), decoded.begin() + frame)) << "after a seek to " << frame;
  }

  // Ours: the same bytes as sox's encoder makes, the header read by sox and ffprobe.
  {
    LSoundSource input = LWaveFile::OpenSource(tone.c_str());
    LSoundSink sink = LWaveFile::OpenSink(ours.c_str(), LWaveFileFormat(8000, 1, "GSM"));
    ASSERT_EQ(sink->error, 0);
    std::vector<int32_t> values = ReadToEnd(input);
    sink->Write(values.data(), 1000);
    sink->Write(values.data() + 1000, int(values.size() - 1000));
  }
  std::vector<uint8_t> ourBytes = ReadWholeFile(ours), soxBytes = ReadWholeFile(soxGsm);
  ASSERT_EQ(ourBytes.size(), 60 + blocks * 65);
  EXPECT_TRUE(std::equal(ourBytes.begin() + 60, ourBytes.end(), soxBytes.end() - long(blocks * 65))) << "the coded blocks";
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=codec_name,sample_rate,duration_ts -of csv=p=0 '" +
                          ours + "'"),
            "gsm_ms,8000," + std::to_string(frames) + "\n");
  EXPECT_EQ(CommandOutput("sox --i -s '" + ours + "'"), std::to_string(blocks * 320) + "\n");
  LSoundSource back = LWaveFile::OpenSource(ours.c_str());
  std::vector<int32_t> ourDecode = ReadToEnd(back);
  std::vector<int32_t> soxOfOurs = SoxDecode(ours, folder / "sox2.raw");
  ASSERT_EQ(ourDecode.size(), frames);
  EXPECT_TRUE(std::equal(ourDecode.begin(), ourDecode.end(), soxOfOurs.begin()));

  // Refused: stereo GSM, blocks of another size, a stereo sink.
  for (auto [channels, blockAlign] : {std::pair{2, 65}, std::pair{1, 64}}) {
    WriteWholeFile(folder / "bad.wav", WaveBytes({FormatBody(49, uint16_t(channels), 8000, uint16_t(blockAlign), 0),
                                                  std::vector<uint8_t>(650)}));
    EXPECT_EQ(LWaveFile::OpenSource((folder / "bad.wav").c_str())->error, LSoundSourceBase::kBadFormat);
  }
  EXPECT_EQ(LWaveFile::OpenSink((folder / "st.wav").c_str(), LWaveFileFormat(8000, 2, "GSM"))->error,
            LSoundSinkBase::kFailed);
}

// MP3 made by ffmpeg with LAME: constant and variable bit rates, with and without the Info frame,
// with ID3 tags, and in WAVE: the same number of samples as ffmpeg decodes, and the same values
// (at least 90 dB signal to difference as 32-bit floats).
TEST(MP3SoundSource, DecodesAsFfmpegDoes) {
  ComponentHome home;
  LRegisterCodecSoundFiles();
  LTempFolder folder("mp3");
  std::string tone = folder / "tone.wav";
  ASSERT_EQ(RunCommand("sox -V1 -n -r 44100 -c 2 -b 16 '" + tone + "' synth 3 sine 300-5000 sine 1000 vol 0.5").status, 0);
  struct Case {
    const char* name;
    std::string options;
    int64_t frames;  // -1: as many as ffmpeg decodes
  } cases[] = {
      {"cbr.mp3", "-b:a 128k", 132300},
      {"vbr.mp3", "-q:a 4 -id3v2_version 3 -write_id3v1 1", 132300},
      {"mono22.mp3", "-ac 1 -ar 22050 -b:a 48k", 66150},
      {"noinfo.mp3", "-b:a 96k -write_xing 0", -1},
      {"wave.wav", "-b:a 96k", -1},
  };
  for (const Case& c : cases) {
    std::string path = folder / c.name;
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -i '" + tone + "' -c:a libmp3lame " + c.options + " '" + path + "'").status, 0)
        << c.name;
    std::string raw = folder / "ff.raw";
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -i '" + path + "' -f f32le '" + raw + "'").status, 0);
    std::vector<float> ffmpeg = Floats(ReadWholeFile(raw));
    LSoundSource source = std::string(c.name).ends_with(".wav") ? LWaveFile::OpenSource(path.c_str())
                                                                : LMP3FileOpenSource(path.c_str());
    ASSERT_EQ(source->error, 0) << c.name;
    EXPECT_EQ(source->sampleRate, c.name == std::string("mono22.mp3") ? 22050 : 44100);
    std::vector<double> ours = ReadFineToEnd(source);
    ASSERT_EQ(ours.size(), ffmpeg.size()) << c.name;
    if (c.frames >= 0) {
      EXPECT_EQ(source->GetEndSample(), c.frames) << c.name << ": the original's length";
    }
    double signal = 0, difference = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      signal += double(ffmpeg[i]) * ffmpeg[i];
      difference += (float(ours[i]) - double(ffmpeg[i])) * (float(ours[i]) - double(ffmpeg[i]));
    }
    EXPECT_GE(10 * std::log10(signal / std::max(difference, 1e-30)), 90) << c.name;
    source->Seek(0);
    std::vector<int32_t> all = ReadToEnd(source);
    ExpectExactSeeks(source, all, c.name);
  }
}

// Damage: junk between frames, a file cut inside a frame, and bytes that are no MP3 at all.
TEST(MP3SoundSource, FindsFramesPastJunkAndRefusesNonMP3) {
  ComponentHome home;
  LRegisterCodecSoundFiles();
  LTempFolder folder("mp3-damage");
  std::string path = folder / "in.mp3";
  ASSERT_EQ(RunCommand("sox -V1 -n -r 32000 -c 1 -b 16 -t wav - synth 2 sine 700 vol 0.5 | "
                       "ffmpeg -v error -y -i - -c:a libmp3lame -b:a 64k -write_xing 0 '" + path + "'")
                .status,
            0);
  LSoundSource whole = LMP3FileOpenSource(path.c_str());
  ASSERT_EQ(whole->error, 0);
  const LMP3Frames& frames = static_cast<LMP3SoundSource*>(whole.Get())->Frames();
  size_t count = frames.starts.size();
  ASSERT_GT(count, 40u);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // 700 bytes of junk (with false syncs) before frame 20, and the last frame cut in half.
  std::vector<uint8_t> junk(700, 0xFF);
  for (size_t i = 0; i < junk.size(); i += 3) junk[i] = 0xFB;
  std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + frames.starts[20]);
  damaged.insert(damaged.end(), junk.begin(), junk.end());
  damaged.insert(damaged.end(), bytes.begin() + frames.starts[20], bytes.end() - frames.sizes.back() / 2);
  WriteWholeFile(folder / "damaged.mp3", damaged);
  LSoundSource source = LMP3FileOpenSource((folder / "damaged.mp3").c_str());
  ASSERT_EQ(source->error, 0);
  EXPECT_EQ(source->GetEndSample(), int64_t(count - 1) * 1152) << "every whole frame, nothing of the junk";

  // Side information the decoder refuses (big values past a granule's end) in frame 30: the frame
  // reads as silence in its place, and the source counts it; the undamaged file has none.
  std::vector<uint8_t> refused = bytes;
  std::fill_n(refused.begin() + frames.starts[30] + 4, 8, 0xFF);
  WriteWholeFile(folder / "refused.mp3", refused);
  LSoundSource withRefused = LMP3FileOpenSource((folder / "refused.mp3").c_str());
  ASSERT_EQ(withRefused->error, 0);
  std::vector<int32_t> withSilence = ReadToEnd(withRefused);
  EXPECT_EQ(withSilence.size(), ReadToEnd(whole).size());
  auto frame30 = withSilence.begin() + (30 * 1152 - frames.skip);
  EXPECT_TRUE(std::all_of(frame30, frame30 + 1152, [](int32_t value) { return value == 0; }));
  EXPECT_GE(static_cast<LMP3SoundSource*>(withRefused.Get())->RefusedFrames(), 1);
  EXPECT_EQ(static_cast<LMP3SoundSource*>(whole.Get())->RefusedFrames(), 0);

  WriteWholeFile(folder / "noise.mp3", std::vector<uint8_t>(5000, 0x55));
  LSoundSource noise = LMP3FileOpenSource((folder / "noise.mp3").c_str());
  EXPECT_EQ(noise->error, LSoundSourceBase::kBadFormat);
  EXPECT_EQ(noise->GetEndSample(), 0);
  EXPECT_EQ(LMP3FileOpenSource((folder / "missing.mp3").c_str())->error, LSoundSourceBase::kNoFile);
}
