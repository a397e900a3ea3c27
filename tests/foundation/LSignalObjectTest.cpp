/*
 * Exercises manual-reset events built on a read and a write descriptor: plain, dual and triple
 * waits, groups of up to 256 events that can be selected together, and waits on descriptors
 * numbered past 1023. It also checks how each kind of wait treats a signal that interrupts it.
 * Finally it checks the process interfaces: the void one never asks to stop, and the nested and
 * sub-process ones forward reports to a parent.
 */
#include "foundation/LSignalObject.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/LProcessInterface.h"
#include "foundation/LThread.h"

namespace {

// A wait leaves the event set, so later checks still see it. Two Signal calls leave one state that
// a single Reset clears.
TEST(LSignalObject, ManualResetAndWaitsDoNotConsume) {
  LSignalObject event;
  ASSERT_GE(event.readFd, 0);
  EXPECT_FALSE(event.WaitSignal(0));
  event.Signal();
  event.Signal();
  EXPECT_TRUE(event.WaitSignal(kLWaitForever));  // returns at once
  EXPECT_TRUE(event.IsSignaled());                 // still signalled
  event.Reset();                                   // one reset clears both signals
  EXPECT_FALSE(event.IsSignaled());
  event.Reset();  // resetting an empty event is harmless
  EXPECT_FALSE(event.IsSignaled());
}

// The signaller sleeps 30 ms first, so the unlimited wait really blocks. The flag, set before
// Signal, shows that the wait returned only after the signal.
TEST(LSignalObject, AnUnlimitedWaitBlocksUntilAnotherThreadSignals) {
  LSignalObject event;
  std::atomic<bool> signalled{false};
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    signalled = true;
    event.Signal();
  });
  EXPECT_TRUE(event.WaitSignal(kLWaitForever));
  EXPECT_TRUE(signalled);
  signaller.join();
}

// WaitSignalDual watches only a and b, so signalling c wakes the triple wait but not the dual one.
TEST(LSignalObject, DualAndTripleWaitsSeeAnyOfTheirEvents) {
  LSignalObject a, b, c;
  EXPECT_FALSE(a.WaitSignalDual(b, 0));
  EXPECT_FALSE(a.WaitSignalTriple(b, c, 0));
  c.Signal();
  EXPECT_FALSE(a.WaitSignalDual(b, 0));
  EXPECT_TRUE(a.WaitSignalTriple(b, c, 0));
  b.Signal();
  EXPECT_TRUE(a.WaitSignalDual(b, 0));
}

