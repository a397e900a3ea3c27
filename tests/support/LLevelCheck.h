#pragma once
// Whether an H.264 stream stays within the level it declares, read from the outside: the profile
// and level from its SPS, the limits of that level from Table A-1 of ITU-T H.264 (written out here,
// not taken from the encoder), and the sizes of its pictures run through the level's decoder
// buffer: bits arrive at the level's maximum rate into a buffer of its maximum size (full at the
// start), and each picture must be there when it is decoded.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct LLevelLimits {
  int levelIdc;
  double maxKbps;  // MaxBR for Baseline and Main, 1000 bit/s
  double cpbKbit;  // MaxCPB, 1000 bits
};

inline const LLevelLimits* LLevelLimitsOf(int levelIdc) {
  static const LLevelLimits kLevels[] = {
      {9, 128, 350},        {10, 64, 175},        {11, 192, 500},       {12, 384, 1000},      {13, 768, 2000},
      {20, 2000, 2000},     {21, 4000, 4000},     {22, 4000, 4000},     {30, 10000, 10000},   {31, 14000, 14000},
      {32, 20000, 20000},   {40, 20000, 25000},   {41, 50000, 62500},   {42, 50000, 62500},   {50, 135000, 135000},
      {51, 240000, 240000}, {52, 240000, 240000}, {60, 240000, 240000}, {61, 480000, 240000}, {62, 800000, 240000}};
  for (const LLevelLimits& level : kLevels)
    if (level.levelIdc == levelIdc) return &level;
  return nullptr;
}

// cpbBrVclFactor / 1000 of Table A-2 by profile_idc.
inline double LProfileRateFactor(int profileIdc) {
  if (profileIdc == 100) return 1.25;
  if (profileIdc == 110) return 3.0;
  if (profileIdc == 122 || profileIdc == 244 || profileIdc == 44) return 4.0;
  return 1.0;
}

struct LLevelVerdict {
  int levelIdc = 0, profileIdc = 0;
  double rateKbps = 0, bufferKbit = 0;  // the level's limits for the profile
  double largestSecondKbit = 0;         // the most bits of any run of one second of pictures
  std::string problem;                  // "" when the stream stays within its level
};

// sizes: bytes of each picture in decoding order; framesPerSecond: the picture rate.
inline LLevelVerdict LCheckLevel(int profileIdc, int levelIdc, const std::vector<size_t>& sizes, double framesPerSecond) {
  LLevelVerdict verdict;
  verdict.levelIdc = levelIdc, verdict.profileIdc = profileIdc;
  const LLevelLimits* limits = LLevelLimitsOf(levelIdc);
  if (!limits) {
    verdict.problem = "no such level " + std::to_string(levelIdc);
    return verdict;
  }
  double factor = LProfileRateFactor(profileIdc);
  verdict.rateKbps = limits->maxKbps * factor;
  verdict.bufferKbit = limits->cpbKbit * factor;
  double fullness = verdict.bufferKbit * 1000, arrival = verdict.rateKbps * 1000 / framesPerSecond;
  size_t second = std::max<size_t>(1, size_t(framesPerSecond + 0.5));
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) fullness = std::min(fullness + arrival, verdict.bufferKbit * 1000);
    fullness -= double(sizes[i]) * 8;
    if (fullness < 0 && verdict.problem.empty())
      verdict.problem = "picture " + std::to_string(i) + " is not in the level's buffer in time";
    double window = 0;
    for (size_t j = i; j < std::min(sizes.size(), i + second); ++j) window += double(sizes[j]) * 8 / 1000;
    verdict.largestSecondKbit = std::max(verdict.largestSecondKbit, window);
  }
  return verdict;
}
