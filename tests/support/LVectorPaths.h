#pragma once
// For tests that run a loop on every vector path: the paths this processor has, and a limit that
// holds the whole process at one of them while it lives (lifted again however the test ends).

#include <vector>

#include "foundation/LVectorPath.h"

// Every vector path this processor has, the portable one first.
inline std::vector<LVectorPath> AvailableVectorPaths() {
  std::vector<LVectorPath> paths;
  for (int path = 0; path <= int(LBestVectorPath()); ++path) paths.push_back(LVectorPath(path));
  return paths;
}

struct VectorPathLimit {
  explicit VectorPathLimit(LVectorPath path) { LLimitVectorPath(path); }
  ~VectorPathLimit() { LLimitVectorPath(kLTopVectorPath); }
  VectorPathLimit(const VectorPathLimit&) = delete;
  VectorPathLimit& operator=(const VectorPathLimit&) = delete;
};
