// vhtool mux, run as a user would run it: a stream and its clip information from an H.264 file,
// its answers to wrong arguments and bad input, and what a failed write leaves behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/LBlurayClipInfo.h"
#include "tests/support/LStreamTiming.h"
#include "tests/tools/VhtoolShell.h"

namespace {

void MakeH264(const LTempFolder& folder, const char* name, const char* options,
              const char* source = "testsrc=size=320x240:rate=25 -t 4") {
  LCommandResult made = Shell(folder, std::string("ffmpeg -v error -f lavfi -i ") + source + " " + options +
                                 " -c:v libx264 -pix_fmt yuv420p -f h264 " + name);
  ASSERT_EQ(made.output, "");
}

// What a run leaves in the folder, and whether an input is as it was.
std::string Checksum(const LTempFolder& folder, const char* name) { return Shell(folder, std::string("md5sum ") + name).output; }

}  // namespace

TEST(VhtoolMux, MakesAStreamWithItsClipInformation) {
  LTempFolder folder("vhtool-mux");
  MakeH264(folder, "in.h264", "-bf 0 -g 30", "testsrc=size=320x240:rate=30000/1001 -frames:v 100");
  LCommandResult mux = Shell(folder, "$VHTOOL mux in.h264 --fps 30000/1001 -o 00001.m2ts");
  ASSERT_EQ(mux.status, 0) << mux.output;
  EXPECT_EQ(mux.output.substr(0, mux.output.rfind(" in ")),
            "vhtool mux: warning: 320x240 at 29.970 frames/s is not a BDAV video format: the clip information says "
            "480p at 29.97 (software players read it; a disc player may refuse it)\n"
            "vhtool mux: 00001.m2ts: 100 frames, 3.337 s")
      << "no progress line without a terminal, a word on the format and the summary";
  EXPECT_EQ(StreamTimingFaults(folder / "00001.m2ts"), "");
  LCommandResult onTerminal = Shell(folder, "script -qec \"$VHTOOL mux in.h264 --fps 25 -o shown.m2ts\" /dev/null");
  EXPECT_EQ(onTerminal.status, 0) << onTerminal.output;
  EXPECT_NE(onTerminal.output.find("vhtool mux:"), std::string::npos) << "a progress line on a terminal";
  EXPECT_NE(onTerminal.output.find("frames"), std::string::npos) << onTerminal.output;
  std::remove((folder / "shown.m2ts").c_str());
  std::remove((folder / "shown.clpi").c_str());
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"00001.clpi", "00001.m2ts", "in.h264"}));
  std::string probe = CommandOutput("ffprobe -v error -count_packets -select_streams v -show_entries "
                                    "stream=codec_name,r_frame_rate,nb_read_packets -of compact '" +
                                    (folder / "00001.m2ts") + "'");
  EXPECT_NE(probe.find("codec_name=h264|r_frame_rate=30000/1001|nb_read_packets=100"), std::string::npos) << probe;
  auto sums = [&](const char* file) {
    return Shell(folder, "ffmpeg -v error -i " + std::string(file) + " -map 0:v -f framemd5 - | grep -v ^# | cut -d, -f6")
        .output;
  };
  EXPECT_EQ(sums("00001.m2ts"), sums("in.h264"));
  EXPECT_NE(CommandOutput("mediainfo '" + (folder / "00001.clpi") + "'").find("Blu-ray Clip info"), std::string::npos);

  LCommandResult avi = Shell(folder, "$VHTOOL mux in.h264 -o clip.avi");  // the rate the stream states
  ASSERT_EQ(avi.status, 0) << avi.output;
  EXPECT_EQ(avi.output.substr(0, avi.output.find('\n')),
            "vhtool mux: 30000/1001 frames/s from the stream's timing information (--fps overrides it)");
  std::string aviProbe = CommandOutput("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,"
                                       "nb_frames -of compact=p=0 '" + (folder / "clip.avi") + "'");
  EXPECT_EQ(aviProbe, "codec_name=h264|width=320|height=240|r_frame_rate=30000/1001|nb_frames=100\n");
  EXPECT_EQ(sums("clip.avi"), sums("in.h264"));
  std::remove((folder / "clip.avi").c_str());

  LCommandResult elsewhere = Shell(folder, "mkdir -p info && $VHTOOL mux in.h264 --fps 25 -o again.m2ts --clpi info/again.clip");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.output;
  EXPECT_EQ(StreamTimingFaults(folder / "again.m2ts"), "");
  EXPECT_TRUE(std::filesystem::exists(folder / "info/again.clip"));
  EXPECT_FALSE(std::filesystem::exists(folder / "again.clpi"));
}

