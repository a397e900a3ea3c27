// vh-encode into BDAV as a person runs it: moving noise at about 30 Mbit/s through the helper,
// checked by the decoder-model checker and read by libbluray; a run stopped by a signal, and
// outputs that are inputs, leave nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
    EXPECT_EQ(run.status, 1) << c.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << ": " << run.output;
  }
  EXPECT_EQ(Run("md5sum -c --quiet sum.txt").status, 0) << "the input is intact";
  EXPECT_EQ(Left(), (std::vector<std::string>{"in.clpi", "in.y4m", "sum.txt"}));
}

}  // namespace
