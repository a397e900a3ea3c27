// Data files of 1,000,000 keys (about 25 MB): one get and one set of the last key, each a whole
// process (`vhtool datfile`), against Python's configparser reading the file and getting that key
// (or setting it and writing the file) in the same run. Best of three runs each.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kKeys = 1000000;

double Seconds(const std::string& command) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void Row(const char* what, double ours, double theirs) {
  std::printf("%-40s ours %7.3f s   configparser %7.3f s   ratio (their time / ours) %.2f\n", what, ours, theirs,
              theirs / ours);
}

}  // namespace

int main() {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vh-datfile-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string path = (folder / "big.dat").string();
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs("[Main]\r\n", file);
    for (int key = 0; key < kKeys; ++key) std::fprintf(file, "key%07d=value%07d\r\n", key, key);
    std::fclose(file);
  }
  std::printf("%d keys, %.1f MB\n", kKeys, double(std::filesystem::file_size(path)) / 1e6);
  char last[32];
  std::snprintf(last, sizeof last, "key%07d", kKeys - 1);
  std::string python =
      "python3 -c \"import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
      "c.read(sys.argv[1])\n";
  std::string tool = std::string(VH_VHTOOL) + " datfile ";
  double ours = Seconds(tool + "get " + path + " Main " + last + " >/dev/null");
  double theirs = Seconds(python + "print(c['Main'][sys.argv[2]])\" " + path + " " + last + " >/dev/null");
  Row("get of the last of 1,000,000 keys", ours, theirs);
  ours = Seconds(tool + "set " + path + " Main " + last + " changed");
  theirs = Seconds(python + "c['Main'][sys.argv[2]] = 'changed'\nwith open(sys.argv[1], 'w') as f: c.write(f)\" " +
                   path + " " + last);
  Row("set of the last of 1,000,000 keys", ours, theirs);
  std::filesystem::remove_all(folder);
  return 0;
}
