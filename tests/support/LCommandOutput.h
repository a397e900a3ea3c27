#pragma once
// What a shell command writes to its standard output.

#include <cstdio>
#include <string>

inline std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char chunk[65536];
  while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
  pclose(pipe);
  return out;
}