TEST(VhtoolMux, WrongArgumentsAndBadInputAreRefusedAndLeaveNothing) {
  LTempFolder folder("vhtool-mux-errors");
  MakeH264(folder, "in.h264", "-bf 0");
  MakeH264(folder, "reordered.h264", "-bf 2");
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 3 -b 16 three.wav synth 1 sine 440 vol 0.5").output, "");
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {
      {"mux --help", 0, "usage: vhtool mux"},
      {"mux", 2, "no input"},
      {"mux pipe.h264 -o out.m2ts", 2, "no frame rate for a bare H.264 stream"},
      {"mux in.h264 --fps 0 -o out.m2ts", 2, "--fps wants"},
      {"mux in.h264 --fps 25/x -o out.m2ts", 2, "--fps wants"},
      {"mux in.h264 --fps 25", 2, "no output"},
      {"mux in.h264 --fps 25 -o out.ts", 2, "name the output .m2ts"},
      {"mux in.h264 --fps 25 -o out.webm", 2, "unknown output type \".webm\""},
      {"mux in.h264 --fps 25 -o out.mp4 --audio missing.wav", 1, "missing.wav: No such file"},
      {"mux in.h264 --fps 25 -o out.mp4 --audio in.h264", 1, "in.h264: an H.264 stream, not one vhtool sound reads"},
      {"mux in.h264 --fps 25 -o out.mp4 --audio three.wav --audio-bitrate 1", 2, "--audio-bitrate wants"},
      {"mux in.h264 --fps 25 -o out.avi --audio three.wav", 1, "MP3 holds one or two channels"},
      {"mux in.h264 --fps 25 --frobnicate -o out.m2ts", 2, "unknown option"},
      {"mux in.h264 --fps 25 -o out.avi --clpi out.clpi", 2, "--clpi goes with a .m2ts output only"},
      {"mux reordered.h264 --fps 25 -o out.avi", 1, "B slices"},
      {"mux missing.h264 --fps 25 -o out.m2ts", 1, "No such file"},
      {"mux reordered.h264 --fps 25 -o out.m2ts", 1, "B slices"},
      {"mux /etc/hostname --fps 25 -o out.m2ts", 1, "Annex-B"},
      {"mux in.h264 --fps 25 -o missing/out.m2ts", 1, "missing/out.m2ts: folder missing: No such file or directory"},
      // Rates whose frames a 90 kHz clock cannot tell apart, or absurdly slow ones
      {"mux in.h264 --fps 1000000/1 -o out.m2ts", 2, "frame rates go from 0.01 to 1000 frames/s"},
      {"mux in.h264 --fps 1001/1 -o out.mp4", 2, "frame rates go from"},
      {"mux in.h264 --fps 1/101 -o out.avi", 2, "frame rates go from"},
      // Outputs that are an input or each other, under any of their names
      {"mux in.h264 --fps 25 -o out.m2ts --clpi in.h264", 2, "in.h264: the clip information file and the input are one file"},
      {"mux in.h264 --fps 25 -o out.m2ts --clpi ./alias.h264", 2, "the clip information file and the input are one file"},
      {"mux in.h264 --fps 25 -o out.m2ts --clpi out.m2ts", 2, "the clip information file and the output are one file"},
      {"mux in.h264 --fps 25 -o ./in.h264.m2ts --clpi in.h264.m2ts", 2, "are one file"},
      {"mux in.h264 --fps 25 -o three.wav.m2ts --clpi three.wav --audio three.wav", 2, "and the sound are one file"},
      {"mux in.clpi --fps 25 -o in.m2ts", 2, "in.clpi: the clip information file and the input are one file"},
  };
  ASSERT_EQ(Shell(folder, "ln in.h264 alias.h264 && cp in.h264 in.clpi && mkfifo pipe.h264").status, 0);
  std::string input = Checksum(folder, "in.h264");
  for (const Case& c : cases) {
    LCommandResult run = Shell(folder, std::string("$VHTOOL ") + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_EQ(Checksum(folder, "in.h264"), input) << "the input is intact";
  EXPECT_EQ(FilesIn(folder),
            (std::vector<std::string>{"alias.h264", "in.clpi", "in.h264", "pipe.h264", "reordered.h264", "three.wav"}));
}

// A file size limit, or a stop by a signal, part way through a write: the failure is reported with
// the path and the reason, or the run ends with 128 + the signal; either way nothing is left.
TEST(VhtoolMux, StoppedOrFailedWritesLeaveNothing) {
  LTempFolder folder("vhtool-mux-stopped");
  MakeH264(folder, "in.h264", "-bf 0");
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5").output, "");
  const std::vector<std::string> inputs = {"in.h264", "tone.wav"};
  for (const char* output : {"out.m2ts", "out.avi", "out.mp4"}) {
    LCommandResult limited = Shell(folder, std::string("ulimit -f 40; exec $VHTOOL mux in.h264 --fps 25 --audio tone.wav -o ") + output);
    EXPECT_EQ(limited.status, 1) << output << ": " << limited.output;
    EXPECT_NE(limited.output.find(std::string("vhtool mux: ") + output + ": File too large"), std::string::npos)
        << output << ": " << limited.output;
    EXPECT_EQ(FilesIn(folder), inputs) << output;
  }
  // The input comes through a pipe that stays open: the run waits in the middle of the stream.
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    LCommandResult stopped = Shell(folder,
        std::string("mkfifo slow.h264 && { cat in.h264; exec sleep 30; } > slow.h264 2>/dev/null & "
                    "$VHTOOL mux slow.h264 --fps 25 --audio tone.wav -o out.m2ts & pid=$!; "
                    "until ls out.m2ts.* out.clpi.* >/dev/null 2>&1; do sleep 0.01; done; sleep 0.2; "
                    "kill -") + signal + " $pid; wait $pid; echo status=$?; kill %1; rm slow.h264");
    int number = std::string(signal) == "TERM" ? 15 : std::string(signal) == "INT" ? 2 : 1;
    EXPECT_NE(stopped.output.find("status=" + std::to_string(128 + number)), std::string::npos) << signal << ": " << stopped.output;
    EXPECT_EQ(FilesIn(folder), inputs) << signal;
  }
}

// Input that is not H.264 at all is refused within its first 16 MiB, in bounded memory: 300 MB of
// zeros (a sparse file) and an endless /dev/zero.
TEST(VhtoolMux, EndlessOrEmptyInputIsRefusedInBoundedMemory) {
  LTempFolder folder("vhtool-mux-zeros");
  ASSERT_EQ(Shell(folder, "truncate -s 300M zeros.h264").status, 0);
  for (const char* input : {"zeros.h264", "/dev/zero"}) {
    LCommandResult run = Shell(folder, std::string("/usr/bin/time -f %M -o memory.txt $VHTOOL mux ") + input +
                                           " --fps 25 -o out.m2ts; echo status=$?");
    EXPECT_NE(run.output.find("no sequence and picture parameter sets in the first 16 MiB"), std::string::npos)
        << input << ": " << run.output;
    EXPECT_NE(run.output.find("status=1"), std::string::npos) << input << ": " << run.output;
    long kilobytes = std::stol(Shell(folder, "tail -n 1 memory.txt").output);  // after the exit status line
    EXPECT_LT(kilobytes, 200 * 1024) << input << ": the most memory the run held";
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"memory.txt", "zeros.h264"}));
  }
}

