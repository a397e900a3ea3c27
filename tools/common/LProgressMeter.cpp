/*
 * Draws a command's progress on standard error and paces how often it is redrawn. Update lets a
 * refresh through only after 100 ms on a terminal or 5 s otherwise, and builds its text with Line,
 * which joins Amount and Clock. On a terminal the line is rewritten in place after a carriage
 * return and marked shown, so Clear can blank it. Finish and the destructor both call Clear. Piped
 * output is a series of complete lines, so there is nothing to clear.
 */
#include "tools/common/LProgressMeter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The pause that must pass since the last print. Without it, a loop calling Update for every frame
// would flood the output.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);  // ten refreshes a second at most
constexpr auto kPipedInterval = std::chrono::seconds(5);

// 1234567 as "1.23M", small counts as they are.
std::string Amount(double value) {
  char text[32];
  if (value >= 1e9)
    std::snprintf(text, sizeof text, "%.2fG", value / 1e9);
  else if (value >= 1e6)
    std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
  else if (value >= 1e4)
    std::snprintf(text, sizeof text, "%.1fk", value / 1e3);
  else
    std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

LProgressMeter::LProgressMeter(std::string program, uint64_t total, std::string unit, bool quiet)
    : program(std::move(program)),
      unit(std::move(unit)),
      total(total),
      quiet(quiet),
      terminal(isatty(STDERR_FILENO)),
      start(std::chrono::steady_clock::now()),
      last(start) {}

LProgressMeter::~LProgressMeter() { Clear(); }

std::string LProgressMeter::Clock(double seconds) {
  long whole = long(std::lround(std::max(seconds, 0.0)));
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// With a known total, done is capped at total for the percentage, so the figure never passes 100%.
// Example: done 250, total 1000, unit "frames", 10 s gives " 25% 250/1000 frames, 25 frames/s,
// 0:10 elapsed, 0:30 left". The time left is (1000 - 250) / 25 = 30 s.
std::string LProgressMeter::Line(uint64_t done, uint64_t total, const std::string& unit, double seconds) {
  std::string line;
  if (total > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%% ", int(std::min(done, total) * 100 / total));
    line = percent + Amount(double(done)) + "/" + Amount(double(total)) + " " + unit;
  } else {
    line = Amount(double(done)) + " " + unit;
  }
  double speed = seconds > 0 ? double(done) / seconds : 0;
  line += ", " + Amount(speed) + " " + unit + "/s, " + Clock(seconds) + " elapsed";
  // The time left is shown only when it can be worked out: the total is known, something has been
  // done, and done has not run past total.
  if (total > 0 && speed > 0 && done <= total) line += ", " + Clock(double(total - done) / speed) + " left";
  return line;
}

// last starts equal to start, so nothing is printed in the first interval. A command that ends
// within 100 ms therefore shows only Finish's summary.
void LProgressMeter::Update(uint64_t done) {
  if (quiet) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last < (terminal ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTerminalInterval)
                             : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPipedInterval)))
    return;
  last = now;
  std::string line = Line(done, total, unit, std::chrono::duration<double>(now - start).count());
  if (terminal) {
    // Padded so that a shorter line covers a longer one.
    std::fprintf(stderr, "\r%s: %-70s", program.c_str(), line.c_str());
    shown = true;
  } else {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), line.c_str());
  }
  std::fflush(stderr);
}

void LProgressMeter::Clear() {
  if (!shown) return;
  // The width is the program name, plus ": " (2), plus the 70 columns Update pads to, so the
  // spaces cover the widest line it wrote.
  std::fprintf(stderr, "\r%*s\r", int(program.size() + 72), "");
  std::fflush(stderr);
  shown = false;
}

// Clear runs even when quiet. It does nothing then, because a quiet meter never sets shown.
void LProgressMeter::Finish(const std::string& summary) {
  Clear();
  if (quiet) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%s: %s in %.1f s\n", program.c_str(), summary.c_str(), seconds);
}
