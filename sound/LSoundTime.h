#pragma once
// A time position of the sound pipeline in milliseconds, shown and stored as text in fixed
// layouts (the data files store _GetText), parsed back from typed or stored text, and validated.
// Arithmetic is done in 64 bits and parsing saturates, so hostile text cannot overflow it.

#include <cstdint>
#include <string>

struct LSoundTime {
  int32_t ms = 0;

  std::string _GetTextMMSS() const;       // "02:03" (hours dropped)
  std::string _GetTextMMSSF() const;      // "02:03.5", rounded to tenths
  std::string _GetTextMMSSFF() const;     // "02:03.46", rounded to hundredths
  std::string _GetTextHMMSS() const;      // "1:02:03"
  std::string _GetTextHMMSSF() const;     // "1:02:03.5"
  std::string _GetTextHMMSSFF() const;    // "1:02:03.46"
  std::string _GetTextHMMSSFFF() const;   // "1:02:03.456"
  std::string _GetText() const;           // "1:02:03.456", the stored form
  std::string _GetText2() const;          // "1:02:03.46"
  std::string _GetText1() const;          // "1:02:03.5"
  std::string _GetText0() const;          // "1:02:03", rounded to whole seconds

  // Digits build the value; "." (or a third ":") starts the fraction; the first two ":" multiply
  // what was read by 60; "-" anywhere makes it negative; other characters are skipped. The value
  // saturates at the limits of 32 bits.
  void SetText(const char* text);
  // Digits, one ".", at most three ":" (none after the "."), and "-" only first and only when
  // negatives are allowed; the empty text is valid.
  static bool IsValid(const char* text, bool allowNegative);
};
