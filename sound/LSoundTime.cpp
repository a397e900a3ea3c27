/*
 * A time is formatted by rounding its magnitude, splitting it into hours, minutes, seconds and
 * milliseconds, and printing the fields after the sign. Text is parsed back by accumulating digits
 * field by field in 64 bits with saturation. Each _GetText variant only chooses the rounding,
 * whether hours are shown and how many fraction digits follow.
 */
#include "sound/LSoundTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct Parts {
  bool negative;
  int64_t hours, minutes, seconds, milliseconds;
};

// The magnitude in 64 bits (so that the most negative time has one), rounded by adding `rounding`
// milliseconds, split into fields.
Parts Split(int32_t ms, int64_t rounding) {
  // The negation is done in 64 bits because INT32_MIN's magnitude, 2147483648, does not fit in 32.
  int64_t magnitude = ms < 0 ? -int64_t(ms) : int64_t(ms);
  magnitude += rounding;
  // Without hours, the minutes are still taken modulo 60, so 3723456 ms prints "02:03" and the
  // hour is lost.
  return {ms < 0, magnitude / 3600000, magnitude / 60000 % 60, magnitude / 1000 % 60, magnitude % 1000};
}

enum class Fraction { kNone, kTenths, kHundredths, kThousandths };

std::string Format(int32_t ms, int64_t rounding, bool withHours, Fraction fraction) {
  Parts p = Split(ms, rounding);
  char text[64];
  // A negative time keeps its sign even when it rounds to zero: −1 ms through _GetText0 becomes
  // 501 ms and prints "-0:00:00".
  int at = std::snprintf(text, sizeof text, "%s", p.negative ? "-" : "");
  if (withHours)
    at += std::snprintf(text + at, sizeof text - size_t(at), "%lld:%.2lld:%.2lld", (long long)p.hours,
                        (long long)p.minutes, (long long)p.seconds);
  else
    at += std::snprintf(text + at, sizeof text - size_t(at), "%.2lld:%.2lld", (long long)p.minutes, (long long)p.seconds);
  switch (fraction) {
    case Fraction::kNone:
      break;
    case Fraction::kTenths:
      std::snprintf(text + at, sizeof text - size_t(at), ".%.1lld", (long long)(p.milliseconds / 100));
      break;
    case Fraction::kHundredths:
      std::snprintf(text + at, sizeof text - size_t(at), ".%.2lld", (long long)(p.milliseconds / 10));
      break;
    case Fraction::kThousandths:
      std::snprintf(text + at, sizeof text - size_t(at), ".%.3lld", (long long)p.milliseconds);
      break;
  }
  return text;
}

}  // namespace

std::string LSoundTime::_GetTextMMSS() const { return Format(ms, 0, false, Fraction::kNone); }
// Rounding is half up, by adding half the shown unit: 123456 ms + 50 = 123506, which prints
// "02:03.5".
std::string LSoundTime::_GetTextMMSSF() const { return Format(ms, 50, false, Fraction::kTenths); }
std::string LSoundTime::_GetTextMMSSFF() const { return Format(ms, 5, false, Fraction::kHundredths); }
std::string LSoundTime::_GetTextHMMSS() const { return Format(ms, 0, true, Fraction::kNone); }
std::string LSoundTime::_GetTextHMMSSF() const { return Format(ms, 50, true, Fraction::kTenths); }
std::string LSoundTime::_GetTextHMMSSFF() const { return Format(ms, 5, true, Fraction::kHundredths); }
std::string LSoundTime::_GetTextHMMSSFFF() const { return Format(ms, 0, true, Fraction::kThousandths); }
std::string LSoundTime::_GetText() const { return Format(ms, 0, true, Fraction::kThousandths); }
std::string LSoundTime::_GetText2() const { return Format(ms, 5, true, Fraction::kHundredths); }
std::string LSoundTime::_GetText1() const { return Format(ms, 50, true, Fraction::kTenths); }
// Adding 500 rounds to whole seconds: 123456 becomes 123956, which prints "0:02:03".
std::string LSoundTime::_GetText0() const { return Format(ms, 500, true, Fraction::kNone); }

void LSoundTime::SetText(const char* text) {
  // Every step is held below 2^40 ms (35 years), far past what 32 bits hold, so nothing overflows;
  // the result saturates to 32 bits.
  constexpr int64_t kCeiling = int64_t(1) << 40;
  int64_t total = 0;     // the fields before the current one, in ms
  int64_t field = 0;     // the current field, in ms
  int64_t fraction = 0;  // the fraction, in ms
  bool inFraction = false;
  int64_t fractionUnit = 100;  // the worth of the fraction's next digit
  int colons = 0;
  bool negative = false;
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c >= '0' && *c <= '9') {
      int64_t digit = *c - '0';
      if (!inFraction) {
        // Digits count in thousands because a field is held in ms. For "1:02:03.456" the total is
        // 60000 after "1:", 3720000 after "02:", then 3000 + 456 = 3723456.
        field = std::min(kCeiling, field * 10 + digit * 1000);
      } else {
        fraction += digit * fractionUnit;
        // Digits past the third add nothing, since the unit stays at 0.
        fractionUnit /= 10;  // 100, 10, 1, then nothing
      }
    } else if (*c == '.' || (*c == ':' && colons >= 2)) {
      // A third colon counts as a colon but acts as the decimal point, so "1:2:3:4" ends with 400
      // ms of fraction.
      if (*c == ':') ++colons;
      inFraction = true;
    } else if (*c == ':') {
      ++colons;
      // The total is capped before the next multiply, so any number of colons and digits stays far
      // inside 64 bits.
      total = std::min(kCeiling, (total + field) * 60);
      field = 0;
    } else if (*c == '-') {
      negative = true;
    }
  }
  // The fraction, at most 999, is added after the cap, and the sign is applied last.
  int64_t value = std::min(kCeiling, total + field) + fraction;
  if (negative) value = -value;
  ms = int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool LSoundTime::IsValid(const char* text, bool allowNegative) {
  // Null counts as valid, as the empty text does.
  if (!text) return true;
  int dots = 0, colons = 0;
  for (size_t i = 0; text[i]; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '-') {
      if (i != 0 || !allowNegative) return false;
    } else if (c == '.') {
      if (++dots > 1) return false;
    } else if (c == ':') {
      if (dots > 0 || ++colons > 3) return false;
    } else {
      return false;
    }
  }
  return true;
}
