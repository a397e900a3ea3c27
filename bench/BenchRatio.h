#pragma once
// A small harness for comparing our code with a peer in the same run: each side is timed on the
// same work (best of several rounds, so that a busy machine disturbs it less) and the ratio of
// their rates is printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

// Runs work(iterations) for at least minimumSeconds per round; returns the best rate in units/s.
template <class Work>
double BenchRate(Work work, long unitsPerCall, double minimumSeconds = 0.2, int rounds = 5) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    long calls = 0;
    auto start = Clock::now();
    double elapsed;
    do {
      work();
      ++calls;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minimumSeconds);
    double rate = double(calls) * double(unitsPerCall) / elapsed;
    if (rate > best) best = rate;
  }
  return best;
}

// Both sides timed in alternating rounds, so that a change of the machine's load (other programs
// starting or ending) meets both alike; the best rate of each, in units/s.
template <class Ours, class Theirs>
std::pair<double, double> BenchPair(Ours ours, Theirs theirs, long unitsPerCall, double minimumSeconds = 0.2,
                                    int rounds = 7) {
  std::pair<double, double> best{0, 0};
  for (int round = 0; round < rounds; ++round) {
    best.first = std::max(best.first, BenchRate(ours, unitsPerCall, minimumSeconds, 1));
    best.second = std::max(best.second, BenchRate(theirs, unitsPerCall, minimumSeconds, 1));
  }
  return best;
}

inline void PrintRatio(const char* what, const char* units, double ours, const char* peerName, double theirs) {
  std::printf("%-34s ours %10.2f M%s/s   %-10s %10.2f M%s/s   ratio %.2f\n", what, ours / 1e6, units, peerName,
              theirs / 1e6, units, ours / theirs);
}

// Keeps the compiler from dropping a computed value.
template <class T>
inline void KeepValue(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}
