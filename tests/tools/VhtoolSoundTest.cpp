// vhtool sound, run as a user would run it: information with statistics against sox, conversions,
// and its answers to wrong arguments, bad input and a failing disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/tools/VhtoolShell.h"

namespace {

// Describes headerless input as 16-bit little-endian, 8000 Hz, mono. Raw inputs without it are
// refused with "describe it".
constexpr const char* kDescribed = "--input-encoding s16le --input-rate 8000 --input-channels 1";

}  // namespace

TEST(VhtoolSound, InfoAndConversionsAgreeWithSox) {
  LTempFolder folder("vhtool-sound");
  // Two seconds at 8000 Hz gives 16000 frames, or 32000 bytes of 16-bit mono, at half of full
  // scale.
  ASSERT_EQ(Shell(folder, "sox -n -r 8000 -c 1 -b 16 -e signed -L -t raw tone.raw synth 2 sine 440 vol 0.5").output, "");
  LCommandResult info = Shell(folder, std::string("$VHTOOL sound info --stats ") + kDescribed + " tone.raw");
  ASSERT_EQ(info.status, 0) << info.output;
  // vol 0.5 gives a peak of 20·log10(0.5) ≈ -6.02 dBFS. A sine's RMS is its peak over √2, so -6.02
  // - 3.01 = -9.03.
  EXPECT_EQ(info.output,
            "tone.raw: raw, 8000 Hz, 1 channel, s16le, 16000 frames, 0:00:02.000\n"
            "  peak -6.02 dBFS, RMS -9.03 dBFS\n");
  // sox's own stats of the same file; grep keeps only the peak and RMS lines.
  std::string sox = Shell(folder, "sox -t raw -r 8000 -c 1 -e signed -b 16 -L tone.raw -n stats 2>&1 | grep -E \"Pk lev|RMS lev\"").output;
  EXPECT_NE(sox.find("-6.02"), std::string::npos) << sox;
  EXPECT_NE(sox.find("-9.03"), std::string::npos) << sox;

  // To µ-law: sox's own µ-law of the tone rounds differently on a few values (and signs its zeros
  // differently), never by more than one step: both decoded by sox, they agree within it.
  LCommandResult toULaw = Shell(folder, std::string("$VHTOOL sound convert ") + kDescribed + " tone.raw tone.ul --encoding ulaw");
  ASSERT_EQ(toULaw.status, 0) << toULaw.output;
  // sox writes its own µ-law, then both µ-law files are decoded to s16 by sox. The comparison
  // below is between decoded samples, not codes.
  ASSERT_EQ(Shell(folder, "sox -t raw -r 8000 -c 1 -e signed -b 16 -L tone.raw -t raw -e mu-law sox.ul && "
                          "for f in tone sox; do sox -t raw -r 8000 -c 1 -e mu-law $f.ul -t raw -e signed -b 16 -L $f.s16; done")
                .output,
            "");
  std::vector<uint8_t> ours = ReadWholeFile(folder / "tone.s16"), theirs = ReadWholeFile(folder / "sox.s16");
  // 16000 frames × 2 bytes = 32000 bytes for each decoding.
  ASSERT_EQ(ours.size(), 32000u);
  ASSERT_EQ(theirs.size(), 32000u);
  size_t differing = 0;
  for (size_t i = 0; i < ours.size(); i += 2) {
    // Assembles each little-endian 16-bit sample from its two bytes.
    int a = int16_t(ours[i] | ours[i + 1] << 8), b = int16_t(theirs[i] | theirs[i + 1] << 8);
    if (a == b) continue;
    ++differing;
    // A µ-law step grows with magnitude, so the allowed difference is at least 8 and otherwise
    // |b|/15. For example, b = 15000 allows 1000.
    EXPECT_LE(std::abs(a - b), std::max(8, std::abs(b) / 15)) << "sample " << i / 2;
  }
  // At most 2% of the 16000 samples, that is 320, may differ at all.
  EXPECT_LE(differing, ours.size() / 2 / 50);
  LCommandResult toVox = Shell(folder, std::string("$VHTOOL sound convert ") + kDescribed + " tone.raw tone.vox --quiet");
  ASSERT_EQ(toVox.status, 0) << toVox.output;
  // VOX stores 4 bits per sample, so 16000 frames take 8000 bytes.
  EXPECT_EQ(std::filesystem::file_size(folder / "tone.vox"), 8000u);
  LCommandResult voxInfo = Shell(folder, "$VHTOOL sound info tone.vox");
  // Info reads the .vox file without kDescribed and still reports 8000 Hz mono and 16000 frames.
  EXPECT_EQ(voxInfo.output, "tone.vox: VOX ADPCM, 8000 Hz, 1 channel, vox, 16000 frames, 0:00:02.000\n");
  ASSERT_EQ(Shell(folder, "$VHTOOL sound convert tone.vox back.raw").status, 0);
  // Converted back, the 16000 frames as 16-bit give 32000 bytes.
  EXPECT_EQ(std::filesystem::file_size(folder / "back.raw"), 32000u) << "VOX comes back as s16le";
}

