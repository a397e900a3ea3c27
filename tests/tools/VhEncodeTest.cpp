// vh-encode run as a person runs it (it starts a helper of its own), its files read back by
// ffprobe, ffmpeg, the decoder-model checker and libbluray: moving noise at about 30 Mbit/s into
// BDAV, exact frame rates in every container, saved settings that take effect, the tags of a
// YUV4MPEG2 clip, parameter sets once per key frame, the disc player's limits, refusals said in
// words; a run stopped by a signal, and outputs that are inputs, leave nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/LBlurayClipInfo.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LStreamTiming.h"
#include "tests/support/LTestFolders.h"
#include "tests/tools/VhEncodeFixture.h"

namespace {

TEST_F(VhEncode, MovingNoiseAtAbout30MbitsIsCleanAndLibblurayReadsItsClip) {
  ASSERT_EQ(Run("ffmpeg -v error -f lavfi -i testsrc=size=1280x720:rate=50,noise=alls=100:allf=t+u -t 2 "
                "-pix_fmt yuv420p -f yuv4mpegpipe noise.y4m").output,
            "");
  // At this quality the noise takes about 30 Mbit/s, with 4.6 Mbit/s of LPCM sound beside it.
  LCommandResult run = Run("$VHENCODE --quiet --quality 470 --keyint 25 --tone 440 noise.y4m -o noise.m2ts");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "") << "720p at 50 frames/s is a BDAV format, within what a BDAV player reads";
  double megabits = double(ReadWholeFile(folder / "noise.m2ts").size()) * 8 / 2 / 1e6;
  EXPECT_GT(megabits, 20) << "a stream of a high rate";
  EXPECT_EQ(StreamTimingFaults(folder / "noise.m2ts"), "");
  LBlurayClip clip = ReadBlurayClip(folder / "noise.clpi");
  ASSERT_TRUE(clip.read);
  ASSERT_EQ(clip.streams.size(), 2u);
  EXPECT_EQ(clip.streams[0].format, 5);
  EXPECT_EQ(clip.streams[0].rate, 6);
  EXPECT_EQ(clip.streams[1].codingType, 0x80);
  std::string keyFrames = Run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 noise.m2ts "
                              "| grep -c K").output;
  EXPECT_EQ(clip.entryPoints.size(), size_t(std::stoi(keyFrames))) << "every key frame, the first included";
}

// The pictures come through a pipe that stays open, so the run is stopped in the middle.
TEST_F(VhEncode, AStoppedRunLeavesNothing) {
  ASSERT_EQ(Run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -f yuv4mpegpipe in.y4m")
                .output,
            "");
  LCommandResult stopped = Run("mkfifo slow.y4m && { cat in.y4m; exec sleep 30; } > slow.y4m 2>/dev/null & "
                               "$VHENCODE --quiet --tone 440 slow.y4m -o out.m2ts & pid=$!; "
                               "until ls out.m2ts.* out.clpi.* >/dev/null 2>&1; do sleep 0.01; done; sleep 0.5; "
                               "kill -TERM $pid; wait $pid; echo status=$?; kill %1; rm slow.y4m");
  EXPECT_NE(stopped.output.find("status=143"), std::string::npos) << stopped.output;
  EXPECT_EQ(Left(), (std::vector<std::string>{"in.y4m"}));
}

TEST_F(VhEncode, OutputsThatAreInputsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(Run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -f yuv4mpegpipe in.y4m "
                "&& md5sum in.y4m > sum.txt && ln in.y4m in.clpi")
                .output,
            "");
  struct Case {
    const char* arguments;
    const char* says;
  } cases[] = {{"in.y4m -o out.m2ts --clpi in.y4m", "in.y4m: the clip information file and the input are one file"},
               {"in.y4m -o in.m2ts", "in.clpi: the clip information file and the input are one file"},
               {"in.y4m -o out.m2ts --clpi ./out.m2ts", "the clip information file and the output are one file"}};
  for (const Case& c : cases) {
    LCommandResult run = Run(std::string("$VHENCODE --quiet ") + c.arguments);
    EXPECT_EQ(run.status, 2) << "a mistake of the command line\n" << c.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << ": " << run.output;
  }
  EXPECT_EQ(Run("md5sum -c --quiet sum.txt").status, 0) << "the input is intact";
  EXPECT_EQ(Left(), (std::vector<std::string>{"in.clpi", "in.y4m", "sum.txt"}));
}

