// vhtool sound writing the files FFmpeg encodes (FLAC, Opus and Vorbis in Ogg, AAC in MP4), checked
// by ffprobe and ffmpeg's decoders: codec, rate, channels and length; FLAC bit for bit at 16 and 24
// bits; streams to a pipe where the container allows it; and nothing left when it cannot be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/VhtoolShell.h"

namespace {

// The components are installed into a data folder of the test's own.
constexpr const char* kEnvironment = "export XDG_DATA_HOME=$PWD/data; ";

LCommandResult WithData(const LTempFolder& folder, const std::string& commandLine) {
  return Shell(folder, kEnvironment + commandLine);
}

// ffmpeg's MD5 of a file's decoded samples as 32-bit integers, so that 24 bits count in full.
std::string DecodedMd5(const LTempFolder& folder, const std::string& file) {
  return WithData(folder, "ffmpeg -v error -i " + file + " -c:a pcm_s32le -f md5 -").output;
}

}  // namespace

// Each output type from a two-second 44.1 kHz stereo tone: what ffprobe sees, the frames ffmpeg
// decodes (the encoders' delay and the last packet's padding are stated in the container, so the
// length is the input's), and what `sound info` says of the file. ffprobe counts Opus's pre-skip
// (312 frames) into its duration, and ffmpeg decodes MP4's last AAC packet whole although the
// edit list ends before its padding: for files of ffmpeg's own encoding too.
TEST(VhtoolSoundFFmpegOutputs, EachTypeIsReadBackWithItsCodecRateChannelsAndLength) {
  LTempFolder folder("vhtool-sound-ffmpeg");
  ASSERT_EQ(WithData(folder, "sox -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 440 vol 0.5").output, "");
  struct Case {
    const char* output;
    const char* probed;  // codec_name,sample_rate,channels,duration
    int64_t frames;      // decoded, at the probed rate
    int64_t slack;       // frames the length may differ by
    const char* info;
    const char* notice;  // what the conversion says ("" for nothing)
  } cases[] = {
      {"out.flac", "flac,44100,2,2.000000", 88200, 0, "out.flac: FLAC (flac), 44100 Hz, 2 channels, flac, 88200 frames, 0:00:02.000", ""},
      {"out.opus", "opus,48000,2,2.006500", 96000, 0, "out.opus: Ogg (opus), 48000 Hz, 2 channels, opus, 96000 frames, 0:00:02.000",
       "vhtool sound: out.opus: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz: 44100 Hz converted to 48000 Hz"},
      {"out.ogg", "vorbis,44100,2,2.000000", 88200, 0, "out.ogg: Ogg (vorbis), 44100 Hz, 2 channels, vorbis, 88200 frames, 0:00:02.000", ""},
      {"out.m4a", "aac,44100,2,2.000000", 88200 + 1024 / 2, 1024 / 2, "out.m4a: MP4 (aac), 44100 Hz, 2 channels, aac, 88200 frames, 0:00:02.000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    LCommandResult convert = WithData(folder, std::string("$VHTOOL sound convert in.wav ") + c.output + " 2>&1 >/dev/null");
    ASSERT_EQ(convert.status, 0) << convert.output;
    if (*c.notice) EXPECT_NE(convert.output.find(c.notice), std::string::npos) << convert.output;
    else EXPECT_EQ(convert.output.find("converted"), std::string::npos) << convert.output;
    LCommandResult probe = WithData(folder, std::string("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
                                                   "-of csv=p=0 ") + c.output);
    EXPECT_EQ(probe.output, std::string(c.probed) + "\n");
    LCommandResult bytes = WithData(folder, std::string("ffmpeg -v error -i ") + c.output + " -f s16le - | wc -c");
    EXPECT_NEAR(std::stoll(bytes.output) / 4, c.frames, c.slack);
    LCommandResult info = WithData(folder, std::string("$VHTOOL sound info ") + c.output);
    EXPECT_EQ(info.output, std::string(c.info) + "\n");
  }
}

// FLAC keeps every sample: at 16 and at 24 bits ffmpeg decodes exactly the WAVE input, and a
// 24-bit input stays 24-bit. Cuts and gain apply as to a WAVE output, to the same samples.
TEST(VhtoolSoundFFmpegOutputs, FlacIsBitExactAtSixteenAndTwentyFourBits) {
  LTempFolder folder("vhtool-sound-flac");
  ASSERT_EQ(WithData(folder, "sox -n -r 48000 -c 2 -b 16 in16.wav synth 1 pinknoise vol 0.7 && "
                        "sox -n -r 96000 -c 1 -b 24 in24.wav synth 1 pinknoise vol 0.7")
                .output,
            "");
  for (const char* bits : {"16", "24"}) {
    SCOPED_TRACE(bits);
    std::string input = std::string("in") + bits + ".wav", output = std::string("out") + bits + ".flac";
    ASSERT_EQ(WithData(folder, "$VHTOOL sound convert --quiet " + input + " " + output).output, "");
    std::string expected = DecodedMd5(folder, input);
    ASSERT_NE(expected.find("MD5="), std::string::npos) << expected;
    EXPECT_EQ(DecodedMd5(folder, output), expected);
    EXPECT_EQ(WithData(folder, "ffprobe -v error -show_entries stream=bits_per_raw_sample -of csv=p=0 " + output).output,
              std::string(bits) + "\n");
  }
  ASSERT_EQ(WithData(folder, "$VHTOOL sound convert --quiet in24.wav cut.flac --start 0.25 --duration 0.5 --gain -6 --limit -1 && "
                        "$VHTOOL sound convert --quiet in24.wav cut.wav --encoding pcm24 --start 0.25 --duration 0.5 --gain -6 --limit -1")
                .output,
            "");
  EXPECT_EQ(DecodedMd5(folder, "cut.flac"), DecodedMd5(folder, "cut.wav"));
  EXPECT_EQ(WithData(folder, "ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 cut.flac").output, "48000\n");
}

// The bit rate applies to the lossy codecs and is said not to apply to FLAC.
TEST(VhtoolSoundFFmpegOutputs, BitRateAppliesToTheLossyCodecs) {
  LTempFolder folder("vhtool-sound-bitrate");
  ASSERT_EQ(WithData(folder, "sox -n -r 48000 -c 2 -b 16 in.wav synth 3 pinknoise vol 0.5").output, "");
  for (const char* extension : {".opus", ".ogg", ".m4a"}) {
    SCOPED_TRACE(extension);
    std::string low = std::string("low") + extension, high = std::string("high") + extension;
    ASSERT_EQ(WithData(folder, "$VHTOOL sound convert --quiet in.wav " + low + " --bitrate 64k && "
                               "$VHTOOL sound convert --quiet in.wav " + high + " --bitrate 256").output,
              "");
    EXPECT_LT(std::filesystem::file_size(folder.path / low) * 2, std::filesystem::file_size(folder.path / high));
  }
  LCommandResult flac = WithData(folder, "$VHTOOL sound convert in.wav out.flac --bitrate 128 2>&1 >/dev/null");
  EXPECT_EQ(flac.status, 0);
  EXPECT_NE(flac.output.find("vhtool sound: out.flac: --bitrate does not apply to FLAC, which is lossless"),
            std::string::npos)
      << flac.output;
  EXPECT_EQ(WithData(folder, "$VHTOOL sound convert -y --quiet in.wav out.flac --bitrate 128 2>&1").output, "");
  // A bit rate the encoder refuses is named in the reason, and nothing is written.
  LCommandResult tooLow = WithData(folder, "$VHTOOL sound convert in.wav low.opus --bitrate 8 -y && "
                                           "$VHTOOL sound convert in.wav x.ogg --bitrate 8");
  EXPECT_EQ(tooLow.status, 1);
  EXPECT_NE(tooLow.output.find("vhtool sound: x.ogg: Vorbis: the encoder \"libvorbis\" cannot take 2 channels at 48000 "
                               "Hz and 8 kbit/s"),
            std::string::npos)
      << tooLow.output;
  EXPECT_FALSE(std::filesystem::exists(folder.path / "x.ogg"));
  LCommandResult encoding = WithData(folder, "$VHTOOL sound convert in.wav x.ogg --encoding pcm16");
  EXPECT_EQ(encoding.status, 2);
  EXPECT_NE(encoding.output.find("--encoding is not for compressed outputs"), std::string::npos) << encoding.output;
}

// Standard output: FLAC and Ogg stream (the FLAC decodes to the input exactly), MP4 is refused
// with the reason before anything is read.
TEST(VhtoolSoundFFmpegOutputs, FlacAndOggStreamToAPipeAndMp4IsRefused) {
  LTempFolder folder("vhtool-sound-pipe");
  ASSERT_EQ(WithData(folder, "sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 440 vol 0.5").output, "");
  ASSERT_EQ(WithData(folder, "$VHTOOL sound convert --quiet in.wav - --format flac | cat > piped.flac && "
                        "$VHTOOL sound convert --quiet in.wav - --format opus | cat > piped.opus && "
                        "$VHTOOL sound convert --quiet in.wav - --format ogg | cat > piped.ogg")
                .output,
            "");
  EXPECT_EQ(DecodedMd5(folder, "piped.flac"), DecodedMd5(folder, "in.wav"));
  // Their length is exact: Opus as ffmpeg decodes it, Vorbis as sox does (ffmpeg's Ogg reader drops
  // the last 512 frames of ffmpeg's own Vorbis files of this length too).
  EXPECT_EQ(WithData(folder, "ffmpeg -v error -i piped.opus -f s16le - | wc -c").output, "192000\n");
  EXPECT_EQ(WithData(folder, "sox piped.ogg -t s16 - | wc -c").output, "192000\n");
  LCommandResult m4a = WithData(folder, "$VHTOOL sound convert in.wav - --format m4a | wc -c");
  EXPECT_NE(m4a.output.find("vhtool sound: -: standard output cannot take this format: MP4 goes back to write its sizes and index"),
            std::string::npos)
      << m4a.output;
  EXPECT_NE(m4a.output.find("\n0\n"), std::string::npos) << "nothing written: " << m4a.output;
}

// Without FFmpeg the output is refused with the reason and nothing is left; a failed write and a
// stop leave nothing either.
TEST(VhtoolSoundFFmpegOutputs, FailuresLeaveNothing) {
  LTempFolder folder("vhtool-sound-ffmpeg-failures");
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 16 in.wav synth 30 sine 440 vol 0.5").output, "");
  LCommandResult missing =
      Shell(folder, "XDG_DATA_HOME=$PWD/empty VIDEOHELPER_NO_COMPONENT_INSTALL=1 $VHTOOL sound convert in.wav out.opus");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("vhtool sound: out.opus: Opus: FFmpeg is not available: the component ffmpeg17 is not "
                                "installed"),
            std::string::npos)
      << missing.output;
  LCommandResult limited = WithData(folder, "ulimit -f 64; exec $VHTOOL sound convert in.wav out.flac");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("vhtool sound: out.flac: File too large"), std::string::npos) << limited.output;
  LCommandResult stopped = WithData(folder, "$VHTOOL sound convert in.wav out.ogg & pid=$!; "
                                       "for i in $(seq 2000); do ls out.ogg.* >/dev/null 2>&1 && break; sleep 0.005; done; "
                                       "kill -TERM $pid; wait $pid; echo status=$?");
  EXPECT_NE(stopped.output.find("status=143"), std::string::npos) << stopped.output;
  std::vector<std::string> left = FilesIn(folder);
  std::erase(left, "data");
  std::erase(left, "empty");
  EXPECT_EQ(left, (std::vector<std::string>{"in.wav"}));
}
