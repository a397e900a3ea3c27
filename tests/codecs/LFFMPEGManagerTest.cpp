// The binding of FFmpeg and LAME: every entry resolves on the system's libraries through the
// component folder; a missing folder, a library of another major version (before it is loaded)
// and an incomplete LAME are refused with a reason; the process's manager is made once under concurrent first use.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "codecs/LFFMPEGManager.h"
#include "codecs/LLameDLL.h"
#include "platform/components/LComponents.h"
#include "settings/LCodecIds.h"
#include "tests/codecs/ComponentHome.h"
#include "tests/support/LTestFolders.h"
#include "tests/support/LTestLibraryFolder.h"

namespace {

int BoundEntries(const LFFMPEGManager& manager) {
  int bound = 0;
  for (int i = 0; i < LFFMPEGManager::kEntryCount; ++i) bound += manager.Entry(i) != nullptr;
  return bound;
}

}  // namespace

TEST(LFFMPEGManager, EveryEntryResolvesOnTheSystemLibraries) {
  ComponentHome home;
  EXPECT_EQ(home.ffmpeg, std::string(home.folder.path) + "/videohelper/Quillfern Soft/Components/ffmpeg17");
  LFFMPEGManager manager(home.ffmpeg);
  ASSERT_TRUE(manager.IsBound()) << manager.Problem();
  for (int i = 0; i < LFFMPEGManager::kEntryCount; ++i)
    EXPECT_NE(manager.Entry(i), nullptr) << LFFMPEGManager::kBindings[i].replaces << " → " << LFFMPEGManager::kBindings[i].name;
  EXPECT_NE(std::string(NSImageFilePath(manager.Image(LFFMPEGManager::kAVCodec))).find("libavcodec.so.59"),
            std::string::npos);
  // The entries are the functions they name: a rescale and a frame's life through them.
  EXPECT_EQ(manager.av_rescale_rnd(3, 10, 4, AV_ROUND_NEAR_INF), 8);
  AVFrame* frame = manager.av_frame_alloc();
  ASSERT_NE(frame, nullptr);
  frame->best_effort_timestamp = 1234;
  EXPECT_EQ(manager.frame_best_effort_timestamp(frame), 1234);
  manager.av_frame_free(&frame);
  EXPECT_EQ(frame, nullptr);

  // Without libswresample the other four still bind, and the five swr_ entries stay empty.
  LTempFolder partial("components-partial");
  for (const char* file : LFFMPEGManager::kLibraryFiles)
    if (std::string(file) != "libswresample.1.dylib")
      std::filesystem::create_symlink(home.ffmpeg + "/" + file, partial / file);
  LFFMPEGManager withoutResampler(partial.path.string());
  ASSERT_TRUE(withoutResampler.IsBound()) << withoutResampler.Problem();
  EXPECT_EQ(BoundEntries(withoutResampler), LFFMPEGManager::kEntryCount - 5);
  EXPECT_EQ(withoutResampler.swr_convert, nullptr);
}

TEST(LFFMPEGManager, MissingFoldersAndOtherVersionsAreRefused) {
  LFFMPEGManager missing("/nonexistent/ffmpeg17");
  EXPECT_FALSE(missing.IsBound());
  EXPECT_EQ(BoundEntries(missing), 0);
  EXPECT_NE(missing.Problem().find("/nonexistent/ffmpeg17/libavutil.52.dylib"), std::string::npos) << missing.Problem();

  // A libavcodec of another major version (its SONAME says 58) is refused before it is loaded.
  ComponentHome home;
  LTestLibraryFolder system("components-trusted");
  LTempFolder other("components-other");
  for (const char* file : LFFMPEGManager::kLibraryFiles)
    std::filesystem::create_symlink(std::string(file) == "libavcodec.55.dylib" ? system.Copy(VH_PLANTED_AVCODEC58)
                                                                                : home.ffmpeg + "/" + file,
                                    other / file);
  LFFMPEGManager wrongVersion(other.path.string());
  EXPECT_FALSE(wrongVersion.IsBound());
  EXPECT_EQ(BoundEntries(wrongVersion), 0);
  EXPECT_NE(wrongVersion.Problem().find("is libavcodec 58; this program was built for 59"), std::string::npos)
      << wrongVersion.Problem();
  EXPECT_FALSE(system.Ran()) << "refused without loading";

  // Without a component and without installing on demand, the manager is empty and says so.
  LTempFolder empty("components-none");
  ::setenv("XDG_DATA_HOME", empty.path.c_str(), 1);
  ::setenv("VIDEOHELPER_NO_COMPONENT_INSTALL", "1", 1);
  LFFMPEGManager none;
  EXPECT_FALSE(none.IsBound());
  EXPECT_NE(none.Problem().find("not installed"), std::string::npos);
  LLameDLLMP3Encoder noLame;
  EXPECT_FALSE(noLame.IsLoaded());
  EXPECT_FALSE(noLame.Init());
  ::unsetenv("VIDEOHELPER_NO_COMPONENT_INSTALL");
}

