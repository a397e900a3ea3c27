#include "tools/vhtool/ToolOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

LToolProgress::LToolProgress(const char* tool, uint64_t total, bool quiet)
    : tool(tool), shown(!quiet && total > 0 && isatty(STDERR_FILENO)), total(total) {}

void LToolProgress::Update(uint64_t done, const std::string& detail) {
  if (!shown) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::milliseconds(250)) return;
  last = now;
  std::fprintf(stderr, "\r%s: %3d%%%s", tool, int((done < total ? done : total) * 100 / total), detail.c_str());
  std::fflush(stderr);
}

void LToolProgress::Done() {
  if (shown) std::fprintf(stderr, "\r%50s\r", "");
}

std::string LToolLowerExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
