// The conventions every program shares, run as a user would run them: help and version, options
// and exit statuses, outputs written into what was named (links, modes, devices, pipes, "-"),
// the overwrite rule (asked on a pseudo-terminal), the checks made before any work, and the
// changes that are said instead of made silently.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/tools/VhtoolShell.h"

namespace {

// A one-second stereo tone at 8 kHz as WAVE, and a ten-second one.
void MakeSounds(const LTempFolder& folder) {
  ASSERT_EQ(Shell(folder, "sox -n -r 8000 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5 && "
                          "sox -n -r 8000 -c 1 -b 16 long.wav synth 10 sine 220 vol 0.5")
                .output,
            "");
}

// md5sum reads the file from standard input, so its line names "-" rather than the file: two
// results compare equal exactly when the contents do, whatever the file names.
std::string Md5(const LTempFolder& folder, const char* name) {
  return Shell(folder, std::string("md5sum < ") + name).output;
}

// Runs a line with the programs as $VHTOOL, $VIDEOHELPER and $VHENCODE.
LCommandResult Programs(const LTempFolder& folder, const std::string& commandLine) {
  // The two macros are string literals joined to the export at compile time. The export runs first
  // in the same shell, so the command line sees both variables.
  return Shell(folder, "export VIDEOHELPER=" VH_VIDEOHELPER " VHENCODE=" VH_VHENCODE "; " + commandLine);
}

// A command line, its exit status and what its output says ("" for nothing to look for).
struct Case {
  // A shell line run in the test folder; each case runs in the same folder, so files made by
  // earlier cases are there for later ones.
  const char* line;
  int status;
  // Searched for with find; an empty string is found at position 0, so "" passes whatever the
  // output is.
  const char* says;
};

// With rawAdvice false, every case must also leave "--input-encoding" out of its output, besides
// matching its status and words.
void ExpectCases(const LTempFolder& folder, std::initializer_list<Case> cases, bool rawAdvice = true) {
  for (const Case& c : cases) {
    LCommandResult run = Programs(folder, c.line);
    EXPECT_EQ(run.status, c.status) << c.line << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.line << "\n" << run.output;
    if (!rawAdvice) {
      EXPECT_EQ(run.output.find("--input-encoding"), std::string::npos) << c.line << "\n" << run.output;
    }
  }
}

}  // namespace