// The process's manager: made once however many threads ask at once, bound on demand from a
// component folder it installs itself.
TEST(LFFMPEGManager, TheProcessManagerIsMadeOnceAndAnswers) {
  ComponentHome home;
  std::filesystem::remove_all(home.ffmpeg);  // installed again on demand
  std::vector<std::thread> threads;
  std::vector<LFFMPEGManager*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &LFFMPEGManager::Get(); });
  for (std::thread& thread : threads) thread.join();
  for (LFFMPEGManager* manager : seen) EXPECT_EQ(manager, seen[0]);
  ASSERT_TRUE(seen[0]->IsBound()) << seen[0]->Problem();
  EXPECT_TRUE(LIsFFMPEGEncoderInstalled(kCodecH264)) << "28 in the settings is libavcodec's 27";
  EXPECT_TRUE(LIsFFMPEGEncoderInstalled(kCodecAAC));
  EXPECT_TRUE(LIsFFMPEGEncoderInstalled(kCodecMP3));
  EXPECT_FALSE(LIsFFMPEGEncoderInstalled(9999));
  const AVOutputFormat* mp4 = guess_format("mp4", nullptr, nullptr);
  ASSERT_NE(mp4, nullptr);
  EXPECT_STREQ(mp4->name, "mp4");
  AVFormatContext* context = av_alloc_format_context();
  EXPECT_NE(context, nullptr);
  auto freeContext = reinterpret_cast<decltype(&avformat_free_context)>(
      seen[0]->LookUp(LFFMPEGManager::kAVFormat, "avformat_free_context"));
  ASSERT_NE(freeContext, nullptr);
  freeContext(context);
}

TEST(LFFMPEGManager, CodecNumbersLockCallbackAndDeinterlacing) {
  struct Case {
    int settings;
    AVCodecID codec;
  } cases[] = {{kCodecH264, AV_CODEC_ID_H264},   {kCodecMPEG4, AV_CODEC_ID_MPEG4}, {kCodecVP8, AV_CODEC_ID_VP8},
               {kCodecMPEG2Video, AV_CODEC_ID_MPEG2VIDEO}, {kCodecAAC, AV_CODEC_ID_AAC}, {kCodecMP3, AV_CODEC_ID_MP3},
               {kCodecPCMBluray, AV_CODEC_ID_PCM_BLURAY}, {27, AV_CODEC_ID_NONE},   {0, AV_CODEC_ID_NONE}};
  for (const Case& c : cases) EXPECT_EQ(LFFMPEGCodecFromSettings(c.settings), c.codec) << c.settings;

  void* mutex = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 4), 0);
  EXPECT_EQ(mutex, reinterpret_cast<void*>(0x1234)) << "an unknown operation leaves the mutex alone";
  mutex = nullptr;
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 1), -1) << "no mutex to lock";
  ASSERT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 0), 0);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 1), 0);
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 1), 0) << "recursive";
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 2), 0);
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 2), 0);
  EXPECT_EQ(LFFMPEGManager::LockManagerCallback(&mutex, 3), 0);
  EXPECT_EQ(mutex, nullptr);

  // A grey picture of 4 × 8: even lines kept, odd lines (−1, 4, 2, 4, −1)/8 of their neighbours.
  std::vector<uint8_t> in(32), out(32, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x) in[size_t(y * 4 + x)] = uint8_t(y * 30 + x);
  const uint8_t* source[4] = {in.data()};
  uint8_t* destination[4] = {out.data()};
  int lines[4] = {4};
  ASSERT_EQ(LFFMPEGDeinterlace(destination, lines, source, lines, AV_PIX_FMT_GRAY8, 4, 8), 0);
  for (int y = 0; y < 8; ++y) {
    auto at = [&](int line) { return int(in[size_t(std::clamp(line, 0, 7) * 4 + 1)]); };
    int expected = y % 2 == 0 ? at(y) : std::clamp((-at(y - 2) + 4 * at(y - 1) + 2 * at(y) + 4 * at(y + 1) - at(y + 2) + 4) >> 3, 0, 255);
    EXPECT_EQ(out[size_t(y * 4 + 1)], expected) << "line " << y;
  }
  EXPECT_EQ(LFFMPEGDeinterlace(destination, lines, source, lines, AV_PIX_FMT_RGB24, 4, 8), -1);
  EXPECT_EQ(LFFMPEGDeinterlace(destination, lines, source, lines, AV_PIX_FMT_GRAY8, 4, 6), -1);
}

