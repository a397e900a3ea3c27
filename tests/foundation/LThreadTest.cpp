#include "foundation/LThread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs until asked to stop; counts its runs.
class WaitingThread : public LThread {
 public:
  ~WaitingThread() override { StopThreadAndWait(); }
  void ThreadFunction() override {
    ++runs;
    ProcessWait(kLWaitForever);
  }
  std::atomic<int> runs{0};
};

TEST(LThread, StartStopAndRestart) {
  WaitingThread thread;
  EXPECT_FALSE(thread.IsRunning());
  thread.Start(40);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.startedSignal.IsSignaled());
  EXPECT_GT(thread.GetSystemThreadId(), 0);
  thread.Start(40);  // already running: nothing happens
  while (thread.runs == 0) std::this_thread::yield();  // the function is called just after the start
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread.runs, 1);

  thread.StopThreadSoon();
  EXPECT_TRUE(thread.finishedSignal.WaitSignal(5000));
  while (thread.IsRunning()) std::this_thread::yield();
  EXPECT_EQ(thread.GetSystemThreadId(), -1);
  EXPECT_TRUE(thread.startedSignal.IsSignaled());  // stays signalled until the next start

  thread.Start(40);  // a finished thread starts afresh, with fresh events
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.finishedSignal.IsSignaled());
  EXPECT_FALSE(thread.IsToStop());
  while (thread.runs == 1) std::this_thread::yield();
  EXPECT_EQ(thread.runs, 2);
}

TEST(LThread, WaitsReportStopBeforeSignalAndTimeOut) {
  WaitingThread thread;  // never started: its events are still usable
  LSignalObject event;
  EXPECT_EQ(thread.ProcessWaitSignal(event, 0), kLWaitTimedOut);
  event.Signal();
  EXPECT_EQ(thread.ProcessWaitSignal(event, 0), kLWaitSignalled);
  thread.StopThreadSoon();
  EXPECT_EQ(thread.ProcessWaitSignal(event, 0), kLWaitStopRequested);  // stop wins
  EXPECT_TRUE(thread.IsToStop());
  EXPECT_TRUE(thread.ProcessWait(kLWaitForever));
}

TEST(LThread, GroupWaitAddsTheStopEventAndKeepsOnlyReadyMembers) {
  WaitingThread thread;
  LSignalObject a, b;
  LSignalObjectGroup group;
  group.Add(a);
  group.Add(b);
  b.Signal();
  EXPECT_EQ(thread.ProcessWaitSignalObjectGroup(group, 0), kLWaitSignalled);
  EXPECT_EQ(group.memberCount, 3);
  EXPECT_TRUE(group.Contains(b));
  EXPECT_FALSE(group.Contains(a));
  EXPECT_FALSE(group.Contains(thread.stopSignal));

  // A full group still sees the stop request.
  std::vector<std::unique_ptr<LSignalObject>> events(256);
  LSignalObjectGroup full;
  for (auto& event : events) full.Add(*(event = std::make_unique<LSignalObject>()));
  thread.StopThreadSoon();
  EXPECT_EQ(thread.ProcessWaitSignalObjectGroup(full, 0), kLWaitStopRequested);
}

std::atomic<bool> gFunctionEntered{false};
std::atomic<bool> gFunctionReturned{false};

// Touches only global state, so that the base destructor's wait is what is observed.
class SlowThread : public LThread {
 public:
  void ThreadFunction() override {
    gFunctionEntered = true;
    std::this_thread::sleep_for(50ms);  // ignores the stop request for a while
    gFunctionReturned = true;
  }
};

TEST(LThread, DestructionWaitsOnlyForAStartedThread) {
  auto started = std::chrono::steady_clock::now();
  { SlowThread never; }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40ms);

  gFunctionReturned = false;
  {
    SlowThread thread;
    thread.Start(40);
    // The thread function is a virtual call made just after the start; a class without a
    // destructor of its own may only go once that call was made.
    while (!gFunctionEntered) std::this_thread::yield();
  }
  EXPECT_TRUE(gFunctionReturned);
}

TEST(LThread, PriorityNinetyOneAsksForRealTimeScheduling) {
  WaitingThread ordinary, realTime;
  ordinary.Start(40);
  EXPECT_EQ(sched_getscheduler(ordinary.GetSystemThreadId()), SCHED_OTHER);

  // Whether real-time scheduling is allowed depends on the process's privileges.
  struct sched_param roundRobin = {sched_get_priority_min(SCHED_RR)}, ordinaryParameters = {0};
  bool allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &roundRobin) == 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinaryParameters);

  realTime.Start(kLThreadPriorityRealTime);
  EXPECT_EQ(sched_getscheduler(realTime.GetSystemThreadId()), allowed ? SCHED_RR : SCHED_OTHER);
}

TEST(LIsMainThread, TrueOnlyOnTheMainThread) {
  EXPECT_TRUE(LIsMainThread());
  bool onOther = true;
  std::thread([&] { onOther = LIsMainThread(); }).join();
  EXPECT_FALSE(onOther);
}

// ---- detached threads ----

std::atomic<int> gDetachedAlive{0};

class Detached : public LDetachedThread {
 public:
  explicit Detached(bool waitForStop) : waits(waitForStop) { ++gDetachedAlive; }
  ~Detached() override { --gDetachedAlive; }
  void ThreadFunction() override {
    if (waits) ProcessWait(kLWaitForever);
    value = 1;  // a member used until the very end: deleting too early is caught by ASan/TSan
  }
  bool waits;
  int value = 0;
};

TEST(LDetachedThread, ShortThreadsDeleteThemselvesAndTheOwnerStopsTheRest) {
  {
    LDetachedThreadsOwner owner;
    for (int i = 0; i < 40; ++i) {
      auto* thread = new Detached(i % 2 == 0);
      thread->StartDetached(owner, 40);
    }
    // Let some of the short ones end on their own while the rest wait for their stop.
    std::this_thread::sleep_for(10ms);
    owner.StopThreadsNow();
    EXPECT_EQ(gDetachedAlive, 0);

    (new Detached(true))->StartDetached(owner, 40);
  }  // the owner's destructor stops and deletes what is left
  EXPECT_EQ(gDetachedAlive, 0);
}

TEST(LDetachedThread, StopThreadsSoonEndsThemAllWithoutTheOwnerWaiting) {
  LDetachedThreadsOwner owner;
  for (int i = 0; i < 8; ++i) {
    (new Detached(true))->StartDetached(owner, 40);
  }
  owner.StopThreadsSoon();
  for (int i = 0; i < 500 && gDetachedAlive > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(gDetachedAlive, 0);
}

}  // namespace
