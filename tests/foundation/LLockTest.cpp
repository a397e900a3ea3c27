#include "foundation/LLock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LSignalObjectNamed.h"

namespace {

using namespace std::chrono_literals;

// Readers check that the two halves of a pair agree; exclusive holders (plain writers and an
// upgrading reader) change them one after the other. Any overlap breaks the pair, and TSan sees
// the unsynchronised access.
TEST(LLockObjectShared, ReadersWritersAndAnUpgraderNeverOverlap) {
  LLockObjectShared lock;
  long first = 0, second = 0;
  std::atomic<bool> broken{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        lock.LockShared();
        if (first != second) broken = true;
        lock.UnlockShared();
      }
    });
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        lock.LockExclusive();
        ++first;
        std::this_thread::yield();
        ++second;
        ++writes;
        lock.UnlockExclusive();
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      lock.LockShared();
      lock.UpgradeLock();
      if (first != second) broken = true;
      ++first;
      ++second;
      ++writes;
      lock.DowngradeLock();
      if (first != second) broken = true;
      lock.UnlockShared();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(lock.sharedCount, 0);
}

TEST(LLockObject, AutoLockSerialises) {
  LLockObject lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        LAutoLock<LLockObject> hold(lock);
        ++counter;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(LSystemLockMutex, KeyFromNameAndTimedOutLock) {
  EXPECT_EQ(LSystemLockMutex::KeyFromName(""), 11223);
  EXPECT_EQ(LSystemLockMutex::KeyFromName("ab"), (11223 * 32 + 'a') * 32 + 'b');
  // Characters are signed bytes, and the key wraps at 32 bits.
  uint32_t wrapped = 11223;
  for (char c : std::string("\xE9long-name-wraps")) wrapped = wrapped * 32 + uint32_t(int32_t(static_cast<signed char>(c)));
  EXPECT_EQ(LSystemLockMutex::KeyFromName("\xE9long-name-wraps"), int32_t(wrapped));

  std::string name = "vh-test-lock-" + std::to_string(getpid());
  LSystemLockMutex holder(name.c_str());
  LSystemLockMutex other(name.c_str());  // opens the same semaphore set
  ASSERT_GE(holder.semaphoreId, 0);
  EXPECT_EQ(other.semaphoreId, holder.semaphoreId);
  EXPECT_TRUE(holder.Lock(0));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(other.Lock(25));  // tries at 0, 10 and 20 ms
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  holder.Unlock();
  EXPECT_TRUE(other.Lock(0));
  std::thread waiter([&] {
    holder.LockForever();  // blocks until released below
    holder.Unlock();
  });
  std::this_thread::sleep_for(20ms);
  other.Unlock();
  waiter.join();
  holder.RemoveSemaphore();
  EXPECT_FALSE(other.Lock(0));  // the set is gone: an error, not a wait
}

TEST(LSignalObjectNamed, AnotherSignallerWakesTheWaiter) {
  std::string base = "/tmp/vh-named-" + std::to_string(getpid());
  setenv("XDG_DATA_HOME", base.c_str(), 1);
  LSignalObjectNamed waiter("wake-me");
  ASSERT_TRUE(waiter.HasAddress());
  EXPECT_FALSE(waiter.WaitSignal(0));  // nobody signalled: a poll, not a block
  std::atomic<bool> woken{false};
  std::thread signaller([&] {
    LSignalObjectNamed sender("wake-me");
    while (!woken) {  // a signal before the waiter listens has nobody to reach
      sender.Signal();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(waiter.WaitSignal(5000));
  woken = true;
  signaller.join();
  waiter.Reset();
  LSignalObjectNamed tooLong(std::string(200, 'n').c_str());
  EXPECT_FALSE(tooLong.HasAddress());
  EXPECT_FALSE(tooLong.WaitSignal(0));
  std::filesystem::remove_all(base);
}

}  // namespace
