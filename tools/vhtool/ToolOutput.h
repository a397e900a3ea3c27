#pragma once
// What the vhtool commands that write files share: a progress line on a terminal, an output
// written under a temporary name and renamed when complete, and file extensions.

#include <chrono>
#include <cstdint>
#include <string>

// "\r<tool>: NN%<detail>" on standard error, at most four times a second, only on a terminal and
// only when there is a total to measure against.
class LToolProgress {
 public:
  LToolProgress(const char* tool, uint64_t total, bool quiet = false);
  void Update(uint64_t done, const std::string& detail = "");
  void Done();

 private:
  const char* tool;
  bool shown;
  uint64_t total;
  std::chrono::steady_clock::time_point last{};
};

// A file created beside the output (mode 0666 less the umask) that becomes the output only on
// Commit; otherwise it is removed when the object goes.
class LTemporaryOutput {
 public:
  explicit LTemporaryOutput(const std::string& output);
  ~LTemporaryOutput();
  LTemporaryOutput(const LTemporaryOutput&) = delete;
  LTemporaryOutput& operator=(const LTemporaryOutput&) = delete;

  // The open descriptor (-1 when the file could not be created; errno says why). Whoever takes
  // it closes it.
  int TakeDescriptor();
  const std::string& Path() const { return temporary; }
  // Renames the file over the output; false (errno set, the file removed) when that failed.
  bool Commit();

 private:
  std::string output;
  std::string temporary;
  int descriptor;
  bool committed = false;
};

// The extension from the last '.' of the file name, in lower case ("" without one).
std::string LToolLowerExtension(const std::string& path);
