// vhtool mux from the containers users have (MP4 with a B-pyramid and AAC, Matroska with open GOPs
// at 29.97 and MP3, a transport stream with B-frames and AAC in ADTS), made by ffmpeg in the test: the
// pictures leave exactly as they came (ffmpeg's framemd5 of input and output), BDAV streams hold
// the decoder model's timing and libbluray reads an entry point at every key frame, and the sound
// is carried or converted and lasts as long as the pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LBlurayClipInfo.h"
#include "tests/support/LStreamTiming.h"
#include "tests/tools/VhtoolShell.h"

namespace {

// One folder serves every test in the suite: the three inputs are made once, and later tests see
// the files earlier ones leave unless those tests remove them.
class VhtoolMuxMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new LTempFolder("vhtool-mux-media");
    const std::string video = "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=";
    const std::string sound = " -f lavfi -i sine=frequency=440:sample_rate=";
    // Each input lasts 2 s: pyramid.mp4 and bframes.ts at 25 frames/s with a key frame every 25
    // give 50 pictures and 2 key frames, and opengop.mkv at 30000/1001 with a key frame every 30
    // gives 60 and 2, the counts the BDAV cases expect.
    std::string made =
        Shell(*folder, video + "25" + sound + "48000 -t 2 -c:v libx264 -preset veryfast -x264-params "
                       "bframes=3:b-pyramid=normal:keyint=25 -c:a aac -b:a 96k pyramid.mp4 && " +
                       video + "30000/1001" + sound + "44100 -t 2 -c:v libx264 -preset veryfast -x264-params "
                       "bframes=2:open-gop=1:keyint=30 -c:a libmp3lame opengop.mkv && " +
                       video + "25" + sound + "48000 -t 2 -c:v libx264 -preset veryfast -bf 2 -g 25 -c:a aac bframes.ts")
            .output;
    // With -v error, ffmpeg writes nothing unless something fails, so any output means an input
    // was not made.
    ASSERT_EQ(made, "");
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  // The sixth comma-separated field of each framemd5 line is a picture's hash, and the lines
  // starting with # are dropped, so two files compare equal when they decode to the same pictures
  // in the same order, whatever their container or timestamps.
  static std::string Frames(const std::string& file) {
    return Shell(*folder, "ffmpeg -v error -i " + file + " -map 0:v -f framemd5 - | grep -v ^# | cut -d, -f6").output;
  }
  // Passing csv=p=0 drops section names, grep . drops blank lines, and uniq folds adjacent repeats
  // into one.
  static std::string Probe(const std::string& file, const std::string& what) {
    // A transport stream states its streams again in its program: once is enough.
    return CommandOutput("ffprobe -v error " + what + " -of csv=p=0 '" + (*folder / file.c_str()) + "' | grep . | uniq");
  }
  // Seconds of the first sound stream, decoded.
  static double SoundSeconds(const std::string& file) {
    // The sound is decoded to mono 16-bit samples, so bytes / 2 is the number of samples: 192000
    // bytes at 48000 Hz is 96000 samples, or 2.0 s. A file with no sound stream gives an empty
    // rate and 0.
    std::string rate = Probe(file, "-select_streams a:0 -show_entries stream=sample_rate");
    std::string bytes = CommandOutput("ffmpeg -v error -i '" + (*folder / file.c_str()) + "' -map 0:a:0 -ac 1 -f s16le - | wc -c");
    return rate.empty() ? 0 : std::stod(bytes) / 2 / std::stod(rate);
  }
  static LTempFolder* folder;
};
LTempFolder* VhtoolMuxMedia::folder = nullptr;

