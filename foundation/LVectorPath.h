#pragma once
// Which vector instructions the block loops (sample-rate conversion, picture conversions, sample
// formats) use. SSE2 is part of every x86-64 processor; AVX2, and AVX-512 (its F, BW, VL and VNNI
// parts, which the 512-bit integer loops use together) are taken where the processor has them,
// checked once with a plain test rather than ifunc clones, which run before the sanitizers'
// runtimes start. The levels are ordered: a processor at one has every one below, and a loop
// without a form for the level in use takes the best form it has below it. Every loop also has a
// portable form that gives the same values. A test or a benchmark may hold the choice lower for
// the whole process, to compare each path with the portable one.

enum class LVectorPath { kPortable = 0, kSSE2 = 1, kAVX2 = 2, kAVX512 = 3 };

// The highest level there is: a limit of it is no limit.
constexpr LVectorPath kLTopVectorPath = LVectorPath::kAVX512;

// The best path this processor can run.
LVectorPath LBestVectorPath();
// The path the loops take now: the best one, or the limit set below when that is lower.
LVectorPath LVectorPathInUse();
// Holds every loop at `most` or below until called again (kLTopVectorPath lifts the limit).
void LLimitVectorPath(LVectorPath most);
const char* LVectorPathName(LVectorPath path);

inline bool LUseAVX512() { return LVectorPathInUse() >= LVectorPath::kAVX512; }
inline bool LUseAVX2() { return LVectorPathInUse() >= LVectorPath::kAVX2; }
inline bool LUseSSE2() { return LVectorPathInUse() >= LVectorPath::kSSE2; }
