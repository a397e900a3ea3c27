#include "platform/xpc/LXpcMessageBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

auto Soon() { return std::chrono::steady_clock::now() + 5s; }

// Unfinished messages share 100 bytes: a growth that does not fit closes the largest message in
// progress, which is the growing one itself when no other is larger.
TEST(LXpcMessageBudget, TheLargestMessageInProgressGivesWay) {
  LXpcMessageBudget budget(100, 1000);
  std::atomic<int> closedA{0}, closedB{0};
  LXpcMessageBudget::Reader a(budget, [&] { ++closedA; });
  auto b = std::make_unique<LXpcMessageBudget::Reader>(budget, [&] { ++closedB; });
  EXPECT_TRUE(a.Grow(30, Soon()));
  EXPECT_TRUE(b->Grow(60, Soon()));
  EXPECT_FALSE(a.Grow(70, Soon())) << "a holds less than b but would be the largest then";
  EXPECT_EQ(closedA + closedB, 0) << "the one that gives way learns it from Grow";
  EXPECT_EQ(budget.Unfinished(), 90u);

  // a grows to 45 while b holds 60 and is larger: b is closed, and a waits until b's reader
  // ends and gives its storage back.
  std::atomic<bool> grown{false};
  std::thread growing([&] { grown = a.Grow(45, Soon()); });
  for (int i = 0; i < 500 && closedB == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(closedB, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(grown) << "no room until b has gone";
  EXPECT_FALSE(b->Grow(70, Soon())) << "a closed reader grows no more";
  b.reset();
  growing.join();
  EXPECT_TRUE(grown);
  EXPECT_EQ(budget.Unfinished(), 45u);
  EXPECT_EQ(closedA, 0);
}

TEST(LXpcMessageBudget, AGrowthWaitsNoLongerThanItsDeadline) {
  LXpcMessageBudget budget(100, 1000);
  LXpcMessageBudget::Reader a(budget, [] {});
  LXpcMessageBudget::Reader b(budget, [] {});  // closed, but it never ends
  ASSERT_TRUE(b.Grow(90, Soon()));
  ASSERT_TRUE(a.Grow(5, Soon()));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.Grow(20, started + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

// Whole messages move to the waiting part; a reader waits to begin another message while the
// waiting ones fill it, and a stop ends the wait.
TEST(LXpcMessageBudget, WaitingMessagesHoldBackNewOnes) {
  LXpcMessageBudget budget(1000, 100);
  LXpcMessageBudget::Reader a(budget, [] {});
  ASSERT_TRUE(a.Grow(120, Soon()));
  EXPECT_EQ(a.Complete(), 120u);
  EXPECT_EQ(budget.Unfinished(), 0u);
  EXPECT_EQ(budget.Waiting(), 120u);
  std::atomic<bool> waited{false};
  std::thread next([&] {
    budget.WaitForWaitingRoom([] { return false; });
    waited = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited);
  budget.ReleaseWaiting(120);
  next.join();
  EXPECT_TRUE(waited);

  ASSERT_TRUE(a.Grow(150, Soon()));
  a.Complete();
  std::atomic<bool> stop{false};
  std::thread stopped([&] { budget.WaitForWaitingRoom([&] { return stop.load(); }); });
  stop = true;
  budget.WakeAll();
  stopped.join();
  budget.ReleaseWaiting(150);
}

}  // namespace
