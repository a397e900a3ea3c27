#pragma once
// Length and comparison for the three character types the strings are instantiated for
// (char, UTF-16 in unsigned short, UTF-32 in wchar_t). A null pointer reads as "".

#include <cstddef>
#include <type_traits>

template <class C>
size_t LStringLength(const C* text) {
  if (!text) return 0;
  const C* end = text;
  while (*end) ++end;
  return size_t(end - text);
}

// Compares code units as unsigned values, as strcmp compares bytes.
template <class C>
int LStringCompare(const C* a, const C* b) {
  static const C empty[1] = {0};
  if (!a) a = empty;
  if (!b) b = empty;
  using Unit = std::make_unsigned_t<C>;
  for (;; ++a, ++b) {
    Unit x = Unit(*a), y = Unit(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}
