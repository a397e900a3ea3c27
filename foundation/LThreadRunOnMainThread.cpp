/*
 * Moves work from worker threads to the main thread through main-queue events that carry the
 * poster and a data object. RunOnMainThread posts only while the poster is active, is not being
 * destroyed and the handler installed by Init is present; otherwise it deletes the data.
 * HandleEvent runs and deletes the data on the main thread. ThreadRunOnMainThreadDestroy deletes
 * the data of this poster's still-queued events. pendingCount counts posted events not yet handled
 * or flushed. LThreadNotifyInterface relays error, status and progress reports to a main-thread
 * LProcessInterface. Status text travels through a locked pair of lines rather than in the event.
 */
#include "foundation/LThreadRunOnMainThread.h"

#include <cstring>

#include "foundation/LLock.h"

namespace {

bool PostingEnabled() {
  return LMainQueue::Main().HasEventHandler(LThreadRunOnMainThread::kEventClass, LThreadRunOnMainThread::kEventKind);
}

}  // namespace

void LThreadRunOnMainThread::Init() { LMainQueue::Main().InstallEventHandler(kEventClass, kEventKind, &HandleEvent); }

void LThreadRunOnMainThread::Destroy() { LMainQueue::Main().RemoveEventHandler(kEventClass, kEventKind); }

LThreadRunOnMainThread::LThreadRunOnMainThread() {
  LInitRecursiveMutex(mutex);
}

LThreadRunOnMainThread::~LThreadRunOnMainThread() {
  ThreadRunOnMainThreadDestroy();
  pthread_mutex_destroy(&mutex);
}

void LThreadRunOnMainThread::RunOnMainThread(LThreadRunOnMainThreadData* data) {
  {
    LPosixMutexGuard guard(mutex);
    // The check and the post happen under the same mutex that guards setting isDestroying, so each
    // post is either refused or already queued in time for the flush.
    if (isActive && !isDestroying && PostingEnabled()) {
      IncRefCount();
      LMainQueue::Main().PostEvent({kEventClass, kEventKind, this, data});
      return;
    }
  }
  delete data;
}

void LThreadRunOnMainThread::HandleEvent(LMainQueueEvent& event) {
  auto* data = static_cast<LThreadRunOnMainThreadData*>(event.dataParameter);
  // An event without data is skipped; the flush below sets dataParameter to null after deleting
  // it.
  if (!data) return;
  // The event stops counting as pending before it runs: its function may delete the poster (a
  // finished worker deleted from its own notification), after which the poster is not touched.
  static_cast<LThreadRunOnMainThread*>(event.objectParameter)->DecRefCount();
  data->MainThreadFunction();
  delete data;
}

void LThreadRunOnMainThread::ThreadRunOnMainThreadDestroy() {
  {
    LPosixMutexGuard guard(mutex);
    if (!isActive || isDestroying) return;
    isDestroying = true;
  }
  // Matching on objectParameter limits the flush to this poster's events. Each one has its data
  // deleted without running, and its pending count is released.
  LMainQueue::Main().FlushSpecificEvents(
      [this](const LMainQueueEvent& event) {
        return event.eventClass == kEventClass && event.eventKind == kEventKind && event.objectParameter == this;
      },
      [this](LMainQueueEvent& event) {
        delete static_cast<LThreadRunOnMainThreadData*>(event.dataParameter);
        event.dataParameter = nullptr;
        DecRefCount();
      });
  LPosixMutexGuard guard(mutex);
  // A second call returns at the check above, because isDestroying stays set.
  isActive = false;
}

void LThreadRunOnMainThread::IncRefCount() {
  LPosixMutexGuard guard(mutex);
  ++pendingCount;
}

void LThreadRunOnMainThread::DecRefCount() {
  LPosixMutexGuard guard(mutex);
  --pendingCount;
}

int LThreadRunOnMainThread::GetRefCount() {
  LPosixMutexGuard guard(mutex);
  return pendingCount;
}

namespace {

class QueuedNotifyData : public LThreadRunOnMainThreadData {
 public:
  explicit QueuedNotifyData(LThreadQueuedNotify& notifyTarget) : target(notifyTarget) {}
  void MainThreadFunction() override { target.EvQueuedNotify(); }

