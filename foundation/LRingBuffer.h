#pragma once
// Rings of elements. LRingBufferThreadUnsafe copies in and out with wrap-around and leaves the fill
// level to its caller. LRingBuffer keeps one slot free to tell full from empty, and signals
// dataSignal while there is something to read and spaceSignal while there is room, so that one
// producer and one consumer thread can wait on each other.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "foundation/LArray.h"
#include "foundation/LSignalObject.h"

template <class T>
class LRingBufferThreadUnsafe {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");

 public:
  size_t size = 0;
  LArray<T> data;
  size_t readIndex = 0;
  size_t writeIndex = 0;

  void SetSize(size_t slots) {
    data.SetArraySize(slots);
    size = slots;
    readIndex = writeIndex = 0;
  }

  void Write(const T* source, size_t count) { writeIndex = CopyIn(writeIndex, source, count); }
  void Read(T* target, size_t count) { readIndex = CopyOut(readIndex, target, count); }

 protected:
  // Copies count elements starting at slot `at`, wrapping at `size`; returns the slot after them.
  size_t CopyIn(size_t at, const T* source, size_t count) {
    while (count) {
      size_t run = count < size - at ? count : size - at;
      std::memcpy(data.array + at, source, run * sizeof(T));
      source += run, count -= run;
      at = (at + run) % size;
    }
    return at;
  }
  size_t CopyOut(size_t at, T* target, size_t count) {
    while (count) {
      size_t run = count < size - at ? count : size - at;
      std::memcpy(target, data.array + at, run * sizeof(T));
      target += run, count -= run;
      at = (at + run) % size;
    }
    return at;
  }
};

template <class T>
class LRingBuffer : private LRingBufferThreadUnsafe<T> {
  using Ring = LRingBufferThreadUnsafe<T>;

 public:
  LSignalObject dataSignal;   // signalled while something can be read
  LSignalObject spaceSignal;  // signalled while something can be written

  // Room for `capacity` elements (the ring has one slot more).
  explicit LRingBuffer(size_t capacity) {
    Ring::SetSize(capacity + 1);
    spaceSignal.Signal();
  }

  size_t ReadAvailable() const { return Distance(writePosition.load(std::memory_order_acquire), readPosition.load()); }
  size_t WriteAvailable() const {
    return Ring::size - 1 - Distance(writePosition.load(), readPosition.load(std::memory_order_acquire));
  }

  // Producer side: writes up to count elements; returns how many fitted.
  size_t Write(const T* source, size_t count) {
    size_t room = WriteAvailable();
    if (count > room) count = room;
    if (count == 0) return 0;
    writePosition.store(Ring::CopyIn(writePosition.load(), source, count), std::memory_order_release);
    dataSignal.Signal();
    if (WriteAvailable() == 0) ResetUnless(spaceSignal, [this] { return WriteAvailable() > 0; });
    return count;
  }

  // Consumer side: reads up to count elements; returns how many there were.
  size_t Read(T* target, size_t count) {
    size_t stored = ReadAvailable();
    if (count > stored) count = stored;
    if (count == 0) return 0;
    readPosition.store(Ring::CopyOut(readPosition.load(), target, count), std::memory_order_release);
    spaceSignal.Signal();
    if (ReadAvailable() == 0) ResetUnless(dataSignal, [this] { return ReadAvailable() > 0; });
    return count;
  }

 private:
  size_t Distance(size_t to, size_t from) const { return (to + Ring::size - from) % Ring::size; }

  // Drops the signal, then raises it again if the other side changed the state meanwhile, so that
  // a signal from the other thread is never lost.
  template <class Condition>
  void ResetUnless(LSignalObject& signal, Condition stillTrue) {
    signal.Reset();
    if (stillTrue()) signal.Signal();
  }

  std::atomic<size_t> readPosition{0};
  std::atomic<size_t> writePosition{0};
};