// Each of the eight commands is run with --help, -h, --version and an unknown option. The timeout
// 20 wrapper turns a program that never ends into a failed status instead of a hung test.
TEST(ToolConventions, EveryProgramAnswersHelpAndVersionAndSaysWrongUsageInOneLine) {
  LTempFolder folder("conventions-help");
  const char* commands[] = {"$VHTOOL",        "$VHTOOL settings", "$VHTOOL datfile",  "$VHTOOL mux",
                            "$VHTOOL sound",  "$VHTOOL components", "$VIDEOHELPER", "$VHENCODE"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    for (const char* help : {"--help", "-h"}) {
      // The helper used to ignore its arguments and run until killed: a time limit shows it.
      LCommandResult answered = Programs(folder, std::string("timeout 20 ") + command + " " + help);
      EXPECT_EQ(answered.status, 0) << answered.output;
      EXPECT_NE(answered.output.find("usage:"), std::string::npos) << answered.output;
      EXPECT_NE(answered.output.find("Exit status: 0 done, 1"), std::string::npos) << answered.output;
    }
    LCommandResult version = Programs(folder, std::string("timeout 20 ") + command + " --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_NE(version.output.find(" 0.1.0"), std::string::npos) << version.output;
    // Exactly one newline: the version answer is a single line.
    EXPECT_EQ(std::count(version.output.begin(), version.output.end(), '\n'), 1) << version.output;
    LCommandResult wrong = Programs(folder, std::string("timeout 20 ") + command + " --no-such-option");
    // Wrong usage exits with 2, distinct from 1 for a failed run, and points to --help.
    EXPECT_EQ(wrong.status, 2) << wrong.output;
    EXPECT_EQ(std::count(wrong.output.begin(), wrong.output.end(), '\n'), 1) << "one line, not the whole help:\n"
                                                                             << wrong.output;
    EXPECT_NE(wrong.output.find("--help"), std::string::npos) << wrong.output;
  }
}

TEST(ToolConventions, OptionsTakeEqualsSuffixesAndDoubleDash) {
  LTempFolder folder("conventions-options");
  MakeSounds(folder);
  // Covers both "--opt=value" and "--opt value", k suffixes (4k is 4000 Hz, 44.1k is 44100 Hz),
  // and "--" ending the options so that -x.wav is read as a file. In "--rate tone.wav" the file
  // name is taken as the rate's value, which leaves too few arguments.
  ExpectCases(folder, {
      {"$VHTOOL sound convert --quiet --rate=4k tone.wav out.wav", 0, ""},
      {"$VHTOOL sound info out.wav", 0, "4000 Hz"},
      {"$VHTOOL sound convert --quiet --rate 44.1k tone.wav out44.wav", 0, ""},
      {"$VHTOOL sound info out44.wav", 0, "44100 Hz"},
      {"$VHTOOL sound convert --quiet --bitrate=96k tone.wav out.aac", 0, ""},
      {"cp tone.wav ./-x.wav && $VHTOOL sound convert --quiet -- -x.wav dashed.wav && $VHTOOL sound info dashed.wav", 0,
       "dashed.wav: WAVE"},
      {"$VHTOOL sound convert --rate 44.1 tone.wav bad.wav", 2, "--rate wants 1 to 768000 Hz"},
      {"$VHTOOL sound convert --rate tone.wav", 2, "see vhtool sound --help"},
      {"$VHTOOL sound convert --quiet=yes tone.wav q.wav", 2, "--quiet takes no value"},
      {"$VHTOOL mux --fps=25", 2, "no input"},
  });
  // Only --bitrate was given for out.aac, so the AAC keeps the source's 8000 Hz rate.
  std::string probe = Shell(folder, "ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 out.aac").output;
  EXPECT_EQ(probe, "aac,8000\n");
}

TEST(ToolConventions, OutputsAreWrittenIntoWhatWasNamed) {
  LTempFolder folder("conventions-outputs");
  MakeSounds(folder);
  // A link is followed: the target gets the sound, the link stays a link.
  ASSERT_EQ(Shell(folder, "mkdir real && echo old > real/target.wav && ln -s real/target.wav link.wav").status, 0);
  // -y is needed because real/target.wav already exists through the link.
  LCommandResult throughLink = Programs(folder, "$VHTOOL sound convert --quiet -y tone.wav link.wav");
  ASSERT_EQ(throughLink.status, 0) << throughLink.output;
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.wav"));
  // soxi -s prints the frame count: 1 s at 8000 Hz gives 8000.
  EXPECT_EQ(Shell(folder, "soxi -s real/target.wav").output, "8000\n");
  // A private file stays private.
  ASSERT_EQ(Shell(folder, "echo old > private.wav && chmod 600 private.wav").status, 0);
  ASSERT_EQ(Programs(folder, "$VHTOOL sound convert --quiet -y tone.wav private.wav").status, 0);
  struct stat status {};
  ASSERT_EQ(stat((folder / "private.wav").c_str(), &status), 0);
  // Masked with 0777 so only the permission bits are compared with 0600.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A device is written, not replaced (as root it would otherwise become a plain file).
  LCommandResult toNull = Programs(folder, "$VHTOOL sound convert --quiet tone.wav /dev/null --encoding s16le");
  EXPECT_EQ(toNull.status, 0) << toNull.output;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // A pipe by name, and "-" both ways: sox reads what came out.
  LCommandResult fifo = Programs(folder, "mkfifo pipe.wav && { cat pipe.wav > got.wav & } && "
                                    "$VHTOOL sound convert --quiet tone.wav pipe.wav && wait && "
                                    "sox -V1 got.wav -n stat 2>&1 | grep Samples");
  EXPECT_EQ(fifo.status, 0) << fifo.output;
  EXPECT_NE(fifo.output.find("16000"), std::string::npos) << fifo.output;
  LCommandResult piped =
      Programs(folder, "cat tone.wav | $VHTOOL sound convert --quiet - - --format wav | sox -V1 -t wav - -t raw - | wc -c");
  EXPECT_EQ(piped.status, 0) << piped.output;
  // The stereo tone as 16-bit values is 16000 samples × 2 bytes = 32000 bytes. sox must read the
  // header written to the pipe as running to the end of the data.
  EXPECT_EQ(piped.output, "32000\n") << "the provisional sizes read as \"to the end\"";
  LCommandResult rawOut = Programs(folder, "$VHTOOL sound convert --quiet tone.wav - --encoding s16le | wc -c");
  // Raw s16le has no header, so standard output gets exactly the 32000 sample bytes.
  EXPECT_EQ(rawOut.output, "32000\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "-")) << "\"-\" is standard output, not a file named -";
  // Formats that go back to patch what they wrote are refused with the reason.
  LCommandResult mp3 = Programs(folder, "$VHTOOL sound convert tone.wav - --format mp3 | wc -c");
  EXPECT_NE(mp3.output.find("standard output cannot take this format: MP3 goes back"), std::string::npos) << mp3.output;
  ASSERT_EQ(Shell(folder, "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 "
                          "-pix_fmt yuv420p -f h264 in.h264")
                .output,
            "");
  // Status 1, not 2: the options are well formed, but the named output cannot take a format that
  // goes back to patch its sizes and index.
  LCommandResult avi = Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o /dev/null --format avi");
  EXPECT_EQ(avi.status, 1) << avi.output;
  EXPECT_NE(avi.output.find("AVI goes back to write its sizes and index"), std::string::npos) << avi.output;
  // The m2ts stream itself goes to standard output while --clpi names the side file. ffprobe
  // should count 25 video packets, one per frame of the 1 s clip at 25 fps.
  LCommandResult ts = Programs(folder, "cat in.h264 | $VHTOOL mux - --fps 25 -o - --format m2ts --clpi s.clpi --quiet "
                                  "> s.m2ts && ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                                  "-of csv=p=0 s.m2ts | head -1");
  EXPECT_EQ(ts.status, 0) << ts.output;
  EXPECT_EQ(ts.output, "25\n");
  EXPECT_TRUE(std::filesystem::exists(folder / "s.clpi"));
}

// All three files hold "keep\n", so each check below can tell whether a file was replaced.
TEST(ToolConventions, AnExistingOutputIsReplacedOnlyWhenAsked) {
  LTempFolder folder("conventions-overwrite");
  MakeSounds(folder);
  ASSERT_EQ(Shell(folder, "echo keep > out.wav && echo keep > out.clpi && echo keep > o.m2ts").status, 0);
  std::string kept = Md5(folder, "out.wav");
  // Standard input is /dev/null, not a terminal, so nothing is asked: the run fails with one exact
  // line naming -y.
  LCommandResult piped = Programs(folder, "$VHTOOL sound convert tone.wav out.wav < /dev/null");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.output, "vhtool sound: out.wav: exists; -y overwrites it\n");
  LCommandResult never = Programs(folder, "$VHTOOL sound convert -n tone.wav out.wav");
  EXPECT_EQ(never.status, 1);
  EXPECT_NE(never.output.find("not overwritten (-n)"), std::string::npos) << never.output;
  EXPECT_EQ(Md5(folder, "out.wav"), kept);
  // On a terminal the program asks; "n" keeps the file, "y" replaces it.
  std::string ask = "python3 " VH_TESTS_DIR "/on_terminal.py ";
  // The answer goes to on_terminal.py as its first argument, with the program run behind it.
  LCommandResult no = Programs(folder, ask + "n $VHTOOL sound convert tone.wav out.wav");
  EXPECT_EQ(no.status, 1) << no.output;
  EXPECT_NE(no.output.find("out.wav exists; overwrite it? [y/N]"), std::string::npos) << no.output;
  EXPECT_EQ(Md5(folder, "out.wav"), kept);
  LCommandResult yes = Programs(folder, ask + "y $VHTOOL sound convert tone.wav out.wav");
  EXPECT_EQ(yes.status, 0) << yes.output;
  EXPECT_EQ(Shell(folder, "soxi -s out.wav").output, "8000\n");
  // Side files too: the clip information file is asked for like the stream.
  ASSERT_EQ(Shell(folder, "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 "
                          "-pix_fmt yuv420p -f h264 in.h264")
                .output,
            "");
  // The default clip file out.clpi already exists. The run stops before the stream is begun, so
  // out.m2ts is never made.
  LCommandResult clip = Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o out.m2ts");
  EXPECT_EQ(clip.status, 1);
  EXPECT_EQ(clip.output, "vhtool mux: out.clpi: exists; -y overwrites it\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "out.m2ts"));
  // Here the stream o.m2ts is the file that exists; it is refused like the side file.
  EXPECT_EQ(Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o o.m2ts --clpi c.clpi").status, 1);
  EXPECT_EQ(Programs(folder, "$VHTOOL mux --quiet -y in.h264 --fps 25 -o out.m2ts").status, 0);
  // out.m2ts is written in place of out.clpi's old content. o.m2ts still holds "keep\n", so
  // different sums show that out.clpi was replaced.
  EXPECT_NE(Md5(folder, "out.clpi"), Md5(folder, "o.m2ts"));
}

TEST(ToolConventions, MistakesAreFoundBeforeAnyWork) {
  LTempFolder folder("conventions-checks");
  MakeSounds(folder);
  // folder.wav is a directory despite its name, and hard.wav is a hard link to tone.wav. This lets
  // the cases meet a folder with a sound suffix and an output that is the input itself (refused
  // even with -y).
  ASSERT_EQ(Shell(folder, "mkdir folder folder.wav && ln tone.wav hard.wav && ffmpeg -v error -f lavfi -i "
                          "testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264 in.h264 && "
                          "ffmpeg -v error -f lavfi -i sine -t 1 -c:a aac clip.mp4")
                .output,
            "");
  // A recognised file never gets the advice to describe it as headerless samples.
  ExpectCases(folder, {
      {"$VHTOOL sound convert tone.wav folder.wav", 1, "vhtool sound: folder.wav: is a folder"},
      {"$VHTOOL sound convert tone.wav missing/out.wav", 1, "missing/out.wav: folder missing: No such file or directory"},
      {"$VHTOOL mux in.h264 --fps 25 -o out.m2ts --clpi missing/out.clpi", 1, "folder missing: No such file"},
      {"$VHTOOL mux in.h264 --fps 25 -o folder", 2, "unknown output type"},
      {"$VHTOOL mux in.h264 --fps 25 -o folder.avi --audio folder", 1, "vhtool mux: folder: Is a directory"},
      {"$VHTOOL sound convert -y tone.wav hard.wav", 2, "are one file"},
      {"$VHTOOL sound convert tone.wav out.wma", 2, "unknown output type \".wma\""},
      {"$VHTOOL sound convert tone.wav out.ogx", 2, "unknown output type \".ogx\""},
      {"$VHTOOL sound convert long.wav cut.wav --start 20", 2, "--start 0:00:20.000 is past the end of long.wav"},
      {"$VHTOOL sound convert long.wav cut.wav --start 5 --duration 6", 2, "--duration reaches past the end"},
      {"$VHTOOL sound convert long.wav cut.wav --start 1:2:3:4", 2, "--start wants seconds"},
      {"$VHTOOL sound convert missing.wav cut.wav", 1, "vhtool sound: missing.wav: No such file or directory"},
      {"$VHTOOL sound convert tone.wav - < /dev/null", 2, "-: its name says no type: --format wav|vox|aac|flac|opus|ogg|raw"},
      {"$VHTOOL mux - --fps 25 -o x.m2ts --audio - < in.h264", 2, "- names standard input once only"},
      {"$VHTOOL sound info clip.mp4", 1, "clip.mp4: an MP4 or QuickTime file, not one vhtool sound reads"},
  }, false);
  // Lists exactly what the setup made, sorted as FilesIn sorts. A file left by any failed case
  // above would make the list differ.
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"clip.mp4", "folder", "folder.wav", "hard.wav", "in.h264", "long.wav", "tone.wav"}))
      << "nothing was written";
  // Asked for, a raw reading is what the user gets.
  EXPECT_EQ(Programs(folder, "$VHTOOL sound info --input-encoding s16le --input-rate 8k --input-channels 1 clip.mp4").status, 0);
  // The cut that fits is made.
  LCommandResult cut = Programs(folder, "$VHTOOL sound convert --quiet long.wav cut.wav --start 5 --duration 5");
  EXPECT_EQ(cut.status, 0) << cut.output;
  // --start 5 --duration 5 ends exactly at the end of the 10 s file: 5 s × 8000 Hz = 40000 frames.
  EXPECT_EQ(Shell(folder, "soxi -s cut.wav").output, "40000\n");
}

TEST(ToolConventions, ChangesAreSaidAndQuietSilencesThem) {
  LTempFolder folder("conventions-said");
  MakeSounds(folder);
  ASSERT_EQ(Shell(folder, "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -bf 0 "
                          "-pix_fmt yuv420p -f h264 in.h264")
                .output,
            "");
  // The picture is 2 s at 25 fps (50 frames) against 10 s of sound, so the run says the sound is
  // cut and closes with a summary.
  LCommandResult longer = Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o a.mkv --audio long.wav");
  EXPECT_EQ(longer.status, 0) << longer.output;
  EXPECT_NE(longer.output.find("long.wav: the sound lasts 10.000 s, the picture 2.000 s: the sound is cut to the picture"),
            std::string::npos)
      << longer.output;
  EXPECT_NE(longer.output.find("vhtool mux: a.mkv: 50 frames, 2.000 s, with sound in "), std::string::npos)
      << "a summary at the end\n" << longer.output;
  // tone.wav lasts 1 s, shorter than the 2 s picture, so the padding case is said instead.
  LCommandResult shorter = Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o b.avi --audio tone.wav");
  EXPECT_NE(shorter.output.find("the sound lasts 1.000 s, the picture 2.000 s: the sound is padded with silence"),
            std::string::npos)
      << shorter.output;
  LCommandResult bitRate = Programs(folder, "$VHTOOL mux in.h264 --fps 25 -o c.m2ts --audio tone.wav --audio-bitrate 192k");
  EXPECT_EQ(bitRate.status, 0) << bitRate.output;
  EXPECT_NE(bitRate.output.find("--audio-bitrate does not apply: BDAV sound is LPCM"), std::string::npos) << bitRate.output;
  LCommandResult quiet =
      Programs(folder, "$VHTOOL mux --quiet -y in.h264 --fps 25 -o c.m2ts --audio long.wav --audio-bitrate 192k");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "") << "--quiet silences the words";
  LCommandResult sound = Programs(folder, "$VHTOOL sound convert tone.wav t.wav");
  EXPECT_EQ(sound.status, 0);
  // Conversions also end with a summary: 1 s at 8000 Hz is 8000 frames.
  EXPECT_NE(sound.output.find("vhtool sound: t.wav: 8000 frames, 0:00:01.000 in "), std::string::npos) << sound.output;
}

TEST(ToolConventions, ProgressShowsElapsedAndTimeLeftOnATerminal) {
  LTempFolder folder("conventions-progress");
  // 300 s of 48 kHz stereo is 14,400,000 frames, so the resampling to 44.1 kHz lasts long enough
  // for progress to be shown.
  ASSERT_EQ(Shell(folder, "sox -n -r 48000 -c 2 -b 16 big.wav synth 300 sine 440 vol 0.5").output, "");
  LCommandResult shown =
      Programs(folder, "python3 " VH_TESTS_DIR "/on_terminal.py n $VHTOOL sound convert big.wav out.wav --rate 44.1k");
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find(" elapsed"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find(" left"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("frames/s"), std::string::npos) << shown.output;
}
