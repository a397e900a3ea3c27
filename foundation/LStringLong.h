#pragma once
// LStringLongTemplate: a heap string that grows to exactly the size asked for. A null `buffer` is
// the empty string that never held storage and reads as "" everywhere; whenever `buffer` is set a
// terminator follows the `length` characters. `capacity` counts characters including the terminator.

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <utility>

#include "foundation/LCharacters.h"
#include "foundation/tplprintf.h"

template <class C>
class LStringLongTemplate {
 public:
  C* buffer = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  LStringLongTemplate() = default;
  LStringLongTemplate(const C* text) { Assign(text); }
  LStringLongTemplate(const LStringLongTemplate& other) { Assign(other); }
  ~LStringLongTemplate() { delete[] buffer; }

  LStringLongTemplate& operator=(const LStringLongTemplate& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  LStringLongTemplate& operator=(const C* text) {
    if (text != buffer) Assign(text);
    return *this;
  }

  // The characters, or "" for a string without storage.
  const C* c_str() const {
    static const C empty[1] = {0};
    return buffer ? buffer : empty;
  }
  bool IsEmpty() const { return length == 0; }

  // Makes room for n characters (terminator included); never shrinks.
  void GrowToSize(size_t n) {
    if (capacity >= n) return;
    C* grown = new C[n];
    if (buffer) std::memcpy(grown, buffer, length * sizeof(C));
    grown[length] = 0;
    delete[] buffer;
    buffer = grown;
    capacity = n;
  }

  void Append(const LStringLongTemplate& other) { AppendCharacters(other.buffer, other.length); }
  void Append(const C* text) { AppendCharacters(text, LStringLength(text)); }
  void Append(const C* text, size_t count) { AppendCharacters(text, count); }

  // Formats with tplprintf, replacing the content; returns the new length.
  size_t sprintf(const C* format, ...) {
    va_list args;
    va_start(args, format);
    size_t result = vsprintf(format, args);
    va_end(args);
    return result;
  }
  size_t vsprintf(const C* format, va_list args);

  // Formats with tplprintf after the existing characters; returns the new length.
  size_t tsprintfappend(const C* format, ...) {
    va_list args;
    va_start(args, format);
    size_t result = vsprintfappend(format, args);
    va_end(args);
    return result;
  }
  size_t vsprintfappend(const C* format, va_list args);

  friend bool operator==(const LStringLongTemplate& a, const LStringLongTemplate& b) {
    return LStringCompare(a.buffer, b.buffer) == 0;
  }
  friend bool operator<(const LStringLongTemplate& a, const LStringLongTemplate& b) {
    return LStringCompare(a.buffer, b.buffer) < 0;
  }

 private:
  void Assign(const LStringLongTemplate& other) {
    if (!other.buffer) {
      Release();
      return;
    }
    CopyFrom(other.buffer, other.length);
  }
  void Assign(const C* text) {
    if (!text) {
      Release();
      return;
    }
    CopyFrom(text, LStringLength(text));
  }
  // Replaces the content with an exact-size copy of count characters.
  void CopyFrom(const C* text, size_t count) {
    C* copy = new C[count + 1];
    std::memcpy(copy, text, count * sizeof(C));
    copy[count] = 0;
    delete[] buffer;
    buffer = copy;
    length = count;
    capacity = count + 1;
  }
  void Release() {
    delete[] buffer;
    buffer = nullptr;
    length = 0;
    capacity = 0;
  }
  void AppendCharacters(const C* text, size_t count) {
    if (count == 0) return;
    if (buffer && text >= buffer && text < buffer + capacity) {  // appending a part of ourselves
      size_t offset = size_t(text - buffer);
      GrowToSize(length + count + 1);
      text = buffer + offset;
    } else {
      GrowToSize(length + count + 1);
    }
    std::memmove(buffer + length, text, count * sizeof(C));  // text may lie in our own buffer
    length += count;
    buffer[length] = 0;
  }
};

using LStringLong = LStringLongTemplate<char>;
using LStringLongUTF16 = LStringLongTemplate<unsigned short>;
using LStringLongUTF32 = LStringLongTemplate<wchar_t>;

// A string used as a map key (LRBTree).
class LStringLongKey : public LStringLongTemplate<char> {
 public:
  using LStringLongTemplate<char>::LStringLongTemplate;
  using LStringLongTemplate<char>::operator=;
};

// Writes formatter output into a string from its current `length` on, growing geometrically.
// Neither operation writes the terminator: the caller does after formatting.
template <class C>
class LStringLongTemplateWriter {
 public:
  using CharType = C;
  explicit LStringLongTemplateWriter(LStringLongTemplate<C>& target) : string(target), length(target.length) {}

  void AddChar(C c) {
    string.buffer[length++] = c;
    if (length >= string.capacity) Grow(string.capacity * 4);
  }
  void AddCharacters(const C* text, size_t count) {
    if (length + count >= string.capacity) {
      size_t grown = string.capacity * 4;
      while (grown <= length + count) grown *= 2;
      Grow(grown);
    }
    std::memcpy(string.buffer + length, text, count * sizeof(C));
    length += count;
  }

  LStringLongTemplate<C>& string;
  size_t length;

 private:
  // GrowToSize keeps the string's `length` characters, so it is first told how many there are now.
  void Grow(size_t n) {
    string.length = length;
    string.GrowToSize(n);
  }
};

// Room every formatting call starts with, as the formatter's scratch buffer is this large too.
constexpr size_t kLStringFormatInitialSize = 260;

// The arguments may point into this string's own characters (s.sprintf("<%s>", s.c_str())): the
// text is formatted into fresh storage, and the old characters stay untouched until it is done.
template <class C>
size_t LStringLongTemplate<C>::vsprintf(const C* format, va_list args) {
  LStringLongTemplate formatted;
  formatted.GrowToSize(capacity > kLStringFormatInitialSize ? capacity : kLStringFormatInitialSize);
  LStringLongTemplateWriter<C> writer(formatted);
  formatted.length = tplprintf(writer, format, args);
  formatted.buffer[formatted.length] = 0;
  std::swap(buffer, formatted.buffer);
  std::swap(length, formatted.length);
  std::swap(capacity, formatted.capacity);
  return length;
}

// Formatting in place would overwrite the terminator of an argument that is this string, and
// growing would free it; the new text is formatted apart and then appended.
template <class C>
size_t LStringLongTemplate<C>::vsprintfappend(const C* format, va_list args) {
  LStringLongTemplate formatted;
  formatted.GrowToSize(kLStringFormatInitialSize);
  LStringLongTemplateWriter<C> writer(formatted);
  formatted.length = tplprintf(writer, format, args);
  formatted.buffer[formatted.length] = 0;
  if (!buffer) GrowToSize(formatted.length + 1);  // an empty result still gets storage
  AppendCharacters(formatted.buffer, formatted.length);
  return length;
}
