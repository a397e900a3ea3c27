#pragma once
// Marks a row kernel that is built for AVX2 as well as the baseline, the processor's best version
// being chosen when the program loads. Not under ThreadSanitizer, whose runtime is not ready yet
// when that choice is made.

#if defined(__SANITIZE_THREAD__)
#define LROW_KERNEL
#else
#define LROW_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
