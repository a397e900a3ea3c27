#pragma once
// Posting work from worker threads to the main thread. A worker hands an LThreadRunOnMainThreadData
// to an LThreadRunOnMainThread; the main queue later calls its MainThreadFunction on the main
// thread and deletes it. Destroying the poster removes what it still has queued.
//
// Init must have been called (once, on the main thread) for anything to be posted; until then,
// and after ThreadRunOnMainThreadDestroy, posted data is deleted at once.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "foundation/LProcessInterface.h"
#include "foundation/LStringShort.h"
#include "foundation/LThread.h"
#include "platform/mainqueue/LMainQueue.h"

class LThreadRunOnMainThreadData {
 public:
  virtual ~LThreadRunOnMainThreadData() = default;
  virtual void MainThreadFunction() = 0;
};

class LThreadRunOnMainThread {
 public:
  // The class and kind of the main-queue events that carry posted data.
  static constexpr uint32_t kEventClass = 0x7668706Du;  // 'vhpm'
  static constexpr uint32_t kEventKind = 0x72756E6Du;   // 'runm'

  static void Init();
  static void Destroy();

  LThreadRunOnMainThread();
  LThreadRunOnMainThread(const LThreadRunOnMainThread&) = delete;
  LThreadRunOnMainThread& operator=(const LThreadRunOnMainThread&) = delete;
  virtual ~LThreadRunOnMainThread();

  // Takes data over: it runs on the main thread, or is deleted here if it cannot be posted.
  void RunOnMainThread(LThreadRunOnMainThreadData* data);
  // Stops posting and deletes what is still queued. A derived class whose posted data calls back
  // into it calls this in its own destructor, before its own members go.
  void ThreadRunOnMainThreadDestroy();

  int GetRefCount();

 private:
  static void HandleEvent(LMainQueueEvent& event);
  void IncRefCount();
  void DecRefCount();

  bool isActive = true;
  bool isDestroying = false;
  pthread_mutex_t mutex;  // recursive
  int32_t pendingCount = 0;
};

// Posts a parameterless notification that arrives as EvQueuedNotify on the main thread.
class LThreadQueuedNotify : public LThreadRunOnMainThread {
 public:
  void PostQueuedNotify();
  virtual void EvQueuedNotify() = 0;
};

// Posts a code with a copy of some bytes; they arrive as EvQueuedNotifyData on the main thread.
class LQueuedNotifyDataHandler : public LThreadRunOnMainThread {
 public:
  // Copies size bytes of data (none when data is null; size then travels as a plain number).
  void PostNotifyFromSender(unsigned int code, const void* data, unsigned long size);
  virtual void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long size) = 0;
};

// A thread whose reports (errors, status lines, progress) are relayed to an LProcessInterface
// that lives on the main thread, such as a progress window.
class LThreadNotifyInterface : public LThread, public LQueuedNotifyDataHandler {
 public:
  enum Code : unsigned int {
    kCodeError = 0,
    kCodeStatusMain = 1,
    kCodeStatusSecondary = 2,
    kCodeProgress = 3,
    kCodeIndeterminateOn = 4,
    kCodeIndeterminateOff = 5,
  };

  explicit LThreadNotifyInterface(LProcessInterface* mainThreadTarget);
  ~LThreadNotifyInterface() override;

  void SetError(const char* text) override;
  void SetStatus(const char* text, int level) override;
  void SetProgress(double fraction) override;
  void SetProgressIndeterminateOn() override;
  void SetProgressIndeterminateOff() override;
  void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long size) override;

 private:
  LProcessInterface* target;
  pthread_mutex_t statusLock = PTHREAD_MUTEX_INITIALIZER;
  LStringShort statusLines[2];
};
