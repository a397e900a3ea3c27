// vhtool mux against `ffmpeg -c copy` on the same 1080p MP4 (H.264 with B-frames, AAC), as
// processor time (user + system of the child) in one run: to BDAV (our sound converted to LPCM,
// ffmpeg's copied as AAC; and both without sound) and to MP4 (the sound copied by both).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kFrames = 600;
constexpr int kRounds = 3;

double ChildrenSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The least processor time of a few runs of a command.
double CpuSeconds(const std::string& command) {
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    double before = ChildrenSeconds();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
    best = std::min(best, ChildrenSeconds() - before);
  }
  return best;
}

void Row(const char* what, const std::string& ours, const std::string& theirs) {
  double us = CpuSeconds(ours), them = CpuSeconds(theirs);
  std::printf("%-40s ours %7.3f s   ffmpeg -c copy %7.3f s   ratio %.2f\n", what, us, them, us / them);
}

}  // namespace

int main() {
  std::string folder = VH_BENCH_DIR;
  std::string input = folder + "/bench-mux-1080p-" + std::to_string(kFrames) + ".mp4";
  if (access(input.c_str(), R_OK) != 0 &&
      std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000 -frames:v " + std::to_string(kFrames) +
                   " -shortest -c:v libx264 -preset ultrafast -bf 3 -b:v 12M -c:a aac -y " + input).c_str()) != 0) {
    std::fprintf(stderr, "cannot make %s\n", input.c_str());
    return 1;
  }
  std::string vhtool = std::string(VH_VHTOOL) + " mux --quiet -y " + input + " -o " + folder + "/bench-mux-out";
  std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y -i " + input + " -c copy ";
  std::printf("%d pictures of 1080p at 25 frames/s with AAC sound, CPU time of the whole program:\n", kFrames);
  Row("to BDAV, sound (ours: to LPCM)", vhtool + ".m2ts", ffmpeg + "-f mpegts -mpegts_m2ts_mode 1 " + folder + "/bench-mux-ff.m2ts");
  Row("to BDAV, no sound", vhtool + ".m2ts --no-audio", ffmpeg + "-an -f mpegts -mpegts_m2ts_mode 1 " + folder + "/bench-mux-ff.m2ts");
  Row("to MP4, sound carried", vhtool + ".mp4", ffmpeg + folder + "/bench-mux-ff.mp4");
  return 0;
}