// The PTS of the video PES that starts at source packet `number`, -1 when none starts there.
int64_t VideoPESStartPts(const std::vector<unsigned char>& stream, uint32_t number) {
  // Each source packet is a 4-byte header followed by a 188-byte transport packet, so packet n's
  // transport packet starts at n * 192 + 4, and 0x47 is its sync byte.
  size_t at = size_t(number) * 192 + 4;
  if (at + 188 > stream.size() || stream[at] != 0x47) return -1;
  const unsigned char* p = &stream[at];
  // The PID is the 13 bits after the first flags; 0x40 marks a packet whose payload starts a PES,
  // and only PID 0x1011 is looked at.
  int pid = (p[1] & 0x1F) << 8 | p[2];
  if (pid != 0x1011 || !(p[1] & 0x40)) return -1;
  // When the adaptation field flag 0x20 is set, its length byte p[4] and the field itself come
  // before the payload.
  size_t payload = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
  const unsigned char* pes = p + payload;
  // A video PES starts with 00 00 01 E0, and the top bit of byte 7 says a PTS follows at byte 9.
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] != 0xE0 || !(pes[7] & 0x80)) return -1;
  const unsigned char* t = pes + 9;
  // The 33-bit PTS is spread over five bytes between marker bits: 3 bits from t[0], 8 from t[1], 7
  // from t[2], 8 from t[3] and 7 from t[4].
  return int64_t(t[0] >> 1 & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 | int64_t(t[3]) << 7 | t[4] >> 1;
}

}  // namespace

TEST_F(VhtoolMuxMedia, ToBDAVWithoutFpsWithEntryPointsAtKeyFrames) {
  struct Case {
    const char* input;
    int pictures, keyFrames;
  } cases[] = {{"pyramid.mp4", 50, 2}, {"opengop.mkv", 60, 2}, {"bframes.ts", 50, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    LCommandResult run = Shell(*folder, std::string("$VHTOOL mux -y ") + c.input + " -o 00001.m2ts");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::to_string(c.pictures) + " pictures (" + std::to_string(c.keyFrames) + " key frames)"),
              std::string::npos) << run.output;
    EXPECT_NE(run.output.find("converted to LPCM 96 kHz stereo 24-bit"), std::string::npos) << run.output;
    std::string stream = *folder / "00001.m2ts";
    EXPECT_EQ(StreamTimingFaults(stream), "");
    EXPECT_EQ(Frames("00001.m2ts"), Frames(c.input)) << "the pictures as they came";
    EXPECT_EQ(Probe("00001.m2ts", "-select_streams v -show_entries stream=r_frame_rate"),
              Probe(c.input, "-select_streams v -show_entries stream=r_frame_rate"));
    // Reordered pictures: PES with a decoding time before their presentation time.
    std::string times = Probe("00001.m2ts", "-select_streams v -show_entries packet=pts,dts,flags");
    std::istringstream lines(times);
    std::vector<int64_t> keyPts;
    int reordered = 0;
    for (std::string line; std::getline(lines, line);) {
      long long pts = 0, dts = 0;
      char flags[8] = {};
      // Lines that do not yield all three fields are skipped.
      if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &pts, &dts, flags) != 3) continue;
      reordered += pts != dts;
      // The low 9 bits are cleared before the clip's entry points are compared against them: 3600
      // & ~511 is 3584.
      if (flags[0] == 'K') keyPts.push_back(pts & ~int64_t(511));
    }
    // More than half the packets having a decoding time unlike their presentation time shows the B
    // pictures kept their order.
    EXPECT_GT(reordered, c.pictures / 2);
    // The key frames of the open GOPs are I pictures at a recovery point, not IDR pictures.
    ASSERT_EQ(keyPts.size(), size_t(c.keyFrames)) << times;
    LBlurayClip clip = ReadBlurayClip(*folder / "00001.clpi");
    ASSERT_TRUE(clip.read);
    ASSERT_EQ(clip.entryPoints.size(), keyPts.size());
    std::ifstream file(stream, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < keyPts.size(); ++i) {
      EXPECT_EQ(clip.entryPoints[i].pts, keyPts[i]) << "entry point " << i;
      // The entry point's packet number must land on the start of a video PES whose PTS matches; a
      // -1 from VideoPESStartPts does not match.
      int64_t startPts = VideoPESStartPts(bytes, clip.entryPoints[i].packet);
      EXPECT_EQ(startPts & ~int64_t(511), clip.entryPoints[i].pts) << "entry point " << i << " starts its picture's PES";
    }
    // The expected length is 60 pictures × 1.001 / 30 = 2.002 s for opengop.mkv, and 50 × 0.04 =
    // 2.0 s for the others, within 11 ms.
    EXPECT_NEAR(SoundSeconds("00001.m2ts"), c.pictures * (c.pictures == 60 ? 1.001 / 30 : 0.04), 0.011);
  }
}

