#include "foundation/LThread.h"

#include <sched.h>
#include <unistd.h>

#include "foundation/LLock.h"

bool LIsMainThread() { return gettid() == getpid(); }

LThread::LThread() { LInitRecursiveMutex(startLock); }

LThread::LThread(const char* name) : LThread() { (void)name; }

LThread::~LThread() {
  StopThreadAndWait();
  {
    LPosixMutexGuard guard(startLock);
    // A thread deleting itself (a detached thread) cannot wait for its own end: it lets the system
    // reclaim it when it exits.
    if (hasThread) pthread_detach(threadHandle);
    hasThread = false;
  }
  pthread_mutex_destroy(&startLock);
}

void LThread::StopThreadAndWait() {
  stopSignal.Signal();
  pthread_t handle;
  {
    LPosixMutexGuard guard(startLock);
    if (!hasThread || pthread_equal(threadHandle, pthread_self())) return;
    handle = threadHandle;
    hasThread = false;
  }
  // Joined without startLock: a detached thread takes that lock once before it ends.
  pthread_join(handle, nullptr);
  machThread = -1;
}

void LThread::Start(int newPriority) {
  LPosixMutexGuard guard(startLock);
  if (hasThread) {
    if (isRunning) return;
    pthread_join(threadHandle, nullptr);  // it has returned from its thread function already
    hasThread = false;
    machThread = -1;
  }
  ResetEvents();
  LaunchThread(newPriority, &_ThreadCallback);
}

void LThread::ResetEvents() {
  stopSignal.Reset();
  finishedSignal.Reset();
  startedSignal.Reset();
}

void LThread::LaunchThread(int newPriority, void* (*entry)(void*)) {
  isRunning = true;
  priority = newPriority;
  if (pthread_create(&threadHandle, nullptr, entry, this) != 0) {
    isRunning = false;  // not reported: the object stays idle
    return;
  }
  hasThread = true;
  if (ProcessWaitSignal(startedSignal.Ref(), kLWaitForever) == kLWaitSignalled) SetPriority(newPriority);
}

void LThread::ThreadCallback() {
  machThread = gettid();
  startedSignal.Signal();
  ThreadFunction();
  isRunning = false;
  machThread = -1;
}

void* LThread::_ThreadCallback(void* self) {
  LThread* thread = static_cast<LThread*>(self);
  thread->ThreadCallback();
  thread->finishedSignal.Signal();  // the last use of the object on this thread
  return nullptr;
}

void LThread::SetPriority(int newPriority) {
  LPosixMutexGuard guard(startLock);
  if (!hasThread) return;
  struct sched_param parameters = {};
  if (newPriority == kLThreadPriorityRealTime) {
    parameters.sched_priority = (sched_get_priority_min(SCHED_RR) + sched_get_priority_max(SCHED_RR)) / 2;
    pthread_setschedparam(threadHandle, SCHED_RR, &parameters);  // refused without the privilege
    return;
  }
  // Linux gives ordinary threads no priority levels within SCHED_OTHER; the value stays in `priority`.
  pthread_setschedparam(threadHandle, SCHED_OTHER, &parameters);
}

int LThread::ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) {
  int fds[2] = {stopSignal.readFd, signal.readFd};
  bool ready[2];
  if (LPollReadable(fds, 2, ms, ready) <= 0) return kLWaitTimedOut;
  return ready[0] ? kLWaitStopRequested : kLWaitSignalled;
}

int LThread::ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) {
  group.Add(stopSignal.Ref());
  bool stopReady = false;
  // The stop event is waited on even when the group is too full to take it as a member.
  if (group.WaitKeepingReady(stopSignal.readFd, ms, stopReady) <= 0) return kLWaitTimedOut;
  return stopReady ? kLWaitStopRequested : kLWaitSignalled;
}

void LDetachedThread::StartDetached(LDetachedThreadsOwner& threadOwner, int newPriority) {
  // startLock is held until the start is complete, and the thread takes it once before it may
  // delete itself, so a short thread function cannot delete the object under this call.
  LPosixMutexGuard guard(startLock);
  owner = &threadOwner;
  ResetEvents();
  // Listed after the events are reset and before the thread exists, so that neither a stop
  // request from the owner nor the thread's own end can come before the thread is known.
  threadOwner.AddThread(this);
  LaunchThread(newPriority, &_DetachedThreadCallback);
}

void* LDetachedThread::_DetachedThreadCallback(void* self) {
  LDetachedThread* thread = static_cast<LDetachedThread*>(self);
  thread->ThreadCallback();
  pthread_mutex_lock(&thread->startLock);
  pthread_mutex_unlock(&thread->startLock);
  thread->owner->Destruct(thread);  // may delete the thread: nothing of it is used afterwards
  return nullptr;
}

void LDetachedThreadsOwner::AddThread(LDetachedThread* thread) {
  std::lock_guard guard(listLock);
  thread->nextThread = firstThread;
  firstThread = thread;
}

void LDetachedThreadsOwner::Destruct(LDetachedThread* thread) {
  {
    std::lock_guard guard(listLock);
    LDetachedThread** link = &firstThread;
    while (*link && *link != thread) link = &(*link)->nextThread;
    if (!*link) return;  // taken over by StopThreadsNow, which deletes it after joining
    *link = thread->nextThread;
    ++deletionsInProgress;
  }
  delete thread;
  std::lock_guard guard(listLock);
  if (--deletionsInProgress == 0) deletionsDone.notify_all();  // under the lock: the owner may go next
}

void LDetachedThreadsOwner::StopThreadsSoon() {
  std::lock_guard guard(listLock);
  for (LDetachedThread* thread = firstThread; thread; thread = thread->nextThread) thread->StopThreadSoon();
}

void LDetachedThreadsOwner::StopThreadsNow() {
  StopThreadsSoon();
  for (;;) {
    LDetachedThread* thread;
    {
      std::unique_lock guard(listLock);
      thread = firstThread;
      if (!thread) {
        // Threads that unlisted themselves may still be running their destructors.
        deletionsDone.wait(guard, [this] { return deletionsInProgress == 0; });
        return;
      }
      firstThread = thread->nextThread;
    }
    // Unlisted now, the thread will not delete itself. Its thread function must have returned
    // before its destructors run, so it is joined first.
    thread->StopThreadAndWait();
    delete thread;
  }
}
