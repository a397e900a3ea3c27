#pragma once
// Test helpers: a private temporary folder removed at the end of the test, whole files read into
// bytes, a way to run the same work in several child processes at once or as an ordinary user,
// and the count of open descriptors.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

struct LTempFolder {
  std::filesystem::path path;
  explicit LTempFolder(const char* tag)
      : path(std::filesystem::temp_directory_path() / (std::string("vh-") + tag + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~LTempFolder() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

// A whole file's bytes (none when it cannot be read).
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the values' bytes as the whole file.
template <class T>
void WriteWholeFile(const std::string& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

// The names in a folder, sorted.
inline std::vector<std::string> FilesIn(const LTempFolder& folder) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(folder.path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs work(0 … count-1) in count child processes at the same time; true when every child ended
// normally with status 0 (work returns whether it succeeded).
inline bool LRunInChildProcesses(int count, const std::function<bool(int)>& work) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child == 0) _exit(work(i) ? 0 : 1);
    children.push_back(child);
  }
  bool allSucceeded = true;
  for (pid_t child : children) {
    int status = 0;
    allSucceeded = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && allSucceeded;
  }
  return allSucceeded;
}

// Runs work as an ordinary user (nobody) in a child process when the tests run as root, who may
// read and write anything; directly otherwise. True when the work succeeded.
inline bool LRunAsOrdinaryUser(const std::function<bool()>& work) {
  if (geteuid() != 0) return work();
  return LRunInChildProcesses(1, [&](int) {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && work();
  });
}

// The descriptors this process has open.
inline int LOpenDescriptors() {
  int count = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.path().filename() != "." ? 1 : 0;
  return count - 1;  // the one the listing itself holds
}
