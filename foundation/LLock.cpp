/*
 * Implements the shared/exclusive lock from a mutex, an atomic holder count and a release signal,
 * together with the named System V semaphore lock. Entering shared takes the mutex briefly, so it
 * blocks while an exclusive holder owns it. Semaphore operations use SEM_UNDO so the kernel gives
 * the count back if a process exits while holding it.
 */
#include "foundation/LLock.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "foundation/LProcessInterface.h"

void LLockObjectShared::LockShared() {
  pthread_mutex_lock(&mutex);
  // The reset happens under the mutex: once a new holder arrives, an earlier "all released" signal
  // is stale.
  releasedSignal.Reset();
  ++sharedCount;
  pthread_mutex_unlock(&mutex);
}

void LLockObjectShared::UnlockShared() {
  if (--sharedCount == 0) releasedSignal.Signal();
}

void LLockObjectShared::WaitForSharedHoldersHoldingMutex() {
  while (sharedCount > 0) {
    // A signal may be left over from a holder that left before others came in; dropping it and
    // then looking at the count again cannot miss the last holder's signal.
    releasedSignal.Reset();
    if (sharedCount <= 0) break;
    releasedSignal.WaitSignal(kLWaitForever);
  }
}

// Returns with the mutex held.
void LLockObjectShared::LockExclusive() {
  pthread_mutex_lock(&mutex);
  while (sharedCount > 0) {
    releasedSignal.Reset();
    if (sharedCount <= 0) break;
    pthread_mutex_unlock(&mutex);  // let shared holders come and go meanwhile
    releasedSignal.WaitSignal(kLWaitForever);
    pthread_mutex_lock(&mutex);
  }
}

void LLockObjectShared::UpgradeLock() {
  pthread_mutex_lock(&mutex);
  // Drops the caller's own share; when it was the only one, the caller already holds the lock
  // exclusively and returns at once.
  if (sharedCount-- < 2) return;
  WaitForSharedHoldersHoldingMutex();
}

void LLockObjectShared::DowngradeLock() {
  releasedSignal.Reset();
  ++sharedCount;
  pthread_mutex_unlock(&mutex);
}

int32_t LSystemLockMutex::KeyFromName(const char* name) {
  uint32_t key = 11223;
  // Each character's signed value is added after multiplying by 32, wrapping in 32 bits; a null
  // name yields the seed itself.
  for (const char* c = name; c && *c; ++c) key = key * 32 + uint32_t(int32_t(static_cast<signed char>(*c)));
  return int32_t(key);
}

LSystemLockMutex::LSystemLockMutex(const char* name) : key(KeyFromName(name)) {
  // IPC_EXCL lets only the creating process set the initial value 1; every other process attaches
  // to the existing set.
  semaphoreId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (semaphoreId >= 0) {
    if (semctl(semaphoreId, 0, SETVAL, 1) != 0) semaphoreId = -1;
  } else if (errno == EEXIST) {
    semaphoreId = semget(key, 0, 0);
  }
}

bool LSystemLockMutex::Lock(unsigned int ms) {
  struct sembuf take = {0, -1, IPC_NOWAIT | SEM_UNDO};
  for (;;) {
    if (semop(semaphoreId, &take, 1) == 0) return true;
    if (errno != EAGAIN) return false;
    LSleepMilliseconds(10);
    // Example: ms = 25 tries at 0, 10 and 20 ms, then gives up after the third sleep, about 30 ms
    // in.
    if (ms <= 10) return false;
    ms -= 10;
  }
}

void LSystemLockMutex::LockForever() {
  if (semaphoreId < 0) return;
  struct sembuf take = {0, -1, SEM_UNDO};
  while (semop(semaphoreId, &take, 1) != 0 && (errno == EAGAIN || errno == EINTR)) {
  }
}

void LSystemLockMutex::Unlock() {
  struct sembuf give = {0, 1, SEM_UNDO};
  semop(semaphoreId, &give, 1);
}

void LSystemLockMutex::RemoveSemaphore() {
  if (semaphoreId >= 0) semctl(semaphoreId, 0, IPC_RMID);
  semaphoreId = -1;
}