// dup2 puts copies of the descriptors at 2000 and 2001. The soft limit must first be raised to
// 2100 so that those numbers are valid. The test is skipped when the hard limit does not allow
// this, and the old limit is put back at the end.
TEST(LSignalObject, DescriptorsAbove1023AreWaitedOnSafely) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = {2100, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  LSignalObject event;
  LSignalObjectRef high;
  high.readFd = dup2(event.readFd, 2000);
  high.writeFd = dup2(event.writeFd, 2001);
  ASSERT_EQ(high.readFd, 2000);
  EXPECT_FALSE(high.WaitSignal(0));
  high.Signal();
  EXPECT_TRUE(high.WaitSignal(0));
  LSignalObjectGroup group;
  group.Add(high);
  EXPECT_TRUE(group.Select(0));
  // highestFd follows the largest read descriptor among the members, here the duplicated 2000.
  EXPECT_EQ(group.highestFd, 2000);
  close(2000);
  close(2001);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Adds beyond 256 are ignored, so events 256 to 299 are not members. Signalling one of them leaves
// the group unsignalled.
TEST(LSignalObjectGroup, HoldsAtMost256MembersAndAddingAnEmptyGroupAddsNothing) {
  std::vector<std::unique_ptr<LSignalObject>> events;
  for (int i = 0; i < 300; ++i) events.push_back(std::make_unique<LSignalObject>());
  LSignalObjectGroup group;
  EXPECT_EQ(group.highestFd, -1);
  for (auto& event : events) group.Add(*event);
  EXPECT_EQ(group.memberCount, 256);
  events[299]->Signal();  // not a member
  EXPECT_FALSE(group.IsSignaled());
  events[10]->Signal();
  EXPECT_TRUE(group.IsSignaled());
  EXPECT_TRUE(group.Contains(*events[255]));
  EXPECT_FALSE(group.Contains(*events[256]));

  LSignalObjectGroup empty, copy;
  // Adding an empty group adds no members. Adding a full group to a group that already holds one
  // event still stops at 256.
  copy.Add(empty);
  EXPECT_EQ(copy.memberCount, 0);
  copy.Add(*events[0]);
  copy.Add(group);  // stops when full
  EXPECT_EQ(copy.memberCount, 256);
}

// Sends SIGUSR1 to a thread every few milliseconds until told to stop, so that a wait in it is
// interrupted whenever it starts.
class Interrupter {
 public:
  // Sends SIGUSR1 every 5 ms while done is false. A wait started in the target is therefore
  // interrupted within about 5 ms.
  explicit Interrupter(pthread_t target) : thread([this, target] {
      while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  // done is set before the join, so the loop ends after at most one more send and sleep.
  ~Interrupter() {
    done = true;
    thread.join();
  }

 private:
  std::atomic<bool> done{false};
  std::thread thread;
};

// The handler does nothing. Because the action is zeroed, sa_flags holds no SA_RESTART, so
// interrupted blocking calls return with EINTR instead of restarting.
void IgnoreSignal(int) {}

// An interrupted wait counts as signalled for event waits, as not signalled for group selects, and
// as timed out for a thread's waits.
TEST(LSignalObject, InterruptedWaitsFollowTheirOwnRules) {
  struct sigaction action = {};
  action.sa_handler = &IgnoreSignal;
  struct sigaction previous;
  sigaction(SIGUSR1, &action, &previous);

  struct Case {
    const char* what;
    std::function<int()> wait;
    int expected;
  };
  LSignalObject event;
  LSignalObjectGroup group;
  group.Add(event);
  struct Idle : LThread {
    void ThreadFunction() override {}
  } thread;
  // Every wait is given 3000 ms and nothing signals the event, so a result that arrives early can
  // only come from the interruption.
  const Case cases[] = {
      {"event wait", [&] { return int(event.WaitSignal(3000)); }, 1},
      {"group select", [&] { return int(group.Select(3000)); }, 0},
      {"thread wait on an event", [&] { return thread.ProcessWaitSignal(event, 3000); }, kLWaitTimedOut},
      {"thread wait on a group", [&] { LSignalObjectGroup g; g.Add(event); return thread.ProcessWaitSignalObjectGroup(g, 3000); }, kLWaitTimedOut},
      {"thread stop test", [&] { return int(thread.ProcessWait(3000)); }, 1},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    int result;
    {
      // The interrupter is scoped so that it stops and is joined before the result is checked.
      Interrupter interrupter(pthread_self());
      result = c.wait();
    }
    EXPECT_EQ(result, c.expected) << c.what;
    // Finishing in under 2500 ms shows that the wait ended because of the signal, not because its
    // 3000 ms timeout ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << c.what << " was not interrupted";
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// ProcessWait(20) returns false only after the full 20 ms, because this interface never reports a
// stop.
TEST(LProcessInterfaceVoid, WaitsOnEventsAndGroupsWithoutStopping) {
  LProcessInterfaceVoid none;
  LSignalObject event;
  LSignalObjectGroup group;
  group.Add(event);
  EXPECT_FALSE(none.IsToStop());
  EXPECT_EQ(none.ProcessWaitSignal(event, 0), kLWaitTimedOut);
  EXPECT_EQ(none.ProcessWaitSignalObjectGroup(group, 0), kLWaitTimedOut);
  event.Signal();
  EXPECT_EQ(none.ProcessWaitSignal(event, 0), kLWaitSignalled);
  EXPECT_EQ(none.ProcessWaitSignalObjectGroup(group, 0), kLWaitSignalled);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(none.ProcessWait(20));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
}

// Records each report as a string, so the whole sequence and its order can be compared at once.
class RecordingInterface : public LProcessInterfaceVoid {
 public:
  void SetError(const char* text) override { calls.push_back(std::string("error:") + text); }
  void SetStatus(const char* text, int level) override {
    calls.push_back("status" + std::to_string(level) + ":" + text);
  }
  void SetProgress(double fraction) override { calls.push_back("progress:" + std::to_string(fraction)); }
  void SetProgressIndeterminateOn() override { calls.push_back("on"); }
  void SetProgressIndeterminateOff() override { calls.push_back("off"); }
  std::vector<std::string> calls;
};

// The nested interface forwards errors but drops level-0 status. The sub-process shifts status
// level 0 to 1 and maps its progress into its slice: 0.5 + 0.5 × 0.25 = 0.625. Indeterminate
// progress is not forwarded.
TEST(LProcessInterface, NestedAndSubProcessRelayToTheirParent) {
  RecordingInterface parent;
  LProcessInterfaceNested nested(&parent);
  nested.SetErrorF("failed %d of %s", 3, "files");
  nested.SetStatus("not relayed", 0);
  LProcessInterfaceSubProcess step(&parent, 0.5, 0.25);
  step.SetStatusF(0, "step %d", 2);
  step.SetProgress(0.5);
  step.SetProgressIndeterminateOn();
  step.SetError("bad");
  EXPECT_EQ(parent.calls,
            (std::vector<std::string>{"error:failed 3 of files", "status1:step 2", "progress:0.625000", "error:bad"}));
  std::string longText(10000, 'x');
  parent.calls.clear();
  nested.SetErrorF("%s", longText.c_str());
  // Formatted text is cut to 8191 characters before it is forwarded, so the 10000-character
  // message arrives shortened.
  EXPECT_EQ(parent.calls[0].size(), std::string("error:").size() + 8191);
}

}  // namespace