 private:
  LThreadQueuedNotify& target;
};

class QueuedNotifyDataHandlerData : public LThreadRunOnMainThreadData {
 public:
  QueuedNotifyDataHandlerData(LQueuedNotifyDataHandler& handlerTarget, unsigned int notifyCode, const void* bytes,
                              unsigned long byteCount)
      : handler(handlerTarget), code(notifyCode), size(byteCount) {
    // With null bytes nothing is copied, but size still travels and is delivered as a plain
    // number.
    if (bytes) {
      data = new unsigned char[byteCount];
      std::memcpy(data, bytes, byteCount);
    }
  }
  ~QueuedNotifyDataHandlerData() override { delete[] data; }
  void MainThreadFunction() override { handler.EvQueuedNotifyData(code, data, size); }

 private:
  LQueuedNotifyDataHandler& handler;
  unsigned int code;
  unsigned char* data = nullptr;
  unsigned long size;
};

}  // namespace

void LThreadQueuedNotify::PostQueuedNotify() { RunOnMainThread(new QueuedNotifyData(*this)); }

void LQueuedNotifyDataHandler::PostNotifyFromSender(unsigned int code, const void* data, unsigned long size) {
  RunOnMainThread(new QueuedNotifyDataHandlerData(*this, code, data, size));
}

LThreadNotifyInterface::LThreadNotifyInterface(LProcessInterface* mainThreadTarget) : target(mainThreadTarget) {}

LThreadNotifyInterface::~LThreadNotifyInterface() {
  // The thread is stopped first so it can post nothing more, and then the queued events are
  // flushed while statusLines and target still exist.
  StopThreadAndWait();
  ThreadRunOnMainThreadDestroy();
}

void LThreadNotifyInterface::SetError(const char* text) {
  if (!text) text = "";
  // The terminator is copied too, so the main thread receives a complete C string.
  PostNotifyFromSender(kCodeError, text, std::strlen(text) + 1);
}

void LThreadNotifyInterface::SetStatus(const char* text, int level) {
  if (level != 0 && level != 1) return;
  {
    LPosixMutexGuard guard(statusLock);
    // The line is truncated to 259 characters. The event carries only the code, so several quick
    // updates all show the newest line.
    statusLines[level] = text;
  }
  PostNotifyFromSender(level == 0 ? kCodeStatusMain : kCodeStatusSecondary, nullptr, 0);
}

void LThreadNotifyInterface::SetProgress(double fraction) {
  // The fraction travels as whole percent in size: 0.426 becomes 42 and arrives as 0.42. A
  // negative value wraps through unsigned long and is restored by long(size).
  PostNotifyFromSender(kCodeProgress, nullptr, (unsigned long)(long)(fraction * 100));
}

void LThreadNotifyInterface::SetProgressIndeterminateOn() { PostNotifyFromSender(kCodeIndeterminateOn, nullptr, 0); }

void LThreadNotifyInterface::SetProgressIndeterminateOff() { PostNotifyFromSender(kCodeIndeterminateOff, nullptr, 0); }

void LThreadNotifyInterface::EvQueuedNotifyData(unsigned int code, const void* data, unsigned long size) {
  // Without a target, every report is dropped.
  if (!target) return;
  switch (code) {
    case kCodeError:
      target->SetError(static_cast<const char*>(data));
      break;
    case kCodeStatusMain:
    case kCodeStatusSecondary: {
      int level = code == kCodeStatusMain ? 0 : 1;
      LStringShort line;
      {
        LPosixMutexGuard guard(statusLock);
        // The line is copied under the lock so the worker can keep writing, and the target is then
        // called outside the lock.
        line = statusLines[level];
      }
      target->SetStatus(line.c_str(), level);
      break;
    }
    case kCodeProgress:
      target->SetProgress(double(long(size)) * 0.01);
      break;
    case kCodeIndeterminateOn:
      target->SetProgressIndeterminateOn();
      break;
    case kCodeIndeterminateOff:
      target->SetProgressIndeterminateOff();
      break;
    default:
      break;
  }
}