// A path past the 259 characters of the settings' fields, up to what the system takes: the stream
// and its clip information are written there, clean.
TEST(VhtoolMux, PathsOfAnyLength) {
  LTempFolder folder("vhtool-mux-long");
  MakeH264(folder, "in.h264", "-bf 0");
  std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(60, 'c');
  ASSERT_EQ(Shell(folder, "mkdir -p " + deep.substr(0, deep.rfind('/'))).status, 0);
  LCommandResult run = Shell(folder, "$VHTOOL mux in.h264 --fps 25 -o " + deep + ".m2ts");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string stream = folder / (deep + ".m2ts").c_str();
  ASSERT_GT(stream.size(), 300u);
  EXPECT_EQ(StreamTimingFaults(stream), "");
  EXPECT_TRUE(ReadBlurayClip(folder / (deep + ".clpi").c_str()).read);
  // A side file whose name is too long for the system: the run fails with the reason.
  std::string longName = std::string(251, 'n');
  run = Shell(folder, "$VHTOOL mux in.h264 --fps 25 -o short.m2ts --clpi " + longName + ".clpi");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("File name too long"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(folder / "short.m2ts"));
}

// 720p at 59.94 frames/s with and without sound: clean timing, and libbluray reads format 5 and
// rate 7, an entry point for every key frame (the first included) and the streams the clip has.
TEST(VhtoolMux, HighDefinitionStreamsGetTheirBDAVCodes) {
  LTempFolder folder("vhtool-mux-720p");
  MakeH264(folder, "in.h264", "-bf 0 -g 30 -sc_threshold 0 -preset ultrafast", "testsrc=size=1280x720:rate=60000/1001 -t 2");
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 16 tone.wav synth 2 sine 440 vol 0.5").output, "");
  for (bool sound : {false, true}) {
    LCommandResult run = Shell(folder, std::string("$VHTOOL mux -y in.h264 --fps 60000/1001 -o 00001.m2ts") +
                                           (sound ? " --audio tone.wav" : ""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << "a BDAV format: no warning\n" << run.output;
    EXPECT_EQ(StreamTimingFaults(folder / "00001.m2ts"), "");
    LBlurayClip clip = ReadBlurayClip(folder / "00001.clpi");
    ASSERT_TRUE(clip.read);
    ASSERT_EQ(clip.streams.size(), sound ? 2u : 1u);
    EXPECT_EQ(clip.streams[0].format, 5);
    EXPECT_EQ(clip.streams[0].rate, 7);
    EXPECT_EQ(clip.entryPoints.size(), 4u) << "key frames at 0, 30, 60 and 90";
  }
}

// Every container with sound: ffprobe counts every picture and finds the container's sound codec,
// ffmpeg decodes the whole file without a word, and the sound (3.5 s of input, padded with
// silence) lasts as long as the picture, within a sound packet.
TEST(VhtoolMux, EveryContainerWithSound) {
  LTempFolder folder("vhtool-mux-sound");
  MakeH264(folder, "in.h264", "-bf 0 -g 25");
  ASSERT_EQ(Shell(folder, "sox -n -r 44100 -c 2 -b 16 tone.wav synth 3.5 sine 440 vol 0.5").output, "");
  // Within a sound packet, beyond what the codec itself adds and the container cannot state:
  // Matroska and FLV keep AAC's packet of priming, AVI LAME's delay of 1,105 samples.
  struct Case {
    const char* output;
    const char* soundCodec;
    int soundRate;
    double tolerance;
  } cases[] = {{"clip.mp4", "aac", 44100, 0.024},   {"clip.mov", "aac", 44100, 0.024},
               {"clip.mkv", "aac", 44100, 0.047},   {"clip.flv", "aac", 44100, 0.047},
               {"clip.avi", "mp3", 44100, 0.053},   {"00001.m2ts", "pcm_bluray", 96000, 0.005}};
  for (const Case& c : cases) {
    std::string environment = "XDG_DATA_HOME=$PWD/data ";
    LCommandResult mux = Shell(folder, environment + "$VHTOOL mux in.h264 --fps 25 -o " + c.output + " --audio tone.wav");
    ASSERT_EQ(mux.status, 0) << c.output << ": " << mux.output;
    std::string file = folder / c.output;
    EXPECT_EQ(CommandOutput("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                            "-of csv=p=0 '" + file + "' | head -1"),
              "100\n")
        << c.output;
    EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                            file + "' | head -1"),
              std::string(c.soundCodec) + "," + std::to_string(c.soundRate) + "\n")
        << c.output;
    EXPECT_EQ(CommandOutput("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "") << c.output;
    std::string bytes = CommandOutput("ffmpeg -v error -i '" + file + "' -map 0:a -ac 1 -f s16le - | wc -c");
    double seconds = std::stod(bytes) / 2 / c.soundRate;
    EXPECT_NEAR(seconds, 4.0, c.tolerance) << c.output << ": the sound lasts as long as the picture";
    if (std::string(c.output).ends_with(".m2ts")) {
      EXPECT_EQ(StreamTimingFaults(file), "");
    }
  }
  EXPECT_NE(CommandOutput("mediainfo '" + (folder / "00001.clpi") + "'").find("Blu-ray Clip info"), std::string::npos);

  // Sound at a rate AAC has no index for is converted to the nearest one it has (37,800 Hz to
  // 32,000), and still lasts as long as the picture.
  ASSERT_EQ(Shell(folder, "sox -n -r 37800 -c 2 -b 16 odd.wav synth 3.5 sine 440 vol 0.5 && XDG_DATA_HOME=$PWD/data "
                          "$VHTOOL mux in.h264 --fps 25 -o odd.mp4 --audio odd.wav")
                .status,
            0);
  EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 '" +
                          (folder / "odd.mp4") + "'"),
            "32000\n");
  std::string bytes = CommandOutput("ffmpeg -v error -i '" + (folder / "odd.mp4") + "' -map 0:a -ac 1 -f s16le - | wc -c");
  EXPECT_NEAR(std::stod(bytes) / 2 / 32000, 4.0, 0.024);
}