TEST_F(VhtoolMuxMedia, ToMP4MatroskaAndAVIWithTheSoundCarriedOrConverted) {
  struct Case {
    const char* input;
    const char* output;
    const char* soundCodec;
    const char* says;
    double seconds;
  } cases[] = {
      {"pyramid.mp4", "clip.mp4", "aac", "aac 48000 Hz mono, carried as it is", 2.0},
      {"pyramid.mp4", "clip.avi", "mp3", "aac 48000 Hz mono, converted to MP3", 2.0},
      {"opengop.mkv", "clip.avi", "mp3", "mp3 44100 Hz mono, carried as it is", 2.002},
      {"opengop.mkv", "clip.mkv", "aac", "converted to AAC", 2.002},
      {"bframes.ts", "clip.mp4", "aac", "aac 48000 Hz mono, converted to AAC", 2.0},  // ADTS: no configuration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    LCommandResult run = Shell(*folder, std::string("$VHTOOL mux ") + c.input + " -o " + c.output);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(Frames(c.output), Frames(c.input));
    EXPECT_EQ(CommandOutput("ffmpeg -v error -i '" + (*folder / c.output) + "' -f null - 2>&1"), "");
    EXPECT_EQ(Probe(c.output, "-select_streams a -show_entries stream=codec_name"), std::string(c.soundCodec) + "\n");
    // Within a packet of sound and what the codec adds (AAC's priming, LAME's delay).
    EXPECT_NEAR(SoundSeconds(c.output), c.seconds, 0.06) << "the sound lasts as long as the pictures";
    // Only when the sound is carried into MP4 must its decoded samples equal the input's, hash for
    // hash.
    if (std::string(c.says).ends_with("carried as it is") && std::string(c.output).ends_with(".mp4")) {
      // MP4 states AAC's priming as the input did: the sound decodes as the input's does.
      auto sound = [](const std::string& file) {
        return CommandOutput("ffmpeg -v error -i '" + (*folder / file.c_str()) + "' -map 0:a -f md5 -");
      };
      EXPECT_EQ(sound(c.output), sound(c.input));
    }
    // Removing each output keeps cases that reuse a name independent, and keeps the folder's
    // listing for the later test.
    std::remove((*folder / c.output).c_str());
  }
}

