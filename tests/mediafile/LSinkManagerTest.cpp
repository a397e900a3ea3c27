// The media file writer: every container with picture and sound from frames and samples, read
// back by ffprobe and ffmpeg; settings it cannot write give error sinks and leave an existing file
// alone; a first frame after 0 also stands at 0; a full disk leaves nothing that looks complete.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include "mediafile/LSinkManager.h"
#include "tests/codecs/ComponentHome.h"
#include "tests/quicktime/EncoderHarness.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LStreamTiming.h"

namespace {

struct Written {
  bool finished = false;
  int64_t soundFrames = 0;
};

// 50 frames of 320 × 240 at 25 frames/s (starting at firstPosition ms) and a tone of the same
// length, through the sinks.
Written WriteClip(const LCountedPtr<LSinkManager>& manager, int firstPosition = 0, int frames = 50, int width = 320,
                  int height = 240) {
  Written written;
  LVideoFormat format = FormatOf(PF_YUV420P, width, height, 25);
  LVideoSink video = manager->GetVideoSink(manager, format);
  LSoundSink sound = manager->GetSoundSink(manager, 48000, 2);
  if (video->error || !manager->Init()) return written;
  std::vector<std::string> pictures = TestPictures("yuv420p", width, height, 10);
  int rate = sound->sampleRate, channels = sound->channels;
  for (int i = 0; i < frames; ++i) {
    LVideoFrame frame;
    FillFrame(frame, format, pictures[size_t(i) % pictures.size()], firstPosition + i * 40);
    if (!video->WriteFrame(frame)) return written;
    if (sound->error) continue;
    int64_t upTo = int64_t(i + 1) * rate / 25;
    std::vector<int32_t> block(size_t(upTo - written.soundFrames) * size_t(channels));
    for (size_t n = 0; n < block.size(); ++n)
      block[n] = int32_t(200000 * std::sin(2 * M_PI * 440 * double(written.soundFrames + int64_t(n) / channels) / rate));
    sound->Write(block.data(), int(upTo - written.soundFrames));
    written.soundFrames = upTo;
  }
  written.finished = manager->Finish();
  return written;
}

std::string Probe(const std::string& path, const char* select, const char* entries) {
  return CommandOutput(std::string("ffprobe -v error -count_packets -select_streams ") + select + " -show_entries stream=" +
                       entries + " -of csv=p=0 '" + path + "' | head -1");
}

}  // namespace

