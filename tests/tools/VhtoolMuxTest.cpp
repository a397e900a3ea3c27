// vhtool mux, run as a user would run it: a stream and its clip information from an H.264 file,
// its answers to wrong arguments and bad input, and what a failed write leaves behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/VhtoolShell.h"

namespace {

void MakeH264(const LTempFolder& folder, const char* name, const char* options) {
  LCommandResult made = Shell(folder, std::string("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 ") + options +
                                 " -c:v libx264 -pix_fmt yuv420p -f h264 " + name);
  ASSERT_EQ(made.output, "");
}

}  // namespace

TEST(VhtoolMux, MakesAStreamWithItsClipInformation) {
  LTempFolder folder("vhtool-mux");
  MakeH264(folder, "in.h264", "-bf 0 -g 30");
  LCommandResult mux = Shell(folder, "$VHTOOL mux in.h264 --fps 30000/1001 -o 00001.m2ts");
  ASSERT_EQ(mux.status, 0) << mux.output;
  EXPECT_EQ(mux.output, "") << "no progress line without a terminal";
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

  LCommandResult avi = Shell(folder, "$VHTOOL mux in.h264 --fps 30000/1001 -o clip.avi");
  ASSERT_EQ(avi.status, 0) << avi.output;
  std::string aviProbe = CommandOutput("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,"
                                       "nb_frames -of compact=p=0 '" + (folder / "clip.avi") + "'");
  EXPECT_EQ(aviProbe, "codec_name=h264|width=320|height=240|r_frame_rate=30000/1001|nb_frames=100\n");
  EXPECT_EQ(sums("clip.avi"), sums("in.h264"));
  std::remove((folder / "clip.avi").c_str());

  LCommandResult elsewhere = Shell(folder, "mkdir -p info && $VHTOOL mux in.h264 --fps 25 -o again.m2ts --clpi info/again.clip");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.output;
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
      {"mux in.h264 -o out.m2ts", 2, "no frame rate"},
      {"mux in.h264 --fps 0 -o out.m2ts", 2, "--fps wants"},
      {"mux in.h264 --fps 25/x -o out.m2ts", 2, "--fps wants"},
      {"mux in.h264 --fps 25", 2, "no output"},
      {"mux in.h264 --fps 25 -o out.ts", 2, "name the output .m2ts"},
      {"mux in.h264 --fps 25 -o out.webm", 2, "unknown output type \".webm\""},
      {"mux in.h264 --fps 25 -o out.mp4 --audio missing.wav", 1, "missing.wav: No such file"},
      {"mux in.h264 --fps 25 -o out.mp4 --audio in.h264", 2, "describe it with --input-encoding"},
      {"mux in.h264 --fps 25 -o out.mp4 --audio three.wav --audio-bitrate 1", 2, "--audio-bitrate wants"},
      {"mux in.h264 --fps 25 -o out.avi --audio three.wav", 1, "MP3 holds one or two channels"},
      {"mux in.h264 --fps 25 --frobnicate -o out.m2ts", 2, "unknown option"},
      {"mux in.h264 --fps 25 -o out.avi --clpi out.clpi", 2, "--clpi goes with a .m2ts output only"},
      {"mux reordered.h264 --fps 25 -o out.avi", 1, "B slices"},
      {"mux missing.h264 --fps 25 -o out.m2ts", 1, "No such file"},
      {"mux reordered.h264 --fps 25 -o out.m2ts", 1, "B slices"},
      {"mux /etc/hostname --fps 25 -o out.m2ts", 1, "Annex-B"},
      {"mux in.h264 --fps 25 -o missing/out.m2ts", 1, "cannot create"},
  };
  for (const Case& c : cases) {
    LCommandResult run = Shell(folder, std::string("$VHTOOL ") + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"in.h264", "reordered.h264", "three.wav"}));

  // A file size limit makes the stream's writes fail part way: exit 1, and no file left.
  LCommandResult limited = Shell(folder, "ulimit -f 40; trap \"\" XFSZ; exec $VHTOOL mux in.h264 --fps 25 -o out.m2ts");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("File too large"), std::string::npos) << limited.output;
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"in.h264", "reordered.h264", "three.wav"}));
  limited = Shell(folder, "ulimit -f 40; trap \"\" XFSZ; exec $VHTOOL mux in.h264 --fps 25 -o out.avi");
  EXPECT_EQ(limited.status, 1) << limited.output;
  limited = Shell(folder, "ulimit -f 40; trap \"\" XFSZ; exec $VHTOOL mux in.h264 --fps 25 -o out.mp4 --audio three.wav");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"in.h264", "reordered.h264", "three.wav"}));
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
