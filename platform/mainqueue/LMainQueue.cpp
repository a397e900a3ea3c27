/*
 * Keeps one mutex-guarded deque of posted events and tasks and a map from (class, kind) to
 * handler. Posters append and wake waiters; the running thread takes one item with TakeNext and
 * runs it with Dispatch outside the lock. While an event's handler runs, the event and its thread
 * are recorded, so FlushSpecificEvents can wait for a matching dispatch to end. Quit sets a flag
 * that makes TakeNext return false; Run clears it and returns, while RunOnce leaves it set.
 */
#include "platform/mainqueue/LMainQueue.h"

#include <chrono>

LMainQueue& LMainQueue::Main() {
  // Never destroyed: worker threads may still post while the process exits.
  static LMainQueue* queue = new LMainQueue;
  return *queue;
}

void LMainQueue::InstallEventHandler(uint32_t eventClass, uint32_t eventKind, EventHandler handler) {
  std::lock_guard guard(lock);
  handlers[{eventClass, eventKind}] = handler;
}

void LMainQueue::RemoveEventHandler(uint32_t eventClass, uint32_t eventKind) {
  std::lock_guard guard(lock);
  handlers.erase({eventClass, eventKind});
}

bool LMainQueue::HasEventHandler(uint32_t eventClass, uint32_t eventKind) {
  std::lock_guard guard(lock);
  return handlers.count({eventClass, eventKind}) != 0;
}

void LMainQueue::PostEvent(const LMainQueueEvent& event) {
  {
    std::lock_guard guard(lock);
    pending.push_back({event, nullptr});
  }
  changed.notify_all();
}

void LMainQueue::PostTask(std::function<void()> task) {
  {
    std::lock_guard guard(lock);
    pending.push_back({LMainQueueEvent{}, std::move(task)});
  }
  changed.notify_all();
}

void LMainQueue::FlushSpecificEvents(const std::function<bool(const LMainQueueEvent&)>& matches,
                                     const std::function<void(LMainQueueEvent&)>& removed) {
  std::deque<Item> taken;
  {
    std::unique_lock guard(lock);
    // A flush from the handler's own thread would wait forever, so it goes ahead at once, as it
    // does when the running event does not match.
    changed.wait(guard, [&] {
      return !dispatchingEvent || dispatchingThread == std::this_thread::get_id() || !matches(dispatching);
    });
    for (auto it = pending.begin(); it != pending.end();) {
      // Tasks are never flushed.
      if (!it->task && matches(it->event)) {
        taken.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called outside the lock, so `removed` may post or flush again.
  for (Item& item : taken) removed(item.event);
}

bool LMainQueue::TakeNext(Item& item, unsigned int ms) {
  std::unique_lock guard(lock);
  auto ready = [&] { return quitRequested || !pending.empty(); };
  // A quit request wins even when items are pending.
  if (!changed.wait_for(guard, std::chrono::milliseconds(ms), ready) || quitRequested) return false;
  item = std::move(pending.front());
  pending.pop_front();
  // Only events mark a dispatch; tasks never hold up a flush.
  if (!item.task) {
    dispatchingEvent = true;
    dispatching = item.event;
    dispatchingThread = std::this_thread::get_id();
  }
  return true;
}

void LMainQueue::Dispatch(Item& item) {
  if (item.task) {
    item.task();
    return;
  }
  // The handler is copied under the lock and called without it, so it may install handlers or
  // post.
  EventHandler handler = nullptr;
  {
    std::lock_guard guard(lock);
    auto found = handlers.find({item.event.eventClass, item.event.eventKind});
    if (found != handlers.end()) handler = found->second;
  }
  if (handler) handler(item.event);  // an event nobody handles is dropped
  {
    std::lock_guard guard(lock);
    dispatchingEvent = false;
  }
  // Wakes flushers waiting on this event.
  changed.notify_all();
}

bool LMainQueue::RunOnce(unsigned int ms) {
  Item item;
  if (!TakeNext(item, ms)) return false;
  Dispatch(item);
  return true;
}

void LMainQueue::Run() {
  for (;;) {
    Item item;
    if (TakeNext(item, 0xFFFFFFFFu)) {
      Dispatch(item);
      continue;
    }
    std::lock_guard guard(lock);
    if (quitRequested) {
      quitRequested = false;
      return;
    }
  }
}

void LMainQueue::Quit() {
  {
    std::lock_guard guard(lock);
    quitRequested = true;
  }
  changed.notify_all();
}
