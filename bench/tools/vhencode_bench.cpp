// vh-encode through the helper against ffmpeg's libx264 on the same 1080p YUV4MPEG2 file, with the
// same preset, rate control and no B frames, in one run: into a bare H.264 stream, and into an MP4
// file with sound (a WAVE file of the clip's length, AAC against ffmpeg's aac); a user's 1080p MKV
// (H.264 and AAC) decoded, re-encoded and written to MP4 with its sound, as ffmpeg does it; and the
// helper's peak memory.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/application/LApplication.h"
#include "platform/xpc/LXpcService.h"
#include "xpc/LXPCClient.h"
#include "xpc/LXPCKeys.h"

namespace {

constexpr int kFrames = 150;

double TimeCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long PeakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class Quiet : public LXPCEventNotify {
  void EvConnectionError(long, LXPCErrorType) override {}
  void EvMessageSent(long) override {}
  void EvMessageReceived(long, long, const LList<LXPCDataListable>&) override {}
  void EvReplyReceived(long, const LList<LXPCDataListable>&) override {}
};

}  // namespace

int main() {
  std::string folder = VH_BENCH_DIR;
  std::string input = folder + "/bench-1080p-" + std::to_string(kFrames) + ".y4m";
  if (access(input.c_str(), R_OK) != 0)
    TimeCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                std::to_string(kFrames) + " -pix_fmt yuv420p -y " + input);

  // Keep one helper running for the whole run (this process is its editor), so that its memory
  // can be read afterwards.
  setenv("VIDEOHELPER_SERVICE_PATH", VH_TOOLS_DIR, 1);
  LRegisterRunningApplication("com.quillfern.reelmont", "Reelmont");
  Quiet quiet;
  LXPCClient keeper(&quiet);
  keeper.AddKeys(arVideoHelperTxKeys, false);
  keeper.Connect("videohelper", 0, false);
  LList<LXPCDataListable> hello;  // a flush of no encoder: starts the helper, answered false
  hello.AddBottom(CreateXPCData("ENCODE_FLUSH", LXPCDataTypeBool, 1));
  keeper.SendMessage("videohelper", 0, hello, false);
  pid_t helper = 0;
  for (int i = 0; i < 500 && !helper; ++i) {
    int probe = LXpcConnectToService("videohelper", &helper);
    if (probe >= 0) close(probe);
    usleep(10000);
  }

  std::string ours = std::string(VH_TOOLS_DIR) + "/vh-encode --quiet " + input + " -o " + folder + "/bench-ours.h264";
  std::string theirs = "ffmpeg -nostdin -loglevel error -y -i " + input +
                       " -c:v libx264 -preset veryfast -crf 23 -bf 0 -f h264 " + folder + "/bench-theirs.h264";
  std::string sound = folder + "/bench-sound.wav";
  TimeCommand("sox -n -r 48000 -c 2 -b 16 " + sound + " synth " + std::to_string(kFrames / 30.0) + " pinknoise vol 0.3");
  std::string oursMP4 = "XDG_DATA_HOME=" + folder + "/data " + VH_TOOLS_DIR + "/vh-encode --quiet " + input + " --audio " +
                        sound + " --audio-bitrate 128 -o " + folder + "/bench-ours.mp4";
  std::string theirsMP4 = "ffmpeg -nostdin -loglevel error -y -i " + input + " -i " + sound +
                          " -c:v libx264 -preset veryfast -crf 23 -bf 0 -c:a aac -b:a 128k " + folder + "/bench-theirs.mp4";
  std::string mkv = folder + "/bench-1080p.mkv";
  if (access(mkv.c_str(), R_OK) != 0)
    TimeCommand("ffmpeg -nostdin -loglevel error -y -i " + input + " -i " + sound +
                " -c:v libx264 -preset veryfast -c:a aac -b:a 128k " + mkv);
  std::string oursMKV = "XDG_DATA_HOME=" + folder + "/data " + VH_TOOLS_DIR + "/vh-encode --quiet " + mkv +
                        " --audio-bitrate 128 -o " + folder + "/bench-ours-mkv.mp4";
  std::string theirsMKV = "ffmpeg -nostdin -loglevel error -y -i " + mkv +
                          " -c:v libx264 -preset veryfast -bf 0 -c:a aac -b:a 128k " + folder + "/bench-theirs-mkv.mp4";
  struct Pair {
    const char* what;
    const std::string& ours;
    const std::string& theirs;
  } pairs[] = {{"vh-encode 1080p Y4M to .h264", ours, theirs},
               {"vh-encode 1080p Y4M + sound to .mp4", oursMP4, theirsMP4},
               {"vh-encode 1080p .mkv with sound to .mp4", oursMKV, theirsMKV}};
  for (const Pair& pair : pairs) {
    double oursBest = 1e9, theirsBest = 1e9;
    for (int round = 0; round < 2; ++round) {
      oursBest = std::min(oursBest, TimeCommand(pair.ours));
      theirsBest = std::min(theirsBest, TimeCommand(pair.theirs));
    }
    std::printf("%-40s ours %8.1f frames/s   %-10s %8.1f frames/s   ratio %.2f\n", pair.what, kFrames / oursBest,
                "ffmpeg", kFrames / theirsBest, theirsBest / oursBest);
  }
  std::printf("%-34s %.1f MiB\n", "the helper's peak memory", PeakMemoryKiB(helper) / 1024.0);
  keeper.Disconnect("videohelper", 0);
  if (helper > 0) kill(helper, SIGTERM);
  LUnregisterRunningApplication();
  return 0;
}
