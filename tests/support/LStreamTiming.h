#pragma once
// The decoder-model timing checker (tests/mux/ts_timing.py, written from ISO/IEC 13818-1 and the
// BDAV arrival time rules, sharing nothing with the writer) run on a transport stream a test
// wrote. The test target defines VH_TS_TIMING_CHECKER as the script's path.

#include <string>

#include "tests/support/LCommandOutput.h"

// "" when the stream is clean; otherwise what the checker found, one kind of fault a line.
inline std::string StreamTimingFaults(const std::string& path) {
  LCommandResult checked = RunCommand("python3 " VH_TS_TIMING_CHECKER " '" + path + "' 2>&1");
  if (checked.status == 0) return "";
  return checked.output.empty() ? "the checker failed to run" : checked.output;
}
