// `vhtool sound convert` against ffmpeg as whole processes on the same sound in the same run, both
// from the same 16-bit stereo WAVE file to a file: the AAC and MP3 encoders (`-c:a aac` /
// `-c:a libmp3lame`) at 128 kbit/s and (for MP3) the same LAME quality (2, what the "HighQuality"
// setting asks for), where the same libraries do the coding and the ratio shows our overhead; and
// the rate converter both ways between 44.1 and 48 kHz (`-ar`, libswresample's default filter).
// An argument runs only the rows whose names contain it (e.g. AAC, MP3, rate); the 48 -> 44.1 kHz
// row reads the 48 kHz file the 44.1 -> 48 kHz row's ffmpeg run made, so "rate" runs both.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"

namespace {

double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : "";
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
      {"rate 44.1 -> 48 kHz (file to file)", environment + VH_VHTOOL " sound convert --quiet -y " + in + " " + folder + "/ours48.wav --rate 48000",
       std::string("ffmpeg -v error -y -i ") + in + " -ar 48000 " + folder + "/theirs48.wav"},
      {"rate 48 -> 44.1 kHz (file to file)", environment + VH_VHTOOL " sound convert --quiet -y " + folder + "/theirs48.wav " + folder + "/ours44.wav --rate 44100",
       std::string("ffmpeg -v error -y -i ") + folder + "/theirs48.wav -ar 44100 " + folder + "/theirs44.wav"},
  };
  // Rounds alternate the two sides, so that a change of the machine's load meets both alike; the
  // row shows the median rates and the median and lowest ratio of a round.
  constexpr int kRounds = 5;
  for (const Case& c : cases) {
    if (!std::strstr(c.what, only)) continue;
    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(Seconds(c.ours));
      theirs.push_back(Seconds(c.theirs));
      if (ours.back() < 0 || theirs.back() < 0) break;
      ratios.push_back(theirs.back() / ours.back());
    }
    if (ratios.size() < size_t(kRounds)) {
      std::printf("%s: a command failed\n", c.what);
      continue;
    }
    PrintRatio(c.what, "frames", seconds * 44100.0 / Median(ours), "ffmpeg", seconds * 44100.0 / Median(theirs));
    std::printf("  per round: median ratio %.2f, lowest %.2f\n", Median(ratios), *std::min_element(ratios.begin(), ratios.end()));
  }
  std::system((std::string("rm -rf ") + folder).c_str());
  return 0;
}
