#pragma once
// Test helpers: a private temporary folder removed at the end of the test, and a way to run the
// same work in several child processes at once.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
