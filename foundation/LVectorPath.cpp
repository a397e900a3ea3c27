#include "foundation/LVectorPath.h"

#include <atomic>

namespace {

std::atomic<int> gVectorPathLimit{int(LVectorPath::kAVX2)};

}  // namespace

LVectorPath LBestVectorPath() {
#if defined(__x86_64__)
  static const LVectorPath best = __builtin_cpu_supports("avx2") ? LVectorPath::kAVX2 : LVectorPath::kSSE2;
  return best;
#else
  return LVectorPath::kPortable;
#endif
}

LVectorPath LVectorPathInUse() {
  int limit = gVectorPathLimit.load(std::memory_order_relaxed);
  int best = int(LBestVectorPath());
  return LVectorPath(limit < best ? limit : best);
}

void LLimitVectorPath(LVectorPath most) { gVectorPathLimit.store(int(most), std::memory_order_relaxed); }

const char* LVectorPathName(LVectorPath path) {
  switch (path) {
    case LVectorPath::kPortable: return "portable";
    case LVectorPath::kSSE2: return "SSE2";
    case LVectorPath::kAVX2: return "AVX2";
  }
  return "?";
}
