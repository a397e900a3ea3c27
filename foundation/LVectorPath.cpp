/*
 * Picks the vector level at run time. LBestVectorPath tests the processor once, through a
 * function-local static, on x86-64 and reports kPortable elsewhere. LVectorPathInUse caps that
 * result with a process-wide limit that LLimitVectorPath may change from any thread.
 */
#include "foundation/LVectorPath.h"

#include <atomic>

namespace {

// Starts at the top level, so nothing is capped until a limit is set.
std::atomic<int> gVectorPathLimit{int(kLTopVectorPath)};

}  // namespace

LVectorPath LBestVectorPath() {
#if defined(__x86_64__)
  // The compiler's run-time test also asks the system whether it saves the wider registers.
  static const LVectorPath best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                                          __builtin_cpu_supports("avx2")
                                      ? LVectorPath::kAVX512
                                  : __builtin_cpu_supports("avx2") ? LVectorPath::kAVX2
                                                                   : LVectorPath::kSSE2;
  return best;
#else
  return LVectorPath::kPortable;
#endif
}

LVectorPath LVectorPathInUse() {
  int limit = gVectorPathLimit.load(std::memory_order_relaxed);
  int best = int(LBestVectorPath());
  // Takes the lower of the two; e.g. a limit of kSSE2 on an AVX2 processor gives kSSE2, while a
  // limit of kAVX512 there gives kAVX2.
  return LVectorPath(limit < best ? limit : best);
}

void LLimitVectorPath(LVectorPath most) { gVectorPathLimit.store(int(most), std::memory_order_relaxed); }

const char* LVectorPathName(LVectorPath path) {
  switch (path) {
    case LVectorPath::kPortable: return "portable";
    case LVectorPath::kSSE2: return "SSE2";
    case LVectorPath::kAVX2: return "AVX2";
    case LVectorPath::kAVX512: return "AVX-512";
  }
  return "?";
}
