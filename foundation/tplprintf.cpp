/*
 * Renders single C conversions for tplprintf. LFormatArgumentOf maps the conversion character to
 * the argument kind to read. Each LFormat call formats that value into an LFormattedConversion,
 * whose text then points at the scratch buffer or an exact-size allocation.
 */
#include "foundation/tplprintf.h"

#include <cstdio>
#include <cstring>

LFormatArgument LFormatArgumentOf(int conversion) {
  switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      return LFormatArgument::Integer;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return LFormatArgument::Double;
    case 'p':
      return LFormatArgument::Pointer;
    default:  // including 'n', which would write through the argument
      return LFormatArgument::NotAConversion;
  }
}

namespace {

template <class Value>
void FormatInto(LFormattedConversion& out, const char* format, Value value) {
  // snprintf returns the full length it would need even when it truncates, so this one call both
  // writes short results and sizes long ones.
  int needed = std::snprintf(out.scratch, sizeof out.scratch, format, value);
  if (needed < 0) {  // e.g. a field width beyond INT_MAX: nothing can be written
    out.length = 0;
    return;
  }
  if (size_t(needed) < sizeof out.scratch) {
    out.text = out.scratch;
    out.length = size_t(needed);
    return;
  }
  // E.g. "%300d" needs 300 bytes, beyond the 260 of scratch, so it is formatted again into 301
  // bytes, one for the terminator.
  out.large = std::make_unique<char[]>(size_t(needed) + 1);
  std::snprintf(out.large.get(), size_t(needed) + 1, format, value);
  out.text = out.large.get();
  out.length = size_t(needed);
}

}  // namespace

void LFormatInteger(LFormattedConversion& out, const char* format, int value) { FormatInto(out, format, value); }
void LFormatDouble(LFormattedConversion& out, const char* format, double value) { FormatInto(out, format, value); }
void LFormatPointer(LFormattedConversion& out, const char* format, const void* value) { FormatInto(out, format, value); }
