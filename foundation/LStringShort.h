#pragma once
// LStringShortTemplate: 260 characters held inline (259 plus terminator), the size of every name,
// key, section and path buffer. Assigning and formatting truncate at 259 characters.

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "foundation/LCharacters.h"
#include "foundation/tplprintf.h"

constexpr size_t kLStringShortSize = 260;

// Stores characters while there is room and drops the rest silently.
template <class C>
class LFixedLengthStringWriterTemplate {
 public:
  using CharType = C;
  LFixedLengthStringWriterTemplate(C* target, size_t maximumLength, size_t startLength = 0)
      : buffer(target), length(startLength), capacity(maximumLength) {}

  void AddChar(C c) {
    if (length < capacity) buffer[length++] = c;
  }
  void AddCharacters(const C* text, size_t count) {
    size_t room = capacity > length ? capacity - length : 0;
    if (count > room) count = room;
    std::memcpy(buffer + length, text, count * sizeof(C));
    length += count;
  }

  C* buffer;
  size_t length;
  size_t capacity;
};

// Copies at most maximumLength characters of text (null reads as "") and terminates; returns the count.
template <class C>
size_t LStringCopyTruncated(C* target, const C* text, size_t maximumLength) {
  size_t count = 0;
  if (text)
    while (count < maximumLength && text[count]) ++count;
  std::memmove(target, text ? text : target, count * sizeof(C));
  target[count] = 0;
  return count;
}

template <class C>
class LStringShortTemplate {
 public:
  C buffer[kLStringShortSize] = {0};

  LStringShortTemplate() = default;
  LStringShortTemplate(const C* text) { *this = text; }
  LStringShortTemplate& operator=(const C* text) {
    LStringCopyTruncated(buffer, text, kLStringShortSize - 1);
    return *this;
  }

  const C* c_str() const { return buffer; }
  size_t Length() const { return LStringLength(buffer); }

  size_t sprintf(const C* format, ...) {
    va_list args;
    va_start(args, format);
    LFixedLengthStringWriterTemplate<C> writer(buffer, kLStringShortSize - 1);
    size_t result = tplprintf(writer, format, args);
    va_end(args);
    buffer[result] = 0;
    return result;
  }

  friend bool operator==(const LStringShortTemplate& a, const LStringShortTemplate& b) {
    return LStringCompare(a.buffer, b.buffer) == 0;
  }
};

using LStringShort = LStringShortTemplate<char>;
