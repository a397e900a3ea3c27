#pragma once
// Locks: a plain mutex, a shared/exclusive lock, and a System V semaphore lock that several
// processes share by name.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/LSignalObject.h"

// Holds a POSIX mutex for the life of a scope.
class LPosixMutexGuard {
 public:
  explicit LPosixMutexGuard(pthread_mutex_t& mutexToHold) : mutex(mutexToHold) { pthread_mutex_lock(&mutex); }
  LPosixMutexGuard(const LPosixMutexGuard&) = delete;
  LPosixMutexGuard& operator=(const LPosixMutexGuard&) = delete;
  ~LPosixMutexGuard() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t& mutex;
};

// Initialises a mutex that its holder may lock again.
inline void LInitRecursiveMutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

class LLockObject {
 public:
  LLockObject() { pthread_mutex_init(&mutex, nullptr); }
  LLockObject(const LLockObject&) = delete;
  LLockObject& operator=(const LLockObject&) = delete;
  ~LLockObject() { pthread_mutex_destroy(&mutex); }

  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }

  pthread_mutex_t mutex;
};

// Holds an LLockObject (or anything with Lock/Unlock) for the life of a scope.
template <class Lockable>
class LAutoLock {
 public:
  explicit LAutoLock(Lockable& lockToHold) : lock(lockToHold) { lock.Lock(); }
  LAutoLock(const LAutoLock&) = delete;
  LAutoLock& operator=(const LAutoLock&) = delete;
  ~LAutoLock() { lock.Unlock(); }

 private:
  Lockable& lock;
};

// Many shared holders or one exclusive holder. Shared holders leave without taking the mutex; the
// last one to leave signals releasedSignal, on which an exclusive waiter sleeps. An exclusive
// holder owns `mutex` and unlocks with UnlockExclusive. Only one shared holder at a time may
// upgrade: two upgrading at once would each wait for the other's share.
class LLockObjectShared {
 public:
  LLockObjectShared() { pthread_mutex_init(&mutex, nullptr); }
  LLockObjectShared(const LLockObjectShared&) = delete;
  LLockObjectShared& operator=(const LLockObjectShared&) = delete;
  ~LLockObjectShared() { pthread_mutex_destroy(&mutex); }

  void LockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive() { pthread_mutex_unlock(&mutex); }
  // A shared holder becomes the exclusive holder.
  void UpgradeLock();
  // The exclusive holder becomes a shared holder.
  void DowngradeLock();

  pthread_mutex_t mutex;
  LSignalObject releasedSignal;
  std::atomic<int32_t> sharedCount{0};

 private:
  // With `mutex` held: sleeps until no shared holder is left.
  void WaitForSharedHoldersHoldingMutex();
};

// A lock between processes: one System V semaphore whose key is derived from a name. The set is
// left in the system when the object goes, since other processes may be using it; RemoveSemaphore
// deletes it for good.
class LSystemLockMutex {
 public:
  explicit LSystemLockMutex(const char* name);
  LSystemLockMutex(const LSystemLockMutex&) = delete;
  LSystemLockMutex& operator=(const LSystemLockMutex&) = delete;

  static int32_t KeyFromName(const char* name);

  // Tries at once and then every 10 ms while ms lasts; false when the lock stayed taken.
  bool Lock(unsigned int ms);
  void LockForever();
  void Unlock();
  void RemoveSemaphore();

  int32_t key;
  int semaphoreId = -1;
};
