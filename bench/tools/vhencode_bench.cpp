// vh-encode through the helper against ffmpeg's libx264 and x264's own program on the same 1080p
// YUV4MPEG2 file, with the same preset, rate control and no B frames, in one run: into a bare H.264
// stream, and into an MP4 file with sound (a WAVE file of the clip's length, AAC against ffmpeg's
// aac); a user's 1080p MKV (H.264 and AAC) decoded, re-encoded and written to MP4 with its sound, as
// ffmpeg does it. Rounds alternate the programs; each row is the median of its rounds. Then peak
// memory: vh-encode and the helper together (the helper's peak during that job) against ffmpeg
// doing the same job alone.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/application/LApplication.h"
#include "platform/xpc/LXpcService.h"
#include "xpc/LXPCClient.h"
#include "xpc/LXPCKeys.h"

namespace {

constexpr int kFrames = 150;

struct Run {
  double seconds;
  long peakKiB;  // of the command's own process
};

// Runs a shell command as one process (the shell execs it) and measures its time and peak memory.
Run RunCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

double TimeCommand(const std::string& command) { return RunCommand(command).seconds; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long PeakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Sets the peak (VmHWM) back to the resident size now.
void ResetPeakMemory(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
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

  // Quality 512 is x264's CRF 23, what the peers are given: without it vh-encode would take the
  // saved settings of the output type (an average bit rate, about twice the bits of CRF 23 here)
  // and do other work than the peers. The bench's own settings folder keeps the user's out.
  const std::string vhEncode = "env XDG_DATA_HOME=" + folder + "/data " + VH_TOOLS_DIR + "/vh-encode --quiet -y --quality 512 ";
  std::string ours = vhEncode + input + " -o " + folder + "/bench-ours.h264";
  std::string theirs = "ffmpeg -nostdin -loglevel error -y -i " + input +
                       " -c:v libx264 -preset veryfast -crf 23 -bf 0 -f h264 " + folder + "/bench-theirs.h264";
  std::string sound = folder + "/bench-sound.wav";
  TimeCommand("sox -n -r 48000 -c 2 -b 16 " + sound + " synth " + std::to_string(kFrames / 30.0) + " pinknoise vol 0.3");
  std::string oursMP4 = vhEncode + input + " --audio " + sound + " --audio-bitrate 128 -o " + folder + "/bench-ours.mp4";
  std::string theirsMP4 = "ffmpeg -nostdin -loglevel error -y -i " + input + " -i " + sound +
                          " -c:v libx264 -preset veryfast -crf 23 -bf 0 -c:a aac -b:a 128k " + folder + "/bench-theirs.mp4";
  std::string x264 = "x264 --quiet --no-progress --preset veryfast --crf 23 --bframes 0 -o " + folder + "/bench-x264.h264 " + input;
  const bool haveX264 = std::system("command -v x264 >/dev/null") == 0;
  std::string mkv = folder + "/bench-1080p.mkv";
  if (access(mkv.c_str(), R_OK) != 0)
    TimeCommand("ffmpeg -nostdin -loglevel error -y -i " + input + " -i " + sound +
                " -c:v libx264 -preset veryfast -c:a aac -b:a 128k " + mkv);
  std::string oursMKV = vhEncode + mkv + " --audio-bitrate 128 -o " + folder + "/bench-ours-mkv.mp4";
  std::string theirsMKV = "ffmpeg -nostdin -loglevel error -y -i " + mkv +
                          " -c:v libx264 -preset veryfast -bf 0 -c:a aac -b:a 128k " + folder + "/bench-theirs-mkv.mp4";
  struct Pair {
    const char* what;
    const std::string& ours;
    const std::string& theirs;
    const char* peer;
    int rounds;
  } pairs[] = {{"vh-encode 1080p Y4M to .h264", ours, theirs, "ffmpeg", 5},
               {"vh-encode 1080p Y4M to .h264", ours, x264, "x264", haveX264 ? 5 : 0},
               {"vh-encode 1080p Y4M + sound to .mp4", oursMP4, theirsMP4, "ffmpeg", 3},
               {"vh-encode 1080p .mkv with sound to .mp4", oursMKV, theirsMKV, "ffmpeg", 3}};
  for (const Pair& pair : pairs) {
    if (pair.rounds == 0) {
      std::printf("%-40s x264's program missing (scripts/setup-deps installs it): skipped\n", pair.what);
      continue;
    }
    std::vector<double> oursTimes, theirTimes, ratios;
    for (int round = 0; round < pair.rounds; ++round) {
      oursTimes.push_back(TimeCommand(pair.ours));
      theirTimes.push_back(TimeCommand(pair.theirs));
      ratios.push_back(theirTimes.back() / oursTimes.back());
    }
    std::printf("%-40s ours %8.1f frames/s   %-7s %8.1f frames/s   ratio %.2f (median of %d, %.2f-%.2f)\n", pair.what,
                kFrames / Median(oursTimes), pair.peer, kFrames / Median(theirTimes), Median(ratios), pair.rounds,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
  // Memory: the helper's peak during the job (it stays up: its peak is reset first, so that the
  // other jobs' do not count) plus vh-encode's own, against ffmpeg doing the same job.
  ResetPeakMemory(helper);
  long client = RunCommand(ours).peakKiB, served = PeakMemoryKiB(helper), ffmpeg = RunCommand(theirs).peakKiB;
  std::printf("%-40s ours %6.1f MiB (helper %.1f + vh-encode %.1f)   ffmpeg %6.1f MiB   ratio %.2f\n",
              "peak memory, 1080p to .h264", (served + client) / 1024.0, served / 1024.0, client / 1024.0,
              ffmpeg / 1024.0, double(ffmpeg) / double(served + client));
  keeper.Disconnect("videohelper", 0);
  if (helper > 0) kill(helper, SIGTERM);
  LUnregisterRunningApplication();
  return 0;
}
