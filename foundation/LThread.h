#pragma once
// Worker threads. An LThread carries its own stop, started and finished events and is the
// LProcessInterface of the code it runs: that code asks IsToStop or waits through ProcessWait*,
// so a stop request also ends its waits. Stopping is cooperative.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/LProcessInterface.h"
#include "foundation/LSignalObject.h"

// True on the process's main thread (the thread whose id is the process id).
bool LIsMainThread();

// Priority that asks for real-time scheduling (SCHED_RR where the process may use it).
constexpr int kLThreadPriorityRealTime = 91;

class LThread : public LProcessInterface {
 public:
  LThread();
  explicit LThread(const char* name);  // the name is for readers of the code; it is not kept
  LThread(const LThread&) = delete;
  LThread& operator=(const LThread&) = delete;
  virtual ~LThread();

  // Starts the thread function on a new thread and returns once it has begun (or a stop was
  // requested first). A running thread is not started twice; a finished one starts afresh.
  void Start(int priority);
  void StopThreadSoon() { stopSignal.Signal(); }
  // Signals stop and waits until the thread function has returned. A derived class whose thread
  // function uses its own members calls this in its destructor, before those members go.
  void StopThreadAndWait();
  void SetPriority(int priority);
  bool IsRunning() const { return isRunning.load(); }
  // The kernel thread id of the running thread, -1 while none.
  pid_t GetSystemThreadId() const { return machThread.load(); }

  bool IsToStop() override { return stopSignal.IsSignaled(); }
  bool ProcessWait(unsigned int ms) override { return stopSignal.WaitSignal(ms); }
  int ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) override;
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) override;

  LSignalObject stopSignal;
  LSignalObject finishedSignal;  // signalled after the thread function returned
  LSignalObject startedSignal;   // signalled before the thread function is called

 protected:
  virtual void ThreadFunction() = 0;

  // Steps shared by Start and LDetachedThread::StartDetached; the caller holds startLock.
  void ResetEvents();
  void LaunchThread(int priority, void* (*entry)(void*));
  // Runs on the new thread: announces the start, runs the thread function, marks the end.
  void ThreadCallback();

  pthread_mutex_t startLock;  // recursive; serialises starting, joining and priority changes

 private:
  static void* _ThreadCallback(void* self);

  pthread_t threadHandle{};
  bool hasThread = false;  // threadHandle refers to a thread not yet joined; under startLock
  std::atomic<pid_t> machThread{-1};
  int priority = 0;
  std::atomic<bool> isRunning{false};
};

class LDetachedThreadsOwner;

// A thread that deletes itself (through its owner) when its thread function returns. Starting it
// lists it with its owner, which can stop and delete it while it runs.
class LDetachedThread : public LThread {
 public:
  using LThread::LThread;
  void StartDetached(LDetachedThreadsOwner& threadOwner, int priority);

  LDetachedThread* nextThread = nullptr;
  LDetachedThreadsOwner* owner = nullptr;

 private:
  static void* _DetachedThreadCallback(void* self);
};

// The live detached threads of one owner. Destroying the owner stops and deletes them all.
class LDetachedThreadsOwner {
 public:
  LDetachedThreadsOwner() = default;
  LDetachedThreadsOwner(const LDetachedThreadsOwner&) = delete;
  LDetachedThreadsOwner& operator=(const LDetachedThreadsOwner&) = delete;
  ~LDetachedThreadsOwner() { StopThreadsNow(); }

  // Called by a thread whose function returned: deletes it if it is still listed.
  void Destruct(LDetachedThread* thread);
  void StopThreadsSoon();
  // Stops every listed thread and deletes it once its thread function has returned; returns when
  // no thread of this owner is left.
  void StopThreadsNow();

 private:
  friend class LDetachedThread;
  void AddThread(LDetachedThread* thread);

  LDetachedThread* firstThread = nullptr;
  std::mutex listLock;
  std::condition_variable deletionsDone;
  int deletionsInProgress = 0;  // threads unlisted by Destruct and not yet deleted
};
