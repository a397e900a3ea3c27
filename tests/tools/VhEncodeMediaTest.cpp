// vh-encode on the user's own media, made by ffmpeg in the test: several codecs, pixel formats,
// ranges, frame rates and sound codecs, in AVI, MKV, MOV and MP4, to MP4, BDAV and AVI; every
// picture there and close to ffmpeg's own decode, the sound as long as the pictures; exact cuts;
// times kept or made constant; damage, files without video and stopped runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LBlurayClipInfo.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LStreamTiming.h"
#include "tests/tools/VhEncodeFixture.h"

namespace {

class VhEncodeMedia : public VhEncode {
 protected:
  // ffmpeg writes `name` from a moving test picture and a tone (the arguments say how); "" when it did.
  std::string Make(const std::string& name, const std::string& arguments) {
    return Run("ffmpeg -nostdin -v error -y " + arguments + " " + name).output;
  }
  // A number ffprobe says about the first stream of a kind ("v", "a").
  double Probe(const std::string& file, const char* stream, const char* entry) {
    std::string text = Run(std::string("ffprobe -v error -count_frames -select_streams ") + stream + ":0 -show_entries stream=" +
                           entry + " -of csv=p=0 " + file).output;
    return text.empty() ? -1 : std::atof(text.c_str());
  }
  // The sound's length in seconds as ffmpeg decodes it.
  double SoundSeconds(const std::string& file) {
    double rate = Probe(file, "a", "sample_rate");
    std::string bytes = Run("ffmpeg -nostdin -v error -i " + file + " -map 0:a:0 -ac 1 -f s16le - | wc -c").output;
    return rate > 0 ? std::atof(bytes.c_str()) / 2 / rate : -1;
  }
  // The PSNR (dB, the mean of the planes) of the output's pictures against ffmpeg's own decode of
  // the input, both as 4:2:0, BT.601, limited range, picture by picture in order (the nth of each
  // put at n seconds, so that times rounded differently by two containers pair them all the same).
  double PSNR(const std::string& output, const std::string& input) {
    std::string said = Run("ffmpeg -nostdin -v info -i " + output + " -i " + input +
                           " -lavfi \"[0:v]settb=AVTB,setpts=N/TB,format=yuv420p[a];[1:v]settb=AVTB,setpts=N/TB,"
                           "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p[b];[a][b]psnr=shortest=1\" "
                           "-f null - 2>&1 | grep -o \"average:[0-9.inf]*\"").output;
    return said.size() > 8 ? std::atof(said.c_str() + 8) : 0;
  }
};

// Inputs of every common kind to each output kind: every picture, close to ffmpeg's decode of the
// input, with the input's frame rate and its sound as long as the pictures.
TEST_F(VhEncodeMedia, EveryKindOfInputToEveryKindOfOutput) {
  struct Case {
    const char* input;
    const char* make;    // ffmpeg's codecs for the input
    const char* rate;
    const char* output;
    const char* outputRate;  // ffprobe's r_frame_rate of the output
  } cases[] = {
      {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", "25", "h264.m2ts", "25/1"},
      {"mjpeg.mov", "-c:v mjpeg -pix_fmt yuvj422p -q:v 2 -c:a pcm_s16le", "30000/1001", "mjpeg.mp4", "30000/1001"},
      {"prores.mov", "-c:v prores_ks -pix_fmt yuv422p10le -c:a pcm_s24le", "24000/1001", "prores.avi", "24000/1001"},
      {"mpeg4.avi", "-c:v mpeg4 -q:v 2 -c:a libmp3lame", "25", "mpeg4.mp4", "25/1"},
      {"h264-444-709-51.mkv", "-c:v libx264 -pix_fmt yuv444p -colorspace bt709 -c:a ac3 -ac 6", "50", "h264-444.avi",
       "50/1"},
      {"hevc10.mkv", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p10le -c:a libvorbis", "30", "hevc10.m2ts",
       "30/1"},
      {"rgb.mkv", "-c:v ffv1 -pix_fmt bgr0 -c:a flac", "25", "rgb.mp4", "25/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(Make(c.input, std::string("-f lavfi -i testsrc2=size=160x120:rate=") + c.rate +
                                " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 " + c.make),
              "");
    LCommandResult run = Run(std::string("$VHENCODE --quiet ") + c.input + " -o " + c.output);
    ASSERT_EQ(run.status, 0) << run.output;
    double pictures = Probe(c.output, "v", "nb_read_frames");
    EXPECT_NEAR(pictures, Probe(c.input, "v", "nb_read_frames"), 1);
    EXPECT_EQ(Run(std::string("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 ") +
                  c.output + " | head -1").output,
              std::string(c.outputRate) + "\n");
    double numerator = 0, denominator = 0;
    std::sscanf(c.outputRate, "%lf/%lf", &numerator, &denominator);
    EXPECT_NEAR(SoundSeconds(c.output), pictures * denominator / numerator, 0.15) << "sound as long as the pictures";
    EXPECT_GT(PSNR(c.output, c.input), 30);
  }
  EXPECT_EQ(StreamTimingFaults(folder / "h264.m2ts"), "");
  // The stream says what the pictures became: BT.601's matrix; the primaries and the transfer the
  // input states (here none).
  EXPECT_EQ(Run("ffprobe -v error -select_streams v -show_entries stream=color_space,color_primaries -of csv=p=0 "
                "h264-444.avi").output,
            "smpte170m,unknown\n");
}

// A cut of 2 s from 1 s on at 29.97 frames/s: the 60 pictures from the first at or after 1 s, and
// the sound cut at that picture: a beep at 1.5 s in the input sounds 0.5 s after it in every output.
TEST_F(VhEncodeMedia, ACutIsExactToThePictureAndTheSoundStaysWithIt) {
  ASSERT_EQ(Make("clip.mov", "-f lavfi -i testsrc2=size=160x120:rate=30000/1001 -f lavfi "
                             "-i \"aevalsrc=if(between(t\\,1.5\\,1.6)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000:d=4\" -t 4 "
                             "-c:v libx264 -g 100 -c:a pcm_s16le"),
            "");
  // MP3 in AVI cannot state its encoder's delay: there the sound comes that much later.
  struct Output {
    const char* name;
    double delay;
  } outputs[] = {{"cut.mp4", 0}, {"cut.m2ts", 0}, {"cut.avi", 1105 / 48000.0}};
  for (const Output& out : outputs) {
    const char* output = out.name;
    SCOPED_TRACE(output);
    LCommandResult run = Run(std::string("$VHENCODE --quiet --start 1 --duration 2 clip.mov -o ") + output);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Probe(output, "v", "nb_read_frames"), 60);
    EXPECT_NEAR(SoundSeconds(output), 2.002, 0.15);
    // Picture 30 of the input (at 1.001 s) is the first.
    std::string first = Run(std::string("ffmpeg -nostdin -v info -i ") + output +
                            " -i clip.mov -lavfi \"[0:v]trim=end_frame=1,settb=AVTB,setpts=N/TB[a];[1:v]trim=start_frame=30:"
                            "end_frame=31,settb=AVTB,setpts=N/TB,scale=out_color_matrix=bt601:out_range=tv,format=yuv420p[b];[a]"
                            "format=yuv420p[c];[c][b]psnr\" -f null - 2>&1 | grep -o \"average:[0-9.inf]*\"").output;
    EXPECT_GT(std::atof(first.c_str() + 8), 30) << first;
    std::string sound = Run(std::string("ffmpeg -nostdin -v error -i ") + output + " -map 0:a -ac 1 -ar 48000 -f s16le -").output;
    size_t beep = 0;
    for (size_t at = 0; at + 1 < sound.size(); at += 2, ++beep)
      if (std::abs(int(int16_t(uint8_t(sound[at]) | uint8_t(sound[at + 1]) << 8))) > 2000) break;
    EXPECT_NEAR(double(beep) / 48000, 1.5 - 1.001 + out.delay, 0.005) << "the beep, 0.499 s after the first picture";
  }
}