TEST(LLameDLLMP3Encoder, ParametersReachLAMEAndNothingRunsWithoutAState) {
  ComponentHome home;
  LLameDLLMP3Encoder encoder(home.lame);
  ASSERT_TRUE(encoder.IsLoaded()) << encoder.Problem();
  // Before Init there is no state: every method gives LAME's failure value without calling it.
  EXPECT_EQ(encoder.SetConstantBitrate(128), -1);
  EXPECT_EQ(encoder.GetChannelCount(), -1);
  EXPECT_FALSE(encoder.GetUseVariableBitrate());
  EXPECT_EQ(encoder.Close(), -1);
  ASSERT_TRUE(encoder.Init());
  EXPECT_EQ(encoder.SetConstantBitrate(128), 0);
  EXPECT_NEAR(encoder.GetCompressionRatio(), 11.025, 1e-4);
  EXPECT_EQ(encoder.GetConstantBitrate(), 128);
  EXPECT_EQ(encoder.SetConstantBitrate(0), -1) << "no division by zero";
  encoder.SetUseVariableBitrate(true);
  EXPECT_TRUE(encoder.GetUseVariableBitrate());
  encoder.SetUseAverageBitrate(true);
  EXPECT_TRUE(encoder.GetUseAverageBitrate());
  EXPECT_FALSE(encoder.GetUseVariableBitrate());
  encoder.SetUseAverageBitrate(false);
  EXPECT_FALSE(encoder.GetUseAverageBitrate());
  encoder.SetChannelModeForcedMSStereo(true);
  EXPECT_TRUE(encoder.GetChannelModeForcedMSStereo());
  EXPECT_EQ(encoder.SetSampleRateInput(32000), 0);
  EXPECT_EQ(encoder.GetSampleRateInput(), 32000);
  encoder.Close();  // LAME's own answer says the parameters were never initialised; the state goes
  EXPECT_FALSE(encoder.HasState());
  EXPECT_EQ(encoder.GetConstantBitrate(), -1) << "closed: no state again";

  LTestLibraryFolder system("lame-trusted");
  LTempFolder folder("lame-incomplete");
  std::filesystem::create_symlink(system.Copy(VH_PLANTED_LAME), folder / "mp3el.dylib");
  LLameDLLMP3Encoder incomplete(folder / "mp3el.dylib");
  EXPECT_TRUE(system.Ran()) << "trusted, so loaded";
  EXPECT_FALSE(incomplete.IsLoaded()) << "lame_init alone is not LAME";
  EXPECT_FALSE(incomplete.Init());
  EXPECT_NE(incomplete.Problem().find("a function is missing"), std::string::npos);
}