TEST(VhtoolSound, WrongArgumentsBadInputAndFailedWritesLeaveNothing) {
  LTempFolder folder("vhtool-sound-errors");
  // 8000 random bytes serve as raw data. The copy named in.wav has no WAVE header, so it must be
  // refused as WAVE.
  ASSERT_EQ(Shell(folder, "head -c 8000 /dev/urandom > in.raw && cp in.raw in.wav").status, 0);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  // Status 0 is success, 1 a failure on a file, and 2 a usage error.
  struct Case {
    std::string arguments;
    int status;
    const char* says;
  } cases[] = {
      {"sound --help", 0, "usage: vhtool sound info"},
      {"sound", 2, "no command (info, convert or codec); see vhtool sound --help"},
      {"sound play in.raw", 2, "unknown command \"play\""},
      {"sound info", 2, "no file"},
      {"sound info in.raw", 1, "in.raw: headerless sound data: describe it"},
      {std::string("sound info missing.raw ") + kDescribed, 1, "missing.raw: No such file"},
      {std::string("sound info . ") + kDescribed, 1, ".: Is a directory"},
      {"sound info --input-encoding s24le in.raw", 2, "unknown encoding \"s24le\""},
      {"sound info --input-rate 0 in.raw", 2, "--input-rate"},
      {"sound info --input-channels 300 in.raw", 2, "--input-channels"},
      {"sound convert in.raw", 2, "one input and one output"},
      {"sound convert in.raw out.raw", 2, "describe it"},
      {std::string("sound convert ") + kDescribed + " in.raw out.raw --encoding mp3", 2, "unknown encoding \"mp3\""},
      {"sound convert --input-encoding s16le --input-rate 8000 --input-channels 2 in.raw out.vox", 2, "VOX files are mono"},
      {std::string("sound convert ") + kDescribed + " in.raw missing/out.raw", 1, "missing/out.raw: folder missing: No such file or directory"},
      {std::string("sound convert ") + kDescribed + " in.raw out.wav --encoding s8", 2, "WAVE encodings are"},
      {std::string("sound convert ") + kDescribed + " in.raw out.wav --encoding alaw --preferred", 2, "not both"},
      {std::string("sound convert ") + kDescribed + " in.raw out.raw --preferred", 2, "for .wav outputs"},
      {std::string("sound convert ") + kDescribed + " in.raw out.wav --preferred", 1, "no preferred WAVE format"},
      {"sound info in.wav", 1, "in.wav: not a readable WAVE file"},
      {"sound convert in.wav out.wav", 1, "in.wav: not a readable WAVE file"},
      {"sound codec", 2, "codec get, or codec set NAME"},
      {"sound codec set gsm", 2, "NAME is PCM8, PCM16, ALAW, ULAW or MULAW"},
      {"sound codec set alaw --rate 0", 2, "--rate wants"},
  };
  for (const Case& c : cases) {
    LCommandResult run = Shell(folder, "$VHTOOL " + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
  // Only the inputs and data remain, so no case above left an output or temporary file.
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"data", "in.raw", "in.wav"}));
  ::unsetenv("XDG_DATA_HOME");
  // The output is the input under another name: refused before anything is written.
  ASSERT_EQ(Shell(folder, "ln in.raw alias.raw").status, 0);
  // Checksum of the input before the attempt, compared after it.
  std::string input = Shell(folder, "md5sum < in.raw").output;
  // alias.raw is a hard link, and ./alias.raw is spelled differently from in.raw. The refusal must
  // come from the two being one file, not from the names.
  LCommandResult same = Shell(folder, std::string("$VHTOOL sound convert ") + kDescribed + " in.raw ./alias.raw");
  EXPECT_EQ(same.status, 2) << same.output;
  EXPECT_NE(same.output.find("./alias.raw: the output and the input are one file"), std::string::npos) << same.output;
  // The input is unchanged. The link is removed so the list check below sees only the original
  // files.
  EXPECT_EQ(Shell(folder, "md5sum < in.raw && rm alias.raw").output, input);
  // A file size limit: the failed write is reported with its path and reason, and nothing is left.
  LCommandResult limited =
      Shell(folder, std::string("ulimit -f 4; exec $VHTOOL sound convert ") + kDescribed + " in.raw out.f32 --encoding f32le");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("vhtool sound: out.f32: File too large"), std::string::npos) << limited.output;
  // The partly written output was removed.
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"data", "in.raw", "in.wav"}));
}

