#pragma once
// Raw arrays whose owner tracks the size (LArray), or that carry it (LSizedArray, LVector), and
// 16-byte aligned arrays (LAlignedArray). Resizing LArray / LSizedArray does not keep the content;
// LVector does. The "Large" variants use the non-throwing allocator and leave the container empty
// when it fails, so that a failed large allocation (frame positions, sample buffers) is survivable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

// True when n elements of T can be addressed in this process: their byte count neither wraps nor
// exceeds what the allocator can be asked for.
template <class T>
constexpr bool LArrayFits(size_t n) {
  return n <= size_t(PTRDIFF_MAX) / sizeof(T);
}

// Non-throwing array allocation with construction of each element; null on failure.
template <class T>
T* LMemoryLargeArrayNew(size_t n) {
  if (!LArrayFits<T>(n)) return nullptr;
  return new (std::nothrow) T[n]();
}

// Throwing array allocation; a size that cannot be addressed fails like any allocation.
template <class T>
T* LMemoryArrayNew(size_t n) {
  if (!LArrayFits<T>(n)) throw std::bad_array_new_length();
  return new T[n]();
}

template <class T>
class LArray {
 public:
  T* array = nullptr;

  LArray() = default;
  LArray(const LArray&) = delete;
  LArray& operator=(const LArray&) = delete;
  LArray(LArray&& other) noexcept : array(other.array) { other.array = nullptr; }
  LArray& operator=(LArray&& other) noexcept {
    if (this != &other) {
      delete[] array;
      array = other.array;
      other.array = nullptr;
    }
    return *this;
  }
  ~LArray() { delete[] array; }

  void SetArraySize(size_t n) {
    Free();
    array = LMemoryArrayNew<T>(n);
  }
  // Returns null (and holds nothing) when the allocation fails.
  T* SetArraySizeLarge(size_t n) {
    Free();
    array = LMemoryLargeArrayNew<T>(n);
    return array;
  }
  void Free() {
    delete[] array;
    array = nullptr;
  }

  T& operator[](size_t i) { return array[i]; }
  const T& operator[](size_t i) const { return array[i]; }
};

template <class T>
class LSizedArray {
 public:
  T* array = nullptr;
  size_t count = 0;

  LSizedArray() = default;
  LSizedArray(const LSizedArray&) = delete;
  LSizedArray& operator=(const LSizedArray&) = delete;
  ~LSizedArray() { delete[] array; }

  void SetArrayCapacity(size_t n) {
    Free();
    array = LMemoryArrayNew<T>(n);
    count = n;
  }
  T* SetArrayCapacityLarge(size_t n) {
    Free();
    array = LMemoryLargeArrayNew<T>(n);
    if (array) count = n;
    return array;
  }
  void Free() {
    delete[] array;
    array = nullptr;
    count = 0;
  }

  T& operator[](size_t i) { return array[i]; }
  const T& operator[](size_t i) const { return array[i]; }
};

template <class T>
class LVector {
 public:
  T* array = nullptr;
  size_t count = 0;

  LVector() = default;
  LVector(const LVector&) = delete;
  LVector& operator=(const LVector&) = delete;
  ~LVector() { delete[] array; }

  // Keeps the first min(old, n) elements; the others are default-constructed.
  void SetSize(size_t n) {
    if (n == count) return;
    Replace(n ? LMemoryArrayNew<T>(n) : nullptr, n);
  }
  // As SetSize; when the allocation fails the vector becomes empty and false is returned.
  bool SetSizeLarge(size_t n) {
    if (n == count) return true;
    T* grown = n ? LMemoryLargeArrayNew<T>(n) : nullptr;
    if (n && !grown) {
      Replace(nullptr, 0);
      return false;
    }
    Replace(grown, n);
    return true;
  }

  T& operator[](size_t i) { return array[i]; }
  const T& operator[](size_t i) const { return array[i]; }
  T* begin() { return array; }
  T* end() { return array + count; }

 private:
  void Replace(T* grown, size_t n) {
    size_t kept = n < count ? n : count;
    for (size_t i = 0; i < kept; ++i) grown[i] = static_cast<T&&>(array[i]);
    delete[] array;
    array = grown;
    count = n;
  }
};

// An array whose data starts on an A-byte boundary inside a larger raw allocation.
template <size_t A, class T>
class LAlignedArray {
  static_assert((A & (A - 1)) == 0, "alignment must be a power of two");
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "aligned arrays hold plain samples and pixels");

 public:
  unsigned char* allocation = nullptr;
  T* data = nullptr;

  LAlignedArray() = default;
  LAlignedArray(const LAlignedArray&) = delete;
  LAlignedArray& operator=(const LAlignedArray&) = delete;
  ~LAlignedArray() { std::free(allocation); }

  void SetArraySize(size_t n) {
    if (!SetArraySizeLarge(n)) throw std::bad_alloc();
  }
  // Returns the data pointer, or null (holding nothing) when the allocation fails.
  T* SetArraySizeLarge(size_t n) {
    Free();
    if (!LArrayFits<T>(n) || n * sizeof(T) > size_t(PTRDIFF_MAX) - A) return nullptr;
    allocation = static_cast<unsigned char*>(std::malloc(n * sizeof(T) + A));
    if (!allocation) return nullptr;
    // The next boundary strictly after the start: at most A bytes in, so n elements fit.
    uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
    data = reinterpret_cast<T*>((start + A) & ~uintptr_t(A - 1));
    return data;
  }
  void Free() {
    std::free(allocation);
    allocation = nullptr;
    data = nullptr;
  }

  T& operator[](size_t i) { return data[i]; }
  const T& operator[](size_t i) const { return data[i]; }
};
