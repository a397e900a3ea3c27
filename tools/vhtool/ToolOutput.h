#pragma once
// What the vhtool commands that write files share: a progress line on a terminal, an output
// written under a temporary name and renamed when complete (platform/files).

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/files/LTemporaryOutput.h"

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
