// Foundation speed against peers: rescaling against libavutil's av_rescale_rnd, and the library
// formatter against the C library's snprintf.

#include <cstdio>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "bench/BenchRatio.h"
#include "foundation/LRational.h"
#include "foundation/LStringLong.h"

namespace {

struct Operands {
  long long a, b, c;
};

// The fixed seed 7 gives the same 4096 sets on every run, and a, a 64-bit draw shifted right by 4,
// is never negative. Narrow sets keep b in 1..90000 and c in 1..30000, so neither is ever zero.
// Wide sets put both at or above 0x80000000, so a near 2^59 times b near 2^31 gives a product near
// 2^90.
std::vector<Operands> MakeOperands(bool wide) {
  std::mt19937_64 random(7);
  std::vector<Operands> operands(4096);
  for (Operands& o : operands) {
    o.a = (long long)(random() >> 4);
    o.b = wide ? (long long)(random() >> 20) + 0x80000000ll : (long long)(random() % 90000) + 1;
    o.c = wide ? (long long)(random() >> 22) + 0x80000000ll : (long long)(random() % 30000) + 1;
  }
  return operands;
}

void BenchRescale(const char* what, bool wide) {
  std::vector<Operands> operands = MakeOperands(wide);
  long long sink = 0;
  double ours = BenchRate([&] {
    // Every result is added into sink, which is passed to KeepValue afterwards, so the loops
    // cannot be optimized away. The unit count of 4096 per call makes the rate rescales per
    // second.
    for (const Operands& o : operands) sink += LRescaleWithRounding(o.a, o.b, o.c, kLRoundNearest);
  }, long(operands.size()));
  double theirs = BenchRate([&] {
    for (const Operands& o : operands) sink += av_rescale_rnd(o.a, o.b, o.c, AV_ROUND_NEAR_INF);
  }, long(operands.size()));
  KeepValue(sink);
  PrintRatio(what, "op", ours, "libavutil", theirs);
}

void BenchFormat() {
  LStringLong text;
  char buffer[260];
  double ours = BenchRate([&] {
    // Each call formats 1000 lines, matching the 1000 units passed, so the rate is in lines per
    // second.
    for (int i = 0; i < 1000; ++i) text.sprintf("frame %d of %d at %.3f fps", i, 1000, 29.97);
    KeepValue(text.length);
  }, 1000);
  double theirs = BenchRate([&] {
    for (int i = 0; i < 1000; ++i) std::snprintf(buffer, sizeof buffer, "frame %d of %d at %.3f fps", i, 1000, 29.97);
    KeepValue(buffer[0]);
  }, 1000);
  PrintRatio("format a status line", "line", ours, "snprintf", theirs);
}

}  // namespace

int main() {
  BenchRescale("rescale, 32-bit operands", false);
  BenchRescale("rescale, operands above 2^31", true);
  BenchFormat();
  return 0;
}