TEST_F(VhEncode, FrameRatesAreExactInEveryContainer) {
  for (auto [rate, num, den] : {std::tuple{"30000/1001", 30000, 1001}, {"24000/1001", 24000, 1001}, {"60000/1001", 60000, 1001}}) {
    MakeClip("clip.y4m", std::string("testsrc2=size=160x120:rate=") + rate, "-frames:v 30 -pix_fmt yuv420p");
    std::string fraction = std::to_string(num) + "/" + std::to_string(den) + "\n";
    for (const char* output : {"out.h264", "out.mp4", "out.mov", "out.mkv", "out.flv", "out.avi", "out.m2ts"}) {
      SCOPED_TRACE(std::string(rate) + " " + output);
      LCommandResult run = Encode(std::string("--quiet -y clip.y4m -o ") + output);
      ASSERT_EQ(run.status, 0) << run.output;
      std::string expected = fraction;
      if (std::string(output) == "out.mkv") {
        // Matroska counts milliseconds, from which ffprobe guesses 59.94 as 19001/317: as it does
        // for ffmpeg's own file of the same clip.
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (folder / "clip.y4m") + "' -c:v libx264 '" +
                               (folder / "peer.mkv") + "'").c_str()),
                  0);
        expected = ProbeVideo("peer.mkv", "stream=r_frame_rate");
      }
      EXPECT_EQ(ProbeVideo(output, "stream=r_frame_rate"), expected);
      if (std::string(output) == "out.h264") continue;
      double seconds = std::atof(Probe(output, "-show_entries format=duration").c_str());
      EXPECT_NEAR(seconds, 30.0 * den / num, 0.0011);  // FLV and Matroska count milliseconds
    }
  }
}