TEST_F(VhtoolMuxMedia, SoundTracksAndRefusals) {
  // The files made here are two.mkv with a second, 32 kHz sound track, and vfr.mkv, whose first 20
  // pictures are 40 ms apart and the rest 60 ms (picture 20 at 800 ms, 21 at 860), kept by
  // passthrough. Also mpeg4.mkv, which holds no H.264, and damaged.ts, which is bframes.ts with
  // 1880 bytes cut from its middle.
  ASSERT_EQ(Shell(*folder, "ffmpeg -v error -i pyramid.mp4 -f lavfi -i sine=sample_rate=32000 -t 2 -map 0 -map 1 -c:v copy "
                           "-c:a aac two.mkv && ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -vf "
                           "\"settb=1/1000,setpts=if(lt(N\\,20)\\,N*40\\,800+(N-20)*60)\" -fps_mode passthrough "
                           "-enc_time_base 1/1000 -c:v libx264 -preset ultrafast vfr.mkv && ffmpeg -v error -f lavfi "
                           "-i testsrc2=size=320x240:rate=25 -t 1 -c:v mpeg4 mpeg4.mkv && sox -n -r 48000 -c 2 "
                           "tone.wav synth 1 sine 440 && (head -c 56400 bframes.ts; tail -c +58281 bframes.ts) > damaged.ts")
                .output,
            "");
  LCommandResult second = Shell(*folder, "$VHTOOL mux two.mkv --audio-track 2 -o second.mp4");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(Probe("second.mp4", "-select_streams a -show_entries stream=sample_rate"), "32000\n");
  LCommandResult none = Shell(*folder, "$VHTOOL mux two.mkv --no-audio -o none.m2ts");
  ASSERT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(Probe("none.m2ts", "-select_streams a -show_entries stream=codec_name"), "");
  LCommandResult given = Shell(*folder, "$VHTOOL mux two.mkv --audio tone.wav -o given.avi");
  ASSERT_EQ(given.status, 0) << given.output;
  EXPECT_NEAR(SoundSeconds("given.avi"), 2.0, 0.06) << "padded with silence to the pictures' length";
  EXPECT_NE(given.output.find("vhtool mux: warning: tone.wav: the sound lasts 1.000 s, the picture 2.000 s: the sound "
                              "is padded with silence"),
            std::string::npos)
      << given.output;
  LCommandResult variable = Shell(*folder, "$VHTOOL mux vfr.mkv -o vfr.mp4");
  ASSERT_EQ(variable.status, 0) << variable.output;
  EXPECT_EQ(Frames("vfr.mp4"), Frames("vfr.mkv"));
  EXPECT_EQ(Probe("vfr.mp4", "-select_streams v -show_entries packet=pts_time"),
            Probe("vfr.mkv", "-select_streams v -show_entries packet=pts_time"))
      << "every picture at its own time";
  // The listing is taken after the runs that succeed, so each refusal below, including the
  // size-limited run, must add no file.
  std::vector<std::string> files = FilesIn(*folder);

  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"mux tone.wav -o out.m2ts", 1, "no H.264 pictures"},
      {"mux mpeg4.mkv -o out.mp4", 1, "no H.264 pictures"},
      {"mux vfr.mkv -o out.m2ts", 1, "variable-rate stream), which a BDAV stream cannot carry"},
      {"mux vfr.mkv -o out.avi", 1, "which AVI cannot carry"},
      {"mux two.mkv --audio-track 3 -o out.mp4", 1, "no sound track 3 (it has 1 sound aac"},
      {"mux two.mkv --audio-track 0 -o out.mp4", 2, "--audio-track wants"},
      {"mux two.mkv --audio-track 1 --no-audio -o out.mp4", 2, "one of --audio, --audio-track and --no-audio"},
      {"mux damaged.ts -o out.m2ts", 1, "damaged.ts at byte "},
      {"mux two.mkv -o two.mkv", 2, "are one file"},
      {"mux two.mkv -o second.mp4 -n", 1, "second.mp4: exists"},
      {"mux two.mkv -o - --clpi out.clpi", 2, "unknown output type \"\""},
      {"mux two.mkv -o - --format mp4", 1, "-: standard output cannot take this format"},
      {"mux missing.mkv -o out.mp4", 1, "missing.mkv"},
  };
  for (const Case& c : cases) {
    LCommandResult run = Shell(*folder, std::string("$VHTOOL ") + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    // Wrong command lines, answered with status 2, must say so in exactly one line.
    if (c.status == 2) {
      EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << "one line: " << run.output;
    }
  }
  // The shell's file size limit makes a write fail with "File too large"; exec makes the exit
  // status vhtool's own.
  LCommandResult limited = Shell(*folder, "ulimit -f 40; exec $VHTOOL mux pyramid.mp4 -o out.m2ts");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("File too large"), std::string::npos) << limited.output;
  EXPECT_EQ(FilesIn(*folder), files) << "nothing left behind";
}

// A container on standard input (read from a copy, so that MP4's index at its end can be reached)
// and a BDAV stream to standard output, its clip information named with --clpi.
TEST_F(VhtoolMuxMedia, StandardInputAndOutput) {
  // Standard output has no extension to tell the type, so --format m2ts is needed (without it, the
  // refusal case reports the type ""), and --clpi names the clip information.
  LCommandResult piped =
      Shell(*folder, "cat pyramid.mp4 | $VHTOOL mux - --no-audio -o - --format m2ts --clpi piped.clpi > piped.m2ts");
  ASSERT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(StreamTimingFaults(*folder / "piped.m2ts"), "");
  EXPECT_EQ(Frames("piped.m2ts"), Frames("pyramid.mp4"));
  LBlurayClip clip = ReadBlurayClip(*folder / "piped.clpi");
  ASSERT_TRUE(clip.read);
  // pyramid.mp4 has two key frames, so two entry points.
  EXPECT_EQ(clip.entryPoints.size(), 2u);
  LCommandResult carried = Shell(*folder, "$VHTOOL mux --quiet - -o fromstdin.mp4 < pyramid.mp4");
  ASSERT_EQ(carried.status, 0) << carried.output;
  // With --quiet, a successful run writes nothing.
  EXPECT_EQ(carried.output, "") << "--quiet";
  EXPECT_EQ(Probe("fromstdin.mp4", "-select_streams a -show_entries stream=codec_name"), "aac\n");
  EXPECT_EQ(Frames("fromstdin.mp4"), Frames("pyramid.mp4"));
}