// A file of variable rate: MP4 keeps each picture's time (the gap stays a gap), AVI holds the
// rate by repeating the picture before the gap, and the summary says so.
TEST_F(VhEncodeMedia, VariableRateIsKeptOrMadeConstant) {
  ASSERT_EQ(Make("vfr.mkv", "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine -t 2 "
                            "-vf \"select=not(between(n\\,10\\,19))\" -fps_mode vfr -c:v libx264 -c:a aac"),
            "");
  LCommandResult kept = Run("$VHENCODE --quiet vfr.mkv -o vfr.mp4");
  ASSERT_EQ(kept.status, 0) << kept.output;
  std::string times = Run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 vfr.mp4 | "
                          "sed -n 10,11p").output;
  EXPECT_EQ(times, "0.300000\n0.667000\n") << "the gap of ten pictures";
  EXPECT_NEAR(SoundSeconds("vfr.mp4"), 2.0, 0.15);
  // With B frames the pictures come back in decoding order: each still gets its own time.
  LCommandResult reordered = Run("$VHENCODE --quiet --bframes 2 vfr.mkv -o vfr-b.mp4");
  ASSERT_EQ(reordered.status, 0) << reordered.output;
  EXPECT_EQ(Run("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 vfr-b.mp4 | sed -n 10,11p").output,
            "0.300000\n0.667000\n");
  EXPECT_EQ(Probe("vfr-b.mp4", "v", "nb_read_frames"), 50);
  EXPECT_EQ(Run("ffmpeg -nostdin -v error -i vfr-b.mp4 -f null - 2>&1").output, "");
  LCommandResult constant = Run("$VHENCODE vfr.mkv -o vfr.avi");
  ASSERT_EQ(constant.status, 0) << constant.output;
  EXPECT_NE(constant.output.find("10 frames repeated, 0 dropped (to a constant 30 fps)"), std::string::npos)
      << constant.output;
  EXPECT_EQ(Probe("vfr.avi", "v", "nb_read_frames"), 60);
  EXPECT_NEAR(SoundSeconds("vfr.avi"), 2.0, 0.15);
}