// The saved settings are where vh-encode starts, as an editor does: a quality and a key-frame
// interval change the stream; `vhtool settings output` shows what is used.
TEST_F(VhEncode, SavedSettingsTakeEffect) {
  MakeClip("clip.y4m", "testsrc2=size=320x240:rate=25", "-frames:v 30 -pix_fmt yuv420p");
  ASSERT_EQ(Encode("--quiet clip.y4m -o default.mp4").status, 0);
  for (const char* setting : {"MP4_QT_H264_UseAverageBitrate 0", "MP4_QT_H264_Quality 100",
                              "MP4_QT_H264_UseKeyFrameInterval 1", "MP4_QT_H264_MaxKeyFrameInterval 10"})
    ASSERT_EQ(Vhtool(std::string("settings set VideoOutput ") + setting).status, 0);
  std::string shown = Vhtool("settings output mp4").output;
  EXPECT_NE(shown.find("quality 100 (CRF 36.7)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("key frames at most every 10 frames (on)"), std::string::npos) << shown;
  ASSERT_EQ(Encode("--quiet clip.y4m -o saved.mp4").status, 0);
  EXPECT_NE(CommandOutput("cmp -s '" + (folder / "default.mp4") + "' '" + (folder / "saved.mp4") + "' || echo differ"), "");
  EXPECT_EQ(KeyFrames("saved.mp4"), (std::vector<int>{0, 10, 20}));
  // Quality 100 is CRF 36.7: far fewer bytes than the band's average.
  EXPECT_LT(std::stol(CommandOutput("stat -c %s '" + (folder / "saved.mp4") + "'")) * 2,
            std::stol(CommandOutput("stat -c %s '" + (folder / "default.mp4") + "'")));
  // An option overrides the saved setting.
  ASSERT_EQ(Encode("--quiet --keyint 5 clip.y4m -o option.mp4").status, 0);
  EXPECT_EQ(KeyFrames("option.mp4"), (std::vector<int>{0, 5, 10, 15, 20, 25}));
}

// The saved average is held in its band, and vh-encode says so; --bitrate is met as asked.
TEST_F(VhEncode, TheBandIsSaidAndABitRateIsMet) {
  MakeClip("clip.y4m", "testsrc2=size=320x240:rate=25,noise=alls=30:allf=t+u", "-frames:v 75 -pix_fmt yuv420p");
  LCommandResult banded = Encode("clip.y4m -o banded.h264");
  ASSERT_EQ(banded.status, 0) << banded.output;
  EXPECT_NE(banded.output.find("vh-encode: the average bit rate 5000 kbit/s is held at 3072 kbit/s, within the band for "
                               "320x240 (1536-3072 kbit/s) (--bitrate asks for a rate exactly)"),
            std::string::npos)
      << banded.output;
  LCommandResult exact = Encode("clip.y4m --bitrate 700 -o exact.h264");
  ASSERT_EQ(exact.status, 0) << exact.output;
  EXPECT_EQ(exact.output.find("band"), std::string::npos) << exact.output;
  double kbps = std::stod(CommandOutput("stat -c %s '" + (folder / "exact.h264") + "'")) * 8 / 1000 / 3.0;
  EXPECT_NEAR(kbps, 700, 21);
}

// A clip's range and pixel shape go into the stream; deeper samples are rounded and said.
TEST_F(VhEncode, ClipTagsAndDeepSamples) {
  MakeClip("full.y4m", "testsrc2=size=352x288:rate=25,setsar=12/11", "-frames:v 5 -pix_fmt yuvj420p");
  ASSERT_NE(CommandOutput("head -c 120 '" + (folder / "full.y4m") + "'").find("XCOLORRANGE=FULL"), std::string::npos);
  ASSERT_EQ(Encode("--quiet full.y4m -o full.mkv").status, 0);
  EXPECT_EQ(ProbeVideo("full.mkv", "stream=color_range,sample_aspect_ratio"), "12:11,pc\n");

  MakeClip("deep.y4m", "testsrc2=size=320x240:rate=25", "-frames:v 5 -pix_fmt yuv420p10le");
  LCommandResult deep = Encode("deep.y4m --quality 900 -o deep.mkv");
  ASSERT_EQ(deep.status, 0) << deep.output;
  EXPECT_NE(deep.output.find("vh-encode: deep.y4m: its 10-bit samples are rounded to 8 bits"), std::string::npos) << deep.output;
  std::string psnr = CommandOutput("ffmpeg -nostdin -i '" + (folder / "deep.mkv") + "' -i '" + (folder / "deep.y4m") +
                                   "' -lavfi '[1]format=yuv420p[r];[0][r]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
  ASSERT_GT(psnr.size(), 8u);
  EXPECT_GE(std::stod(psnr.substr(8)), 40.0);
}

// Every container holds one SPS before each key frame (besides its decoder configuration), as
// ffmpeg's own reader of the bitstream counts them.
TEST_F(VhEncode, ParameterSetsOncePerKeyFrame) {
  MakeClip("clip.y4m", "testsrc2=size=160x120:rate=25", "-frames:v 30 -pix_fmt yuv420p");
  for (const char* output : {"out.h264", "out.mp4", "out.mov", "out.mkv", "out.flv", "out.avi", "out.m2ts"}) {
    ASSERT_EQ(Encode(std::string("--quiet --no-bluray --keyint 10 clip.y4m -o ") + output).status, 0) << output;
    std::string trace = "ffmpeg -nostdin -i '" + (folder / output) +
                        "' -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1 | grep -c ";
    int sps = std::stoi(CommandOutput(trace + "'nal_unit_type.*= 7$'"));
    int keyFrames = std::stoi(CommandOutput(trace + "'nal_unit_type.*= 5$'"));
    int configurations = std::stoi(CommandOutput(trace + "-i 'extradata'"));
    EXPECT_EQ(keyFrames, 3) << output;
    EXPECT_EQ(sps, keyFrames + configurations) << output;
  }
}

// A disc player's limits for .m2ts by default; what cannot be done is refused in words.
TEST_F(VhEncode, DiscLimitsAndRefusals) {
  MakeClip("clip.y4m", "testsrc2=size=640x360:rate=30000/1001", "-frames:v 40 -pix_fmt yuv420p");
  LCommandResult disc = Encode("clip.y4m -o disc.m2ts");
  ASSERT_EQ(disc.status, 0) << disc.output;
  EXPECT_NE(disc.output.find("peaks held to 40000 kbit/s with a 30000 kbit buffer"), std::string::npos) << disc.output;
  EXPECT_LE(std::stoi(ProbeVideo("disc.m2ts", "stream=level")), 41);
  // A key frame at least every second: every 29 frames at 29.97 frames/s.
  EXPECT_EQ(KeyFrames("disc.m2ts"), (std::vector<int>{0, 29}));
  struct Refusal {
    const char* arguments;
    const char* words;
  };
  const Refusal refusals[] = {
      {"--test-pattern 321x240 --frames 2 -o odd.mp4",
       "the helper refused the encoder: the picture size (width x height) 321 x 240 is odd: 4:2:0 needs an even "
       "width and height"},
      {"clip.y4m --bframes 2 -o b.avi", "the helper refused the encoder: AVI output keeps no presentation times"},
      {"clip.y4m --preset warp -o p.mp4", "unknown preset \"warp\""},
      {"clip.y4m --maxrate 50000 -o big.m2ts", "--bluray allows peaks of 40000 kbit/s at most (--no-bluray lifts"},
      {"clip.y4m --bufsize 100 -o b.mp4", "--bufsize goes with --maxrate"},
      {"clip.y4m --range wide -o r.mp4", "--range is limited or full, not \"wide\""},
  };
  for (const Refusal& refusal : refusals) {
    LCommandResult run = Encode(refusal.arguments);
    EXPECT_NE(run.status, 0) << refusal.arguments;
    EXPECT_NE(run.output.find(refusal.words), std::string::npos) << refusal.arguments << ": " << run.output;
  }
}

}  // namespace

// Every command line the README shows, and every example of every --help, runs as shown on
// generated inputs (each in a folder of its own, as a user who tries it first).
TEST_F(VhEncode, EveryExampleOfTheReadmeAndOfEachHelpRuns) {
  MakeClip("clip.y4m", "testsrc=size=320x240:rate=25", "-t 1 -pix_fmt yuv420p");
  ASSERT_EQ(Run("ffmpeg -v error -i clip.y4m -c:v libx264 -bf 0 -f h264 clip.h264 && "
                "sox -n -r 48000 -c 2 -b 16 sound.wav synth 1 sine 440 vol 0.5 && "
                "ffmpeg -v error -i clip.y4m -i sound.wav -c:v libx264 -c:a aac clip.mov")
                .output,
            "");
  std::vector<std::string> examples;
  std::ifstream readme(VH_README);
  bool inCode = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    else if (inCode && line.rfind("build/tools/", 0) == 0) examples.push_back(line.substr(std::string("build/tools/").size()));
  }
  ASSERT_GE(examples.size(), 3u) << "the README's examples are found";
  for (const char* help : {"$VHENCODE --help", "$VHTOOL mux --help", "$VHTOOL sound --help"}) {
    std::istringstream text(Run(std::string("export VHTOOL=" VH_VHTOOL "; ") + help).output);
    size_t before = examples.size();
    for (std::string line; std::getline(text, line);)
      if (line.rfind("example: ", 0) == 0) examples.push_back(line.substr(9));
    EXPECT_GT(examples.size(), before) << help << " shows an example";
  }
  for (std::string example : examples) {
    SCOPED_TRACE(example);
    std::string program = example.substr(0, example.find(' '));
    std::string command = (program == "vhtool" ? "$VHTOOL" : "$VHENCODE") + example.substr(program.size());
    LCommandResult run = Run("export VHTOOL=" VH_VHTOOL "; rm -rf try && mkdir try && "
                             "cp clip.y4m clip.h264 clip.mov sound.wav try/ && cd try && " + command);
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

// The outputs are checked before the helper starts (a folder, a missing folder, an existing file
// without -y); "-" is standard output for a bare stream, read by ffprobe; what does not apply is
// said.
TEST_F(VhEncode, OutputsAreCheckedFirstAndAStreamGoesToStandardOutput) {
  ASSERT_EQ(Run("mkdir folder.mp4 && echo old > old.mp4").status, 0);
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"--test-pattern 160x120 -o folder.mp4", 1, "vh-encode: folder.mp4: is a folder"},
      {"--test-pattern 160x120 -o out.m2ts --clpi missing/out.clpi", 1, "folder missing: No such file or directory"},
      {"--test-pattern 160x120 -o old.mp4", 1, "vh-encode: old.mp4: exists; -y overwrites it"},
      {"--test-pattern 160x120 -o /dev/null --type mp4", 1, "MP4, MOV, Matroska and FLV go back"},
      {"--test-pattern 160x120 --bitrate 2.5x -o x.mp4", 2, "see vh-encode --help"},
  };
  for (const Case& c : cases) {
    LCommandResult run = Encode(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos)
        << c.arguments << ": " << run.output;
    EXPECT_NE(run.output[0], '\n') << "no blank line before an error";
  }
  EXPECT_EQ(Left(), (std::vector<std::string>{"folder.mp4", "old.mp4"})) << "nothing was written";
  EXPECT_EQ(Run("$VHENCODE --quiet --test-pattern 160x120@25 --frames 25 -o - | ffprobe -v error -count_frames "
                "-show_entries stream=codec_name,nb_read_frames -of csv=p=0 -")
                .output,
            "h264,25\n");
  LCommandResult said = Encode("--test-pattern 160x120@25 --frames 25 --tone 440 --audio-bitrate 192k -o t.m2ts");
  EXPECT_EQ(said.status, 0) << said.output;
  EXPECT_NE(said.output.find("vh-encode: warning: --audio-bitrate does not apply: BDAV sound is LPCM"), std::string::npos)
      << said.output;
}