TEST(LSinkManager, EveryContainerWithPictureAndSound) {
  ComponentHome home;
  struct Case {
    int type;
    const char* name;
    const char* soundCodec;
    int soundRate;
    double tolerance;
  } cases[] = {{kOutputMP4, "clip.mp4", "aac", 48000, 0.022},  {kOutputMOV, "clip.mov", "aac", 48000, 0.022},
               {kOutputMKV, "clip.mkv", "aac", 48000, 0.043},  {kOutputFLV, "clip.flv", "aac", 44100, 0.047},
               {kOutputAVI, "clip.avi", "mp3", 44100, 0.053},   {kOutputM2TS, "00001.m2ts", "pcm_bluray", 96000, 0.005}};
  for (const Case& c : cases) {
    LVideoOutputSettings settings = SettingsFor(c.type);
    if (c.type == kOutputAVI) settings.avi.type = 0, settings.avi.ffmpegType = 2;
    if (c.type == kOutputM2TS) settings.m2ts.bdav = true;
    ASSERT_TRUE(LSinkManager::IsSupported(settings)) << c.name;
    std::string path = home.folder / c.name;
    LCountedPtr<LSinkManager> manager(new LSinkManager(settings, false, path.c_str()));
    Written written = WriteClip(manager);
    ASSERT_TRUE(written.finished) << c.name << ": " << manager->ErrorText();
    EXPECT_EQ(Probe(path, "v", "codec_name,nb_read_packets"), "h264,50\n") << c.name;
    EXPECT_EQ(Probe(path, "a", "codec_name,sample_rate"), std::string(c.soundCodec) + "," + std::to_string(c.soundRate) + "\n")
        << c.name;
    EXPECT_EQ(CommandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << c.name;
    std::string bytes = CommandOutput("ffmpeg -v error -i '" + path + "' -map 0:a -ac 1 -f s16le - | wc -c");
    EXPECT_NEAR(std::stod(bytes) / 2 / c.soundRate, 2.0, c.tolerance) << c.name << ": as long as the picture";
    if (c.type == kOutputM2TS) {
      EXPECT_EQ(StreamTimingFaults(path), "");
    }
  }
  // The BDAV stream's clip information, as libbluray reads it: H.264 and LPCM.
  CLPI_CL* clip = bd_read_clpi((home.folder / "00001.clpi").c_str());
  ASSERT_NE(clip, nullptr);
  ASSERT_EQ(clip->program.num_prog, 1);
  ASSERT_EQ(clip->program.progs[0].num_streams, 2);
  EXPECT_EQ(clip->program.progs[0].streams[0].coding_type, 0x1B);
  EXPECT_EQ(clip->program.progs[0].streams[1].coding_type, 0x80);
  EXPECT_EQ(clip->clip.num_source_packets, std::filesystem::file_size(home.folder / "00001.m2ts") / 192);
  bd_free_clpi(clip);
}

TEST(LSinkManager, UnsupportedSettingsFirstFramesAndFullDisks) {
  ComponentHome home;
  // Settings it cannot write: error sinks, and an existing file is not touched.
  std::string kept = home.folder / "kept.ogv";
  std::ofstream(kept) << "an old file";
  LVideoOutputSettings ogg = SettingsFor(kOutputOGG);
  EXPECT_FALSE(LSinkManager::IsSupported(ogg));
  {
    LCountedPtr<LSinkManager> manager(new LSinkManager(ogg, false, kept.c_str()));
    EXPECT_EQ(manager->GetKind(), LSinkManager::kNone);
    LVideoSink video = manager->GetVideoSink(manager, FormatOf(PF_YUV420P, 320, 240, 25));
    EXPECT_EQ(video->error, LVideoSinkBase::kNoStream);
    LSoundSink sound = manager->GetSoundSink(manager, 48000, 2);
    EXPECT_EQ(sound->error, LSoundSinkBase::kFailed);
    EXPECT_EQ(sound->sampleRate, 44100);
    EXPECT_FALSE(manager->Init());
    EXPECT_FALSE(manager->Finish());
  }
  EXPECT_EQ(CommandOutput("cat '" + kept + "'"), "an old file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.folder.path), {}), 2) << "no temporary file left";

  // A first frame one frame in (40 ms): the file starts at 0 with a copy of it.
  std::string late = home.folder / "late.mp4";
  LCountedPtr<LSinkManager> manager(new LSinkManager(SettingsFor(kOutputMP4), false, late.c_str()));
  ASSERT_TRUE(WriteClip(manager, 40, 20).finished) << manager->ErrorText();
  EXPECT_EQ(Probe(late, "v", "nb_read_packets"), "21\n");

  // A BDAV stream at a path past the settings' 259 characters: its clip information beside it, under
  // its own name (the settings' field holds a cut path).
  std::string folder = home.folder / std::string(150, 'f').c_str();
  std::filesystem::create_directory(folder);
  std::string longPath = folder + "/" + std::string(150, 's') + ".m2ts";
  LVideoOutputSettings bdav = SettingsFor(kOutputM2TS);
  bdav.m2ts.bdav = true;
  LCountedPtr<LSinkManager> longOne(new LSinkManager(bdav, false, longPath.c_str()));
  ASSERT_TRUE(WriteClip(longOne, 0, 10).finished) << longOne->ErrorText();
  EXPECT_EQ(StreamTimingFaults(longPath), "");
  CLPI_CL* longClip = bd_read_clpi((folder + "/" + std::string(150, 's') + ".clpi").c_str());
  EXPECT_NE(longClip, nullptr);
  if (longClip) bd_free_clpi(longClip);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "the stream and its clip information";

  // A full disk part way (a file size limit in a child): no file that looks complete.
  std::string full = home.folder / "full.mkv";
  bool childFailedCleanly = LRunInChildProcesses(1, [&](int) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    LCountedPtr<LSinkManager> child(new LSinkManager(SettingsFor(kOutputMKV), false, full.c_str()));
    return !WriteClip(child, 0, 200, 640, 480).finished;
  });
  EXPECT_TRUE(childFailedCleanly);
  EXPECT_FALSE(std::filesystem::exists(full));
  for (const auto& entry : std::filesystem::directory_iterator(home.folder.path))
    EXPECT_EQ(entry.path().filename().string().rfind("full.mkv", 0), std::string::npos) << entry.path();
}
