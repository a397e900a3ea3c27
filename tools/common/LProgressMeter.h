#pragma once
// Progress of a long command on standard error. On a terminal one line rewritten at most ten times
// a second: done / total, speed, elapsed time and, when the total is known, the time left. Piped,
// a line of its own every few seconds. At the end a one-line summary. --quiet silences it all.

#include <chrono>
#include <cstdint>
#include <string>

class LProgressMeter {
 public:
  // total 0: unknown. unit names what is counted ("frames", "bytes").
  LProgressMeter(std::string program, uint64_t total, std::string unit, bool quiet);
  ~LProgressMeter();
  LProgressMeter(const LProgressMeter&) = delete;
  LProgressMeter& operator=(const LProgressMeter&) = delete;

  void Update(uint64_t done);
  // Clears the line and prints "program: summary (N.N s)" unless quiet.
  void Finish(const std::string& summary);
  // Clears the line without a summary (the command failed and says why itself).
  void Clear();

  // The text a refresh shows, for a given state; what Update prints.
  static std::string Line(uint64_t done, uint64_t total, const std::string& unit, double seconds);
  // m:ss or h:mm:ss.
  static std::string Clock(double seconds);

 private:
  std::string program, unit;
  uint64_t total;
  bool quiet, terminal;
  bool shown = false;
  std::chrono::steady_clock::time_point start, last;
};
