#pragma once
// Whether the processor has AVX2, for the block loops that have a path for it. Chosen at run time
// with a plain test rather than ifunc clones, which run before the sanitizers' runtimes start.

inline bool LSoundHasAVX2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}