// The chosen sound track, the sample aspect ratio, the summary and the help.
TEST_F(VhEncodeMedia, SoundTracksAspectAndWhatIsSaid) {
  ASSERT_EQ(Make("two.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -f lavfi "
                            "-i sine=frequency=1000 -t 1 -map 0 -map 1 -map 2 -aspect 16:9 -c:v libx264 -c:a flac"),
            "");
  // Sign changes a second: twice the frequency.
  auto frequency = [&](const std::string& file) {
    std::string sound = Run("ffmpeg -nostdin -v error -i " + file + " -map 0:a -ac 1 -f s16le -").output;
    int changes = 0;
    for (size_t at = 2; at + 1 < sound.size(); at += 2)
      changes += (sound[at + 1] < 0) != (sound[at - 1] < 0);
    return changes / 2.0 / (double(sound.size()) / 2 / Probe(file, "a", "sample_rate"));
  };
  LCommandResult first = Run("$VHENCODE two.mkv -o first.mp4");
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NEAR(frequency("first.mp4"), 440, 10);
  EXPECT_NE(first.output.find("input: two.mkv (video h264 160x120 yuv420p SAR 4:3 25 fps; sound flac 44100 Hz mono; "
                              "sound flac 44100 Hz mono)"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("pictures: yuv420p, no stated matrix, limited range (as it is)"), std::string::npos);
  EXPECT_EQ(Run("ffprobe -v error -select_streams v -show_entries stream=sample_aspect_ratio -of csv=p=0 first.mp4").output,
            "4:3\n");
  LCommandResult second = Run("$VHENCODE --quiet --audio-track 2 two.mkv -o second.m2ts");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NEAR(frequency("second.m2ts"), 1000, 20);
  LBlurayClip clip = ReadBlurayClip(folder / "second.clpi");
  ASSERT_TRUE(clip.read);
  EXPECT_EQ(clip.streams[0].aspect, 3) << "16:9";
  LCommandResult third = Run("$VHENCODE --quiet --audio-track 3 two.mkv -o third.mp4");
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.output.find("two.mkv: no sound track 3 (it has 1 sound flac 44100 Hz mono, 2 sound flac 44100 Hz mono)"),
            std::string::npos)
      << third.output;
  std::string help = Run("$VHENCODE --help").output;
  for (const char* option : {"--audio FILE", "--audio-track N", "--no-audio", "--start TIME", "--duration TIME", "--keep-going"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

// A file damaged in its middle: the output holds the pictures before the damage, vh-encode says
// where it lies and fails; with --keep-going it reads on and succeeds with a warning.
TEST_F(VhEncodeMedia, DamageStopsTheRunWhereItLiesUnlessToldToKeepGoing) {
  ASSERT_EQ(Make("whole.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 -g 10"), "");
  ASSERT_EQ(Run("cp whole.mkv broken.mkv && size=$(stat -c %s whole.mkv) && head -c 3000 /dev/urandom | "
                "dd of=broken.mkv bs=1 seek=$((size / 2)) conv=notrunc status=none")
                .output,
            "");
  LCommandResult stopped = Run("$VHENCODE --quiet broken.mkv -o stopped.mp4");
  EXPECT_EQ(stopped.status, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("broken.mkv: damaged at "), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find(" (byte "), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("stopped.mp4 holds the "), std::string::npos) << stopped.output;
  double before = Probe("stopped.mp4", "v", "nb_read_frames");
  EXPECT_GT(before, 10);
  EXPECT_LT(before, 40);
  EXPECT_EQ(Run("ffmpeg -v error -i stopped.mp4 -f null - 2>&1").output, "") << "what it holds is whole";
  LCommandResult kept = Run("$VHENCODE --quiet --keep-going broken.mkv -o kept.mp4");
  EXPECT_EQ(kept.status, 0) << kept.output;
  EXPECT_NE(kept.output.find("vh-encode: warning: broken.mkv: damaged at "), std::string::npos) << kept.output;
  EXPECT_GT(Probe("kept.mp4", "v", "nb_read_frames"), before);
}

// A capture that starts between key frames (a transport stream cut at a packet in its middle):
// the decoder complains until the first key frame, which is where the pictures start. That is no
// damage: every picture ffmpeg decodes is there, and the complaints are told as a warning.
TEST_F(VhEncodeMedia, ACaptureThatStartsBetweenKeyFramesIsReadFromItsFirstPicture) {
  ASSERT_EQ(Make("whole.ts", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 4 -c:v libx264 -g 25 -bf 2"), "");
  ASSERT_EQ(Run("size=$(stat -c %s whole.ts) && tail -c +$(( (size / 188 / 3) * 188 + 1 )) whole.ts > capture.ts").status, 0);
  LCommandResult run = Run("$VHENCODE --quiet capture.ts -o capture.mp4");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("vh-encode: warning: capture.ts: before its first picture ("), std::string::npos) << run.output;
  double pictures = Probe("capture.mp4", "v", "nb_read_frames");
  // ffprobe says the complaints too, and the count once more for the program.
  std::string decoded =
      Run("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 capture.ts | "
          "head -1").output;
  EXPECT_NEAR(pictures, std::atof(decoded.c_str()), 1) << decoded;
  EXPECT_GT(pictures, 40);
  EXPECT_GT(PSNR("capture.mp4", "capture.ts"), 30);
}

// Inputs refused before anything is written, and a run stopped in the middle: nothing is left.
TEST_F(VhEncodeMedia, RefusedInputsAndStoppedRunsLeaveNothing) {
  ASSERT_EQ(Make("sound.m4a", "-f lavfi -i sine -t 0.5"), "");
  ASSERT_EQ(Make("in.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -c:a aac"), "");
  ASSERT_EQ(Run("md5sum in.mkv > sum.txt").status, 0);
  // Two names for one file are wrong usage (status 2), found before the input is opened.
  struct Case {
    const char* arguments;
    int status;
    const char* says;
  } cases[] = {{"sound.m4a -o out.mp4", 1, "sound.m4a: no video stream to encode (it holds sound aac 44100 Hz mono)"},
               {"in.mkv -o in.mkv", 2, "in.mkv: the output and the input are one file"},
               {"in.mkv -o ./in.mkv --no-audio", 2, "the output and the input are one file"},
               {"in.mkv --start 5 -o out.mp4", 1, "in.mkv: no picture from 5.000 s on"}};
  for (const Case& c : cases) {
    LCommandResult run = Run(std::string("$VHENCODE --quiet ") + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << ": " << run.output;
  }
  // Through a pipe that stays open, so that the run is stopped in the middle.
  LCommandResult stopped = Run("mkfifo slow.mkv && { cat in.mkv; exec sleep 30; } > slow.mkv 2>/dev/null & "
                               "$VHENCODE --quiet --no-audio slow.mkv -o out.mp4 & pid=$!; "
                               "until ls out.mp4.* >/dev/null 2>&1; do sleep 0.01; done; sleep 0.5; "
                               "kill -TERM $pid; wait $pid; echo status=$?; kill %1; rm slow.mkv");
  EXPECT_NE(stopped.output.find("status=143"), std::string::npos) << stopped.output;
  EXPECT_EQ(Run("md5sum -c --quiet sum.txt").status, 0) << "the input is intact";
  EXPECT_EQ(Left(), (std::vector<std::string>{"in.mkv", "sound.m4a", "sum.txt"}));
}

}  // namespace
