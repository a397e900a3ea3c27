#pragma once
// Running a shell command: its exit status and what it writes to its standard output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct LCommandResult {
  int status;  // exit status; -1 when it did not exit normally
  std::string output;
};

inline LCommandResult RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char chunk[65536];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string CommandOutput(const std::string& command) { return RunCommand(command).output; }
