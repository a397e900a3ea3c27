#pragma once
// LStringListTemplate: a growable array of owned C strings. Whenever `items` exists, the slot after
// the last string holds null, so the array can be handed on as a null-terminated list.

#include <cstddef>
#include <cstring>

template <class C>
class LStringListTemplate {
 public:
  C** items = nullptr;
  size_t count = 0;
  size_t capacity = 0;  // usable slots; the array has one more for the terminating null

  LStringListTemplate() = default;
  LStringListTemplate(const LStringListTemplate&) = delete;
  LStringListTemplate& operator=(const LStringListTemplate&) = delete;
  ~LStringListTemplate() {
    Clear();
    delete[] items;
  }

  // Appends an empty string of room for `size` characters (terminator included) and returns it
  // for the caller to fill.
  C* Add(size_t size) {
    if (count == capacity) {
      size_t slots = count * 8 + 8;
      C** grown = new C*[slots];
      if (count) std::memcpy(grown, items, count * sizeof(C*));
      delete[] items;
      items = grown;
      capacity = slots - 1;
    }
    C* text = new C[size ? size : 1];
    text[0] = 0;
    items[count++] = text;
    items[count] = nullptr;
    return text;
  }

  void Delete(size_t index) {
    if (index >= count) return;
    delete[] items[index];
    std::memmove(items + index, items + index + 1, (count - index - 1) * sizeof(C*));
    --count;
    items[count] = nullptr;
  }

  void Clear() {
    for (size_t i = 0; i < count; ++i) delete[] items[i];
    count = 0;
    if (items) items[0] = nullptr;
  }

  const C* operator[](size_t index) const { return items[index]; }
};

using LStringList = LStringListTemplate<char>;