// Stopped in the middle of a conversion (a minute of sound into AAC, which takes a while): the
// run ends with 128 + the signal and leaves nothing.
TEST(VhtoolSound, AStoppedConversionLeavesNothing) {
  LTempFolder folder("vhtool-sound-stopped");
  // Sixty seconds of 48 kHz stereo gives 2,880,000 frames, enough that the stop lands
  // mid-conversion.
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 16 in.wav synth 60 sine 440 vol 0.5").output, "");
  // Runs in the background and polls until a file named out.aac.* exists, that is, once writing
  // has begun, then sends TERM.
  LCommandResult stopped = Shell(folder, "XDG_DATA_HOME=$PWD/data $VHTOOL sound convert in.wav out.aac & pid=$!; "
                                         "until ls out.aac.* >/dev/null 2>&1; do sleep 0.005; done; "
                                         "kill -TERM $pid; wait $pid; echo status=$?");
  // 143 = 128 + 15, SIGTERM's number.
  EXPECT_NE(stopped.output.find("status=143"), std::string::npos) << stopped.output;
  // The data folder comes from XDG_DATA_HOME. Apart from it, neither out.aac nor its temporary
  // file may remain.
  std::vector<std::string> left = FilesIn(folder);
  left.erase(std::remove(left.begin(), left.end(), "data"), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in.wav"}));
}

// WAVE in and out: an IMA ADPCM file of ffmpeg described and converted to each WAVE encoding,
// read back by sox; the preferred format saved, shown and used.
TEST(VhtoolSound, WaveFilesAndThePreferredFormat) {
  LTempFolder folder("vhtool-sound-wave");
  // ffmpeg's IMA ADPCM with 512-byte blocks is the non-PCM WAVE input.
  ASSERT_EQ(Shell(folder, "sox -n -r 11025 -c 1 -b 16 tone.wav synth 1 sine 440 vol 0.5 && "
                          "ffmpeg -v error -i tone.wav -c:a adpcm_ima_wav -block_size 512 ima.wav")
                .output,
            "");
  LCommandResult info = Shell(folder, "$VHTOOL sound info ima.wav tone.wav");
  // A 512-byte mono IMA block holds 1 + 508 × 2 = 1017 frames. 11025 frames need 11 blocks, giving
  // 11187 frames. 11187 / 11025 = 1.01469 s is shown as 1.014, so the time is cut to whole
  // milliseconds, not rounded.
  EXPECT_EQ(info.output,
            "ima.wav: WAVE (Intel DVI/IMA ADPCM), 11025 Hz, 1 channel, ima-adpcm, 11187 frames, 0:00:01.014\n"
            "tone.wav: WAVE (Microsoft PCM Format), 11025 Hz, 1 channel, s16le, 11025 frames, 0:00:01.000\n");
  // cmp prints nothing when sox's decoding of ima.wav and vhtool's default 16-bit output are
  // identical. Any difference makes the output non-empty.
  ASSERT_EQ(Shell(folder, "$VHTOOL sound convert --quiet ima.wav pcm16.wav && sox -V1 ima.wav -t raw -e signed -b 16 sox.raw && "
                          "sox -V1 pcm16.wav -t raw ours.raw && cmp sox.raw ours.raw")
                .output,
            "")
      << "16-bit PCM by default, the samples sox decodes";
  struct Case {
    const char* encoding;
    const char* soxSays;
  } cases[] = {{"pcm8", "8-bit Unsigned Integer PCM"}, {"alaw", "8-bit A-law"}, {"ulaw", "8-bit u-law"}};
  for (const Case& c : cases) {
    std::string file = std::string(c.encoding) + ".wav";
    // sox --i reports the encoding and duration. "11025 samples" shows that no frames were added
    // or lost.
    LCommandResult run = Shell(folder, "$VHTOOL sound convert tone.wav " + file + " --encoding " + c.encoding +
                                           " && sox --i " + file + " | grep -E \"Encoding|Duration\"");
    EXPECT_NE(run.output.find(c.soxSays), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("11025 samples"), std::string::npos) << run.output;
  }
  // The preferred format is saved under this data folder, as the path in the codec get output
  // shows.
  std::string environment = "XDG_DATA_HOME=$PWD/data ";
  EXPECT_NE(Shell(folder, environment + "$VHTOOL sound codec get").output.find("no preferred WAVE format saved"),
            std::string::npos);
  // "MuLaw" is accepted and shown as ULAW, so the name's case does not matter.
  ASSERT_EQ(Shell(folder, environment + "$VHTOOL sound codec set MuLaw --rate 8000 --channels 1").status, 0);
  EXPECT_EQ(Shell(folder, environment + "$VHTOOL sound codec get").output,
            "ULAW, 8000 Hz, 1 channel (" + (folder / "data/videohelper/WavCodec.wff") + ")\n");
  // The saved format is 8000 Hz, but --preferred keeps the input's 11025 Hz and takes only the
  // encoding.
  LCommandResult preferred = Shell(folder, environment + "$VHTOOL sound convert --quiet tone.wav preferred.wav --preferred && "
                                                         "$VHTOOL sound info preferred.wav");
  EXPECT_EQ(preferred.output,
            "preferred.wav: WAVE (Microsoft MULAW (CCITT u-Law)), 11025 Hz, 1 channel, ulaw, 11025 frames, 0:00:01.000\n")
      << "the preferred encoding at the input's rate";
}

// Rate, channels, gain, limit and cuts, on WAVE files, checked by sox; a cut equals the same part
// of the whole conversion, so seeking through the converter and limiter is exact.
TEST(VhtoolSound, RateChannelsGainLimitAndCuts) {
  LTempFolder folder("vhtool-sound-convert");
  // Three seconds of two summed sines at 0.7. +12 dB below multiplies that by about 3.98, far past
  // full scale.
  ASSERT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 in.wav synth 3 sine 1000 sine 1500 vol 0.7").output, "");
  ASSERT_EQ(Shell(folder, "$VHTOOL sound convert in.wav mono48.wav --rate 48000 --channels 1").status, 0);
  // Three seconds at 48000 Hz is 144000 frames, shown as 144000 samples for the mono file.
  EXPECT_EQ(Shell(folder, "sox --i -r mono48.wav; sox --i -c mono48.wav; sox --i -s mono48.wav").output,
            "48000\n1\n144000\n");
  LCommandResult limited = Shell(folder, "$VHTOOL sound convert --quiet in.wav loud.wav --gain 12 --limit -3 && "
                                         "sox loud.wav -n stats 2>&1 | grep \"Pk lev\"");
  ASSERT_EQ(limited.status, 0) << limited.output;
  // Parses the first number on sox's "Pk lev dB" line.
  double peak = std::stod(limited.output.substr(limited.output.find_first_of("-0123456789")));
  EXPECT_LE(peak, -3.0) << limited.output;
  // The peak must sit near the -3 dB limit, not merely below it.
  EXPECT_GE(peak, -3.5) << limited.output << ": limited, not lowered further";
  ASSERT_EQ(Shell(folder, "$VHTOOL sound convert in.wav whole.wav --rate 48000 --gain 12 --limit -3 && "
                          "$VHTOOL sound convert in.wav cut.wav --rate 48000 --gain 12 --limit -3 --start 1.25 --duration 0:00:00.5")
                .status,
            0);
  // 0.5 s at 48000 Hz is 24000 frames. The duration is given in h:mm:ss form.
  EXPECT_EQ(Shell(folder, "sox --i -s cut.wav").output, "24000\n");
  // Both headers are taken as 46 bytes. The cut starts at 1.25 × 48000 = 60000 frames × 4 bytes
  // into the whole file's data and runs 24000 × 4 = 96000 bytes.
  EXPECT_EQ(Shell(folder, "cmp <(tail -c +47 cut.wav) <(tail -c +$((46 + 60000 * 4 + 1)) whole.wav | head -c 96000) && echo same")
                .output,
            "same\n");

  struct Case {
    std::string arguments;
    const char* says;
  } cases[] = {
      {"in.wav out.wav --channels 0", "--channels wants"},
      {"in.wav out.wav --gain 43", "--gain wants"},
      {"in.wav out.wav --limit 0.5", "--limit wants"},
      {"in.wav out.wav --start 1s", "--start wants"},
      {"in.wav out.wav --rate 768001", "--rate wants 1 to 768000 Hz"},
  };
  // Each out-of-range option is a usage error with status 2.
  for (const Case& c : cases) {
    LCommandResult run = Shell(folder, "$VHTOOL sound convert " + c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

// MP3 and AAC outputs through the codec libraries, read back by ffprobe; they are not inputs.
TEST(VhtoolSound, MP3AndAACOutputs) {
  LTempFolder folder("vhtool-sound-encoded");
  std::string environment = "XDG_DATA_HOME=$PWD/data ";
  ASSERT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 440 vol 0.5").output, "");
  LCommandResult mp3 = Shell(folder, environment + "$VHTOOL sound convert --quiet in.wav out.mp3 --bitrate 128 && "
                                                   "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate "
                                                   "-of csv=p=0 out.mp3");
  // --bitrate 128 reads back as 128000 bit/s, so the option is in kbit/s.
  EXPECT_EQ(mp3.output, "mp3,44100,2,128000\n");
  LCommandResult aac = Shell(folder, environment + "$VHTOOL sound convert --quiet in.wav out.aac --channels 1 && "
                                                   "ffprobe -v error -count_packets -show_entries "
                                                   "stream=codec_name,sample_rate,channels,nb_read_packets -of csv=p=0 out.aac");
  // 88200 frames / 1024 = 86.1, so 87 packets hold the input, plus one of encoder delay, giving
  // 88.
  EXPECT_EQ(aac.output, "aac,44100,1,88\n") << "2 s in packets of 1024, one of delay and the rest of the last";
  LCommandResult length = Shell(folder, "ffmpeg -v error -i out.aac -f s16le - | wc -c");
  // Mono 16-bit is 2 bytes per frame: 2 × 88200 bytes of input plus up to one 1024-frame packet
  // (2048 bytes) of slack.
  EXPECT_NEAR(std::stod(length.output), 2 * 88200 + 2048, 2048) << "the whole input, nothing lost at the end";

  struct Case {
    std::string arguments;
    int status;
    const char* says;
  } cases[] = {
      {"sound info out.mp3", 0, "out.mp3: MPEG audio layer III, 44100 Hz, 2 channels, mp3, "},
      {"sound convert out.aac back.wav", 1, "written here, not read"},
      {"sound convert in.wav out.wav --bitrate 128", 2, "--bitrate is for .mp3, .aac, .opus, .ogg and .m4a"},
      {"sound convert in.wav out.mp3 --bitrate 2000", 2, "--bitrate wants"},
      {"sound convert -y in.wav out.aac --rate 4000", 1, "AAC cannot be encoded at 4000 Hz"},
      {"sound convert -y in.wav out.aac --rate 37800", 1, "37800 Hz with 2 channels (1 to 6 or 8 channels at 96000, "
                                                       "88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, "
                                                       "12000, 11025, 8000 or 7350 Hz; --rate 32000 converts)"},
  };
  for (const Case& c : cases) {
    LCommandResult run = Shell(folder, environment + "$VHTOOL " + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

// Every kind of WAVE file a user has, in and out: wide samples kept exactly where nothing changes
// them, GSM 6.10 both ways, MP3 read, RF64 written, and a plain WAVE output past 4 GiB refused
// before a byte is written.
TEST(VhtoolSound, EveryKindOfWaveFile) {
  LTempFolder folder("vhtool-sound-kinds");
  std::string environment = "XDG_DATA_HOME=$PWD/data ";
  // A 24-bit noisy tone, an 8 kHz mono sweep for GSM, and a 32-bit float copy of the 24-bit file.
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 24 in24.wav synth 1 sine 1000 whitenoise vol 0.4 && "
                          "sox -n -r 8000 -c 1 -b 16 speech.wav synth 2 sine 300-2000 vol 0.5 && "
                          "sox in24.wav -e floating-point -b 32 inf.wav")
                .output,
            "");
  // The same encoding gives the same samples; pcm16 gives sox's -D -b 16.
  struct Same {
    const char* input;
    const char* encoding;
    const char* compareWith;  // sox options for the reference
  } same[] = {
      {"in24.wav", "pcm24", ""}, {"inf.wav", "float", ""}, {"in24.wav", "pcm16", "-D -b 16"}, {"inf.wav", "pcm16", "-D -b 16"}};
  // The output and the reference are both decoded to raw by sox and compared with cmp. Any failing
  // step makes the status non-zero. out.wav is removed for the next case.
  for (const Same& c : same) {
    LCommandResult run = Shell(folder, environment + "$VHTOOL sound convert " + c.input + " out.wav --encoding " + c.encoding +
                                           " && sox -V1 out.wav -t raw ours.raw && sox -V1 " + c.input + " " + c.compareWith +
                                           " -t raw theirs.raw && cmp ours.raw theirs.raw && rm out.wav");
    EXPECT_EQ(run.status, 0) << c.input << " as " << c.encoding << "\n" << run.output;
  }
  LCommandResult pcm32 = Shell(folder, "$VHTOOL sound convert in24.wav out32.wav --encoding pcm32 && sox --i out32.wav");
  // pcm32 widens the 24-bit input to a 32-bit file.
  EXPECT_NE(pcm32.output.find("Precision      : 32-bit"), std::string::npos) << pcm32.output;

  // GSM 6.10: written, then read by sox, ffprobe and ourselves.
  LCommandResult gsm = Shell(folder, environment + "$VHTOOL sound convert --quiet speech.wav gsm.wav --encoding gsm && "
                                                   "$VHTOOL sound info gsm.wav && sox --i -e gsm.wav && "
                                                   "ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 gsm.wav");
  // Two seconds at 8000 Hz is 16000 frames. sox names the encoding GSM, and ffprobe reads gsm_ms
  // at 2 s.
  EXPECT_EQ(gsm.output,
            "gsm.wav: WAVE (Microsoft GSM 6.10), 8000 Hz, 1 channel, gsm, 16000 frames, 0:00:02.000\n"
            "GSM\ngsm_ms,2.000000\n");
  for (const auto& [arguments, says] : {std::pair{"in24.wav x.wav --encoding gsm", "GSM 6.10 is mono"},
                                        std::pair{"speech.wav x.wav --encoding gsm --rf64", "--rf64 is not for GSM"},
                                        std::pair{"speech.wav x.raw --rf64", "--rf64 is for .wav outputs"}}) {
    LCommandResult refused = Shell(folder, environment + "$VHTOOL sound convert " + arguments);
    EXPECT_EQ(refused.status, 2) << arguments;
    EXPECT_NE(refused.output.find(says), std::string::npos) << refused.output;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x.wav"));

  // RF64: read back by sox and ffprobe.
  LCommandResult rf64 = Shell(folder, "$VHTOOL sound convert --quiet in24.wav rf.wav --rf64 --encoding pcm24 && head -c 4 rf.wav && "
                                      "echo && sox --i -s rf.wav && ffprobe -v error -show_entries stream=duration_ts "
                                      "-of csv=p=0 rf.wav");
  // The file starts with the RF64 tag. sox and ffprobe both count 48000 frames, one second at 48
  // kHz.
  EXPECT_EQ(rf64.output, "RF64\n48000\n48000\n");
  EXPECT_EQ(Shell(folder, "$VHTOOL sound info rf.wav").output,
            "rf.wav: RF64 WAVE (Microsoft PCM Format), 48000 Hz, 2 channels, s24le, 48000 frames, 0:00:01.000\n");

  // Past 4 GiB: 2.2 GB of 16-bit samples become 4.4 GB at 32 bits; refused before writing.
  ASSERT_EQ(Shell(folder, "truncate -s 2200000000 big.raw").status, 0);
  // big.raw is 2,200,000,000 bytes made by truncate. As 32-bit it would be 4.4 GB, past 4 GiB =
  // 4,294,967,296 bytes.
  std::string big = "$VHTOOL sound convert --input-encoding s16le --input-rate 48000 --input-channels 2 big.raw big.wav ";
  LCommandResult refused = Shell(folder, big + "--encoding pcm32");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("would pass the 4 GiB of a WAVE file; --rf64 writes RF64"), std::string::npos) << refused.output;
  EXPECT_FALSE(std::filesystem::exists(folder / "big.wav"));
  // Written in full, pcm16 would be 2.2 GB, under 4 GiB. The 0.5 s cut keeps the run short.
  LCommandResult fits = Shell(folder, big + "--encoding pcm16 --duration 0.5");
  EXPECT_EQ(fits.status, 0) << fits.output;

  // Without the codec libraries, GSM and MP3 say there is no decoder.
  ASSERT_EQ(Shell(folder, "ffmpeg -v error -i speech.wav -c:a libmp3lame in.mp3").status, 0);
  // An empty data folder, with component installation turned off, gives info no decoder for GSM or
  // MP3. Each file must fail with status 1.
  for (const char* file : {"gsm.wav", "in.mp3"}) {
    LCommandResult none = Shell(folder, "XDG_DATA_HOME=$PWD/empty VIDEOHELPER_NO_COMPONENT_INSTALL=1 $VHTOOL sound info " +
                                            std::string(file));
    EXPECT_EQ(none.status, 1) << file;
    EXPECT_NE(none.output.find("no decoder for it here"), std::string::npos) << none.output;
  }
}

// Peak and RMS against sox's stats on material made exactly by Python: quiet (a ±1 LSB square
// wave, noise of σ = 3 LSB), loud, DC on two channels; digital silence says so.
TEST(VhtoolSound, StatisticsAsSoxMeasuresThem) {
  LTempFolder folder("vhtool-sound-stats");
  // A fixed seed of 7 makes the Gaussian noise the same on every run. All five files are 8000 Hz
  // 16-bit.
  ASSERT_EQ(Shell(folder, "python3 -c \"import wave, struct, random, math\n"
                          "random.seed(7)\n"
                          "def put(name, channels, frames):\n"
                          "    w = wave.open(name, \\\"wb\\\"); w.setnchannels(channels); w.setsampwidth(2); w.setframerate(8000)\n"
                          "    w.writeframes(b\\\"\\\".join(struct.pack(\\\"<%dh\\\" % channels, *f) for f in frames)); w.close()\n"
                          "put(\\\"square.wav\\\", 1, [(1 if i // 4 % 2 else -1,) for i in range(8000)])\n"
                          "put(\\\"noise.wav\\\", 1, [(round(random.gauss(0, 3)),) for i in range(8000)])\n"
                          "put(\\\"loud.wav\\\", 1, [(round(32000 * math.sin(i * 0.1)),) for i in range(8000)])\n"
                          "put(\\\"dc.wav\\\", 2, [(1000, -300)] * 8000)\n"
                          "put(\\\"silence.wav\\\", 1, [(0,)] * 8000)\"")
                .output,
            "");
  for (const char* name : {"square.wav", "noise.wav", "loud.wav", "dc.wav"}) {
    SCOPED_TRACE(name);
    LCommandResult ours = Shell(folder, std::string("$VHTOOL sound info --stats ") + name + " | tail -1");
    // awk takes the fourth field of sox's "Pk lev dB" and "RMS lev dB" lines. For the two-channel
    // dc.wav that is the overall column.
    LCommandResult sox = Shell(folder, std::string("sox ") + name +
                                           " -n stats 2>&1 | awk \"/Pk lev dB/ { p = \\$4 } /RMS lev dB/ { r = \\$4 } "
                                           "END { print p, r }\"");
    double peak = 0, rms = 0, soxPeak = 0, soxRms = 0;
    ASSERT_EQ(std::sscanf(ours.output.c_str(), "  peak %lf dBFS, RMS %lf dBFS", &peak, &rms), 2) << ours.output;
    ASSERT_EQ(std::sscanf(sox.output.c_str(), "%lf %lf", &soxPeak, &soxRms), 2) << sox.output;
    // Both measures must agree with sox within 0.1 dB.
    EXPECT_NEAR(peak, soxPeak, 0.1);
    EXPECT_NEAR(rms, soxRms, 0.1);
  }
  EXPECT_EQ(Shell(folder, "$VHTOOL sound info --stats silence.wav | tail -1").output, "  digital silence: every sample is 0\n");
}

// Cuts through the limiter, on rising and falling bursts, equal the same frames of the whole
// conversion byte for byte (the limiter's state after the seek is the whole conversion's).
TEST(VhtoolSound, CutsThroughTheLimiterEqualTheWhole) {
  LTempFolder folder("vhtool-sound-cuts");
  // tremolo at 0.7 Hz and full depth makes bursts that rise and fall. whole.wav is the reference
  // conversion.
  ASSERT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 bursts.wav synth 4 sine 440 sine 660 tremolo 0.7 100 && "
                          "$VHTOOL sound convert bursts.wav whole.wav --gain 12 --limit -6 --quiet")
                .output,
            "");
  struct Cut {
    const char* start;
    const char* duration;
    // 0.02 × 44100 = 882, 1.25 × 44100 = 55125, 2.9 × 44100 = 127890. The durations are 22050,
    // 33075 and 44100 frames, and 2.9 + 1 stays within the 4 s.
    int firstFrame, frames;
  } cuts[] = {{"0.02", "0.5", 882, 22050}, {"1.25", "0.75", 55125, 33075}, {"2.9", "1", 127890, 44100}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.start);
    std::string name = std::string("cut") + cut.start + ".wav";
    LCommandResult run = Shell(folder, "$VHTOOL sound convert bursts.wav " + name + " --gain 12 --limit -6 --quiet --start " +
                                           cut.start + " --duration " + cut.duration + " && sox --i -s " + name);
    ASSERT_EQ(run.output, std::to_string(cut.frames) + "\n");
    std::vector<uint8_t> whole = ReadWholeFile(folder / "whole.wav"), part = ReadWholeFile(folder / name.c_str());
    // A 46-byte header plus 4 bytes per 16-bit stereo frame.
    ASSERT_EQ(part.size(), 46u + size_t(cut.frames) * 4);
    ASSERT_GE(whole.size(), 46u + size_t(cut.firstFrame + cut.frames) * 4);
    // The cut's samples must equal the whole file's from firstFrame on.
    EXPECT_TRUE(std::equal(part.begin() + 46, part.end(), whole.begin() + 46 + cut.firstFrame * 4));
  }
}

// A 5.1 WAVE made by sox mixed down as sox's remix mixes it with the same (ITU-R BS.775) weights,
// within 1 LSB; more channels than are handled, and rates out of bounds, are refused up front; a
// table too large for the exact ratio is said on the terminal.
TEST(VhtoolSound, DownmixRateBoundsAndRefusals) {
  LTempFolder folder("vhtool-sound-downmix");
  // Each of the six channels has its own sine, so a wrong weight or channel shows. -D turns off
  // sox's dither so its output repeats exactly.
  ASSERT_EQ(Shell(folder, "sox -D -n -r 48000 -c 6 -b 16 six.wav synth 1 sine 200 sine 300 sine 400 sine 50 sine 500 "
                          "sine 600 vol 0.9 && sox -D -n -r 8000 -c 3 -b 16 three.wav synth 0.1 sine 300")
                .output,
            "");
  const std::string front = "0.41421356237", side = "0.29289321881";  // 1 and 0.7071 over 1 + 2 × 0.7071
  // Left is ch1·front + ch3·side + ch5·side, and right is ch2·front + ch3·side + ch6·side. Channel
  // 4 is in neither.
  ASSERT_EQ(Shell(folder, "$VHTOOL sound convert six.wav ours.raw --channels 2 --quiet && "
                          "sox -D six.wav -t raw -e signed -b 16 -L sox.raw remix -m 1v" + front + ",3v" + side + ",5v" + side +
                          " 2v" + front + ",3v" + side + ",6v" + side)
                .output,
            "");
  std::vector<uint8_t> ours = ReadWholeFile(folder / "ours.raw"), theirs = ReadWholeFile(folder / "sox.raw");
  // 48000 frames × 2 channels × 2 bytes = 192000.
  ASSERT_EQ(ours.size(), 48000u * 4);
  ASSERT_EQ(ours.size(), theirs.size());
  int worst = 0;
  for (size_t i = 0; i < ours.size(); i += 2)
    worst = std::max(worst, std::abs(int16_t(ours[i] | ours[i + 1] << 8) - int16_t(theirs[i] | theirs[i + 1] << 8)));
  EXPECT_LE(worst, 1);
  LCommandResult loud = Shell(folder, "$VHTOOL sound convert six.wav loud.wav --channels 1 --limit -1 --quiet && "
                                      "sox loud.wav -n stats 2>&1 | grep \"Pk lev\"");
  ASSERT_EQ(loud.status, 0) << loud.output;
  EXPECT_LE(std::stod(loud.output.substr(loud.output.find_first_of("-0123456789"))), -1.0) << "at its level, limited";

  // Three channels up to five is refused. It is run twice to check the status and the text
  // separately.
  EXPECT_EQ(Shell(folder, "$VHTOOL sound convert three.wav five.wav --channels 5").status, 2);
  EXPECT_NE(Shell(folder, "$VHTOOL sound convert three.wav five.wav --channels 5").output.find("up to 8 mix down"),
            std::string::npos);
  // The later --input-rate is the one range-checked here. The refusal comes before x.raw exists.
  LCommandResult huge = Shell(folder, "$VHTOOL sound convert " + std::string(kDescribed) + " --input-rate 10000000 three.wav x.raw");
  EXPECT_EQ(huge.status, 2);
  EXPECT_NE(huge.output.find("--input-rate wants 1 to 768000 Hz"), std::string::npos) << huge.output;
  EXPECT_FALSE(std::filesystem::exists(folder / "x.raw"));

  // 8000 to 7999 needs 7999 phases, within the limit. Only sox's rate is printed, so vhtool said
  // nothing.
  LCommandResult near = Shell(folder, "$VHTOOL sound convert three.wav near.wav --rate 7999 --quiet && sox --i -r near.wav");
  EXPECT_EQ(near.output, "7999\n") << "7999 phases: exact, nothing said";
  ASSERT_EQ(Shell(folder, "sox -D -n -r 192000 -c 1 -b 16 high.wav synth 0.2 sine 1000").output, "");
  // 192000 to 191999 would need 191999 phases, past 131072. The rate is approximated with a
  // message despite --quiet, and the run still exits 0.
  LCommandResult approximated = Shell(folder, "$VHTOOL sound convert high.wav odd.wav --rate 191999 --quiet");
  EXPECT_EQ(approximated.status, 0);
  EXPECT_NE(approximated.output.find("exact filter table would need more than 131072 phases"), std::string::npos)
      << approximated.output;
}

// MP3 files of 20 s at a constant and a variable bit rate carry LAME's finished tag: ffprobe reads
// their true duration and ffmpeg decodes exactly the input's samples (the encoder's delay and
// padding dropped). The sweep fades in: a variable-rate file's first frames are cheap, so a length
// guessed from them would be far off. An empty input gives neither an MP3 nor an AAC file, and the
// same answer.
TEST(VhtoolSound, MP3FilesKnowTheirLengthAndEmptyInputIsRefused) {
  LTempFolder folder("vhtool-sound-mp3-length");
  // The MP3 encoder setting set below is stored in the config folder here.
  std::string environment = "XDG_DATA_HOME=$PWD/data XDG_CONFIG_HOME=$PWD/config ";
  // The sweep fades in over 4 s. trim 0 0 makes empty.wav with no frames.
  ASSERT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 in.wav synth 20 sine 300-3000 vol 0.5 fade t 4 && "
                          "sox -n -r 44100 -c 2 -b 16 empty.wav trim 0 0")
                .output,
            "");
  for (const char* bitRate : {"constant", "variable"}) {
    SCOPED_TRACE(bitRate);
    std::string settings = environment + "$VHTOOL settings set MP3Encoder ConstantBitRate " +
                           (std::string(bitRate) == "constant" ? "1" : "0");
    ASSERT_EQ(Shell(folder, settings).status, 0);
    // rm -f clears the first run's out.mp3 before the second run.
    LCommandResult run = Shell(folder, environment + "rm -f out.mp3 && $VHTOOL sound convert in.wav out.mp3 --quiet && "
                                                     "ffprobe -v error -show_entries format=duration -of csv=p=0 out.mp3");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NEAR(std::stod(run.output), 20.0, 0.1) << run.output;
    LCommandResult bytes = Shell(folder, "ffmpeg -v error -i out.mp3 -f s16le - | wc -c");
    // 20 × 44100 frames × 4 bytes = 3,528,000 bytes, with no encoder delay or padding left in.
    EXPECT_EQ(bytes.output, std::to_string(20 * 44100 * 4) + "\n");
  }
  // Both encoders refuse the empty input with the same message, and neither file is created.
  for (const char* output : {"empty.mp3", "empty.aac"}) {
    LCommandResult run = Shell(folder, environment + "$VHTOOL sound convert empty.wav " + output);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output, std::string("vhtool sound: ") + output + ": no sound to encode (the input is empty)\n");
    EXPECT_FALSE(std::filesystem::exists(folder / output));
  }
}
