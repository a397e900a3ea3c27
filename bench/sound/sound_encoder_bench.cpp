// The AAC and MP3 encoders against ffmpeg's on the same sound in the same run: `vhtool sound
// convert` and `ffmpeg -c:a aac` / `-c:a libmp3lame`, both from the same 16-bit stereo WAVE file to
// a file, at 128 kbit/s and (for MP3) the same LAME quality (2, what the "HighQuality" setting
// asks for). The same libraries do the coding; the ratio shows our overhead.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/BenchRatio.h"

namespace {

double BestSeconds(const std::string& command) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  char folder[] = "/tmp/vh-encoder-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::string in = std::string(folder) + "/in.wav";
  const int seconds = 120;
  if (std::system(("sox -n -r 44100 -c 2 -b 16 " + in + " synth " + std::to_string(seconds) +
                   " pinknoise vol 0.3 2>/dev/null").c_str()) != 0) {
    std::printf("sox missing: skipped\n");
    return 1;
  }
  std::string environment = std::string("XDG_DATA_HOME=") + folder + "/data ";
  struct Case {
    const char* what;
    std::string ours, theirs;
  } cases[] = {
      {"AAC 128 kbit/s stereo (file to file)", environment + VH_VHTOOL " sound convert --quiet -y " + in + " " + folder + "/ours.aac --bitrate 128",
       std::string("ffmpeg -v error -y -i ") + in + " -c:a aac -b:a 128k " + folder + "/theirs.aac"},
      {"MP3 128 kbit/s stereo (file to file)", environment + VH_VHTOOL " sound convert --quiet -y " + in + " " + folder + "/ours.mp3 --bitrate 128",
       std::string("ffmpeg -v error -y -i ") + in + " -c:a libmp3lame -b:a 128k -compression_level 2 " + folder + "/theirs.mp3"},
  };
  for (const Case& c : cases) {
    double ours = BestSeconds(c.ours), theirs = BestSeconds(c.theirs);
    if (ours < 0 || theirs < 0) {
      std::printf("%s: a command failed\n", c.what);
      continue;
    }
    PrintRatio(c.what, "frames", seconds * 44100.0 / ours, "ffmpeg", seconds * 44100.0 / theirs);
  }
  std::system((std::string("rm -rf ") + folder).c_str());
  return 0;
}
