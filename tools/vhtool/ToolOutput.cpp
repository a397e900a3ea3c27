/*
 * Shows a percentage on standard error for a tool, redrawn in place at most every 250 ms and
 * blanked by Done. Nothing is shown when quiet, when total is 0, or when standard error is not a
 * terminal.
 */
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
