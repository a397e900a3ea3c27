#pragma once
// Owning pointers. LPtr owns one object. LCountedPtr shares an object that carries its own
// reference count in a `refCount` member; counts are plain integers, so a counted object is shared
// only between objects used on one thread at a time.

#include <cstdint>

template <class T>
class LPtr {
 public:
  LPtr() = default;
  explicit LPtr(T* object) : pointer(object) {}
  LPtr(const LPtr&) = delete;
  LPtr& operator=(const LPtr&) = delete;
  ~LPtr() { delete pointer; }

  // Destroys the owned object (if any) and takes p.
  void Assign(T* p) {
    if (p == pointer) return;
    delete pointer;
    pointer = p;
  }
  // Gives up ownership without destroying.
  T* Detach() {
    T* p = pointer;
    pointer = nullptr;
    return p;
  }

  T* Get() const { return pointer; }
  T* operator->() const { return pointer; }
  T& operator*() const { return *pointer; }
  explicit operator bool() const { return pointer != nullptr; }

 private:
  T* pointer = nullptr;
};

// Base for objects shared through LCountedPtr: the count is the object's first field.
struct LCountedObject {
  int32_t refCount = 0;
};

template <class T>
class LCountedPtr {
 public:
  LCountedPtr() = default;
  explicit LCountedPtr(T* object) : pointer(object) {
    if (pointer) ++pointer->refCount;
  }
  LCountedPtr(const LCountedPtr& other) : pointer(other.pointer) {
    if (pointer) ++pointer->refCount;
  }
  LCountedPtr& operator=(const LCountedPtr& other) {
    T* shared = other.pointer;
    if (shared) ++shared->refCount;  // first, so that self-assignment is harmless
    reset();
    pointer = shared;
    return *this;
  }
  ~LCountedPtr() { reset(); }

  // Drops this reference; the last one destroys the object.
  void reset() {
    T* dropped = pointer;
    pointer = nullptr;
    if (dropped && --dropped->refCount == 0) delete dropped;
  }

  T* Get() const { return pointer; }
  T* operator->() const { return pointer; }
  T& operator*() const { return *pointer; }
  explicit operator bool() const { return pointer != nullptr; }

 private:
  T* pointer = nullptr;
};
