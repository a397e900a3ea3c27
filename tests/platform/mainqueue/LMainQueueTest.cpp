/*
 * Checks LMainQueue. Events carry two numbers plus an object pointer and a data pointer, and go to
 * the handler installed for those numbers; tasks are callables. Both run in posting order on the
 * thread that calls Run or RunOnce. gHandled records each handler's data value, or a task's own
 * number, so a test can compare the order. FlushSpecificEvents takes matching events out of the
 * queue, hands each to a callback, and waits while a matching one is being handled.
 */
#include "platform/mainqueue/LMainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<int> gHandled;

void RecordHandler(LMainQueueEvent& event) { gHandled.push_back(int(reinterpret_cast<intptr_t>(event.dataParameter))); }

void* AsPointer(intptr_t value) { return reinterpret_cast<void*>(value); }

TEST(LMainQueue, EventsAndTasksRunInPostingOrderOnTheRunningThread) {
  LMainQueue queue;
  queue.InstallEventHandler(1, 2, &RecordHandler);
  gHandled.clear();
  std::thread poster([&] {
    queue.PostEvent({1, 2, nullptr, AsPointer(10)});
    queue.PostTask([] { gHandled.push_back(20); });
    // No handler is installed for 1 and 3, so this event is dropped and 99 never appears.
    queue.PostEvent({1, 3, nullptr, AsPointer(99)});  // no handler: dropped
    queue.PostEvent({1, 2, nullptr, AsPointer(30)});
    queue.PostTask([&] { queue.Quit(); });
  });
  queue.Run();
  poster.join();
  EXPECT_EQ(gHandled, (std::vector<int>{10, 20, 30}));
  // Quit ran as the last task, so RunOnce finds nothing left and returns false.
  EXPECT_FALSE(queue.RunOnce(0));
}

TEST(LMainQueue, FlushTakesOnlyMatchingEventsAndLeavesTasks) {
  LMainQueue queue;
  queue.InstallEventHandler(1, 2, &RecordHandler);
  gHandled.clear();
  int object = 0;
  queue.PostEvent({1, 2, &object, AsPointer(1)});
  queue.PostEvent({1, 2, nullptr, AsPointer(2)});
  queue.PostTask([] { gHandled.push_back(3); });
  queue.PostEvent({1, 2, &object, AsPointer(4)});
  std::vector<int> removed;
  queue.FlushSpecificEvents([&](const LMainQueueEvent& event) { return event.objectParameter == &object; },
                            [&](LMainQueueEvent& event) { removed.push_back(int(reinterpret_cast<intptr_t>(event.dataParameter))); });
  while (queue.RunOnce(0)) {
  }
  EXPECT_EQ(removed, (std::vector<int>{1, 4}));
  EXPECT_EQ(gHandled, (std::vector<int>{2, 3}));
}

std::atomic<bool> gInsideHandler{false};
std::atomic<bool> gHandlerMayEnd{false};

void SlowHandler(LMainQueueEvent&) {
  gInsideHandler = true;
  while (!gHandlerMayEnd) std::this_thread::yield();
  gInsideHandler = false;
}

TEST(LMainQueue, FlushWaitsForAMatchingEventBeingDispatched) {
  LMainQueue queue;
  queue.InstallEventHandler(7, 7, &SlowHandler);
  int object = 0;
  queue.PostEvent({7, 7, &object, nullptr});
  std::thread mainLoop([&] { queue.RunOnce(1000); });
  while (!gInsideHandler) std::this_thread::yield();
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    queue.FlushSpecificEvents([&](const LMainQueueEvent& e) { return e.objectParameter == &object; },
                              [](LMainQueueEvent&) {});
    flushed = true;
    EXPECT_FALSE(gInsideHandler);
  });
  // The sleep gives the flusher time to finish if it did not wait; flushed must still be false
  // while the handler spins.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(flushed);
  gHandlerMayEnd = true;
  flusher.join();
  mainLoop.join();
  EXPECT_TRUE(flushed);
}

}  // namespace
