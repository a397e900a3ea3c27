#pragma once
// The process's main queue: the one queue of work that runs on the main thread. The application
// framework runs it after launch; worker threads post events and tasks to it.
//
// Events carry a class, a kind and two pointer parameters (an object and its data) and are handed
// to the handler installed for their class and kind; tasks are plain functions. Both run in the
// order they were posted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

struct LMainQueueEvent {
  uint32_t eventClass = 0;
  uint32_t eventKind = 0;
  void* objectParameter = nullptr;
  void* dataParameter = nullptr;
};

class LMainQueue {
 public:
  using EventHandler = void (*)(LMainQueueEvent& event);

  static LMainQueue& Main();

  void InstallEventHandler(uint32_t eventClass, uint32_t eventKind, EventHandler handler);
  void RemoveEventHandler(uint32_t eventClass, uint32_t eventKind);
  bool HasEventHandler(uint32_t eventClass, uint32_t eventKind);

  void PostEvent(const LMainQueueEvent& event);
  void PostTask(std::function<void()> task);

  // Takes every pending event for which `matches` holds off the queue and hands it to `removed`.
  // An event of that kind being dispatched at the moment is waited for (unless this is called from
  // its own handler), so that on return no matching event runs or will run.
  void FlushSpecificEvents(const std::function<bool(const LMainQueueEvent&)>& matches,
                           const std::function<void(LMainQueueEvent&)>& removed);

  // Dispatches one event or task, waiting up to ms for one; false when none came (or Quit was called).
  bool RunOnce(unsigned int ms);
  // Dispatches until Quit.
  void Run();
  void Quit();

 private:
  struct Item {
    LMainQueueEvent event;
    std::function<void()> task;  // set for tasks
  };
  bool TakeNext(Item& item, unsigned int ms);
  void Dispatch(Item& item);

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Item> pending;
  std::map<std::pair<uint32_t, uint32_t>, EventHandler> handlers;
  bool quitRequested = false;
  bool dispatchingEvent = false;  // `dispatching` holds the event being handled
  LMainQueueEvent dispatching;
  std::thread::id dispatchingThread;
};
