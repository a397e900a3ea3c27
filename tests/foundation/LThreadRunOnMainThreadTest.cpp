/*
 * Checks that data posted from worker threads is copied and handled on the main thread once the
 * main queue is run. It checks that destroying a poster removes what it still has queued, and that
 * posting without Init deletes the data at once. Each test calls Init in SetUp, then drains the
 * queue and calls Destroy in TearDown. It also covers notifications that delete their own poster,
 * and a notify-interface worker whose reports reach a main-thread target.
 */
#include "foundation/LThreadRunOnMainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// One notification as received: its code, a copy of its bytes, and the size passed with it.
struct Received {
  unsigned int code;
  std::string bytes;
  unsigned long size;
};

class Handler : public LQueuedNotifyDataHandler {
 public:
  // Calling ThreadRunOnMainThreadDestroy here removes queued notifications before received is
  // destroyed.
  ~Handler() override { ThreadRunOnMainThreadDestroy(); }
  void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long size) override {
    EXPECT_TRUE(LIsMainThread());
    // Null data is recorded as "<null>", but the size is kept as posted, so the test can check it.
    received.push_back({code, data ? std::string(static_cast<const char*>(data), size) : "<null>", size});
  }
  std::vector<Received> received;
};

void RunMainQueueUntilEmpty() {
  // RunOnce(0) does not block; the loop ends once it returns false, when no item was run.
  while (LMainQueue::Main().RunOnce(0)) {
  }
}

class Posting : public ::testing::Test {
 protected:
  void SetUp() override { LThreadRunOnMainThread::Init(); }
  void TearDown() override {
    RunMainQueueUntilEmpty();
    LThreadRunOnMainThread::Destroy();
  }
};

TEST_F(Posting, DataPostedFromAWorkerArrivesCopiedOnTheMainThread) {
  Handler handler;
  std::thread worker([&] {
    char text[] = "abc";
    handler.PostNotifyFromSender(7, text, 3);
    text[0] = 'X';  // the poster's buffer may change at once: a copy travels
    handler.PostNotifyFromSender(8, nullptr, 42);
  });
  worker.join();
  // Each of the two queued items holds one reference, which is released after it runs.
  EXPECT_EQ(handler.GetRefCount(), 2);
  RunMainQueueUntilEmpty();
  ASSERT_EQ(handler.received.size(), 2u);
  EXPECT_EQ(handler.received[0].code, 7u);
  EXPECT_EQ(handler.received[0].bytes, "abc");
  EXPECT_EQ(handler.received[1].bytes, "<null>");
  EXPECT_EQ(handler.received[1].size, 42u);
  EXPECT_EQ(handler.GetRefCount(), 0);
}

std::atomic<int> gDataAlive{0};

// gDataAlive counts live instances, so the tests can see when queued data is deleted.
class CountedData : public LThreadRunOnMainThreadData {
 public:
  explicit CountedData(int* target) : counter(target) { ++gDataAlive; }
  ~CountedData() override { --gDataAlive; }
  void MainThreadFunction() override { ++*counter; }
  int* counter;
};

TEST_F(Posting, DestroyRemovesWhatIsStillQueuedAndLaterPostsAreDropped) {
  int ran = 0;
  {
    LThreadRunOnMainThread poster;
    for (int i = 0; i < 3; ++i) poster.RunOnMainThread(new CountedData(&ran));
    EXPECT_EQ(gDataAlive, 3);
    // Destroy deletes the three queued items without running them, so ran stays 0.
    poster.ThreadRunOnMainThreadDestroy();
    EXPECT_EQ(gDataAlive, 0);
    EXPECT_EQ(poster.GetRefCount(), 0);
    poster.RunOnMainThread(new CountedData(&ran));  // after destruction: deleted at once
    EXPECT_EQ(gDataAlive, 0);
  }
  RunMainQueueUntilEmpty();
  EXPECT_EQ(ran, 0);
}

TEST(PostingWithoutInit, DataIsDeletedInsteadOfQueued) {
  int ran = 0;
  LThreadRunOnMainThread poster;
  // Without Init, RunOnMainThread deletes the data immediately and takes no reference.
  poster.RunOnMainThread(new CountedData(&ran));
  EXPECT_EQ(gDataAlive, 0);
  EXPECT_EQ(poster.GetRefCount(), 0);
}

class Notified : public LThreadQueuedNotify {
 public:
  ~Notified() override { ThreadRunOnMainThreadDestroy(); }
  void EvQueuedNotify() override { ++count; }
  int count = 0;
};

TEST_F(Posting, QueuedNotifyCallsTheVirtualNotification) {
  Notified notified;
  std::thread([&] { notified.PostQueuedNotify(); }).join();
  RunMainQueueUntilEmpty();
  EXPECT_EQ(notified.count, 1);
}

// The usual "the worker finished, delete it": the notification deletes its own poster, with more
// notifications of it still queued. Nothing may touch the poster afterwards (AddressSanitizer).
class SelfDeleting : public LThreadQueuedNotify {
 public:
  explicit SelfDeleting(int* counter) : notified(counter) {}
  ~SelfDeleting() override { ThreadRunOnMainThreadDestroy(); }
  // The poster's destructor calls ThreadRunOnMainThreadDestroy, which removes the second queued
  // notification, so it never runs.
  void EvQueuedNotify() override {
    ++*notified;
    delete this;
  }
  int* notified;
};

TEST_F(Posting, ANotificationMayDeleteItsPoster) {
  int notified = 0;
  auto* poster = new SelfDeleting(&notified);
  std::thread([&] {
    poster->PostQueuedNotify();
    poster->PostQueuedNotify();  // removed when the first deletes the poster
  }).join();
  RunMainQueueUntilEmpty();
  EXPECT_EQ(notified, 1);
}

class Recorder : public LProcessInterfaceVoid {
 public:
  void SetError(const char* text) override { calls.push_back(std::string("error:") + text); }
  void SetStatus(const char* text, int level) override { calls.push_back("status" + std::to_string(level) + ":" + text); }
  // Progress is rounded to whole percent: 0.42 × 100 + 0.5 = 42.5, truncated to 42.
  void SetProgress(double fraction) override { calls.push_back("progress:" + std::to_string(int(fraction * 100 + 0.5))); }
  void SetProgressIndeterminateOn() override { calls.push_back("on"); }
  void SetProgressIndeterminateOff() override { calls.push_back("off"); }
  std::vector<std::string> calls;
};

class Worker : public LThreadNotifyInterface {
 public:
  using LThreadNotifyInterface::LThreadNotifyInterface;
  // Runs on the worker thread. The expected result shows that status levels 0 and 1 reach the
  // target and level 2 does not.
  void ThreadFunction() override {
    SetStatus("main line", 0);
    SetStatus("second line", 1);
    SetStatus("ignored", 2);
    SetProgressIndeterminateOn();
    SetProgressIndeterminateOff();
    SetProgress(0.42);
    SetErrorF("disk %s", "full");
  }
};

TEST_F(Posting, ANotifyInterfaceThreadReportsToAMainThreadTarget) {
  Recorder target;
  {
    Worker worker(&target);
    worker.Start(40);
    // Draining while the worker still exists delivers its reports. The next test destroys the
    // worker first, so none arrive.
    ASSERT_TRUE(worker.finishedSignal.WaitSignal(5000));
    RunMainQueueUntilEmpty();
  }
  EXPECT_EQ(target.calls, (std::vector<std::string>{"status0:main line", "status1:second line", "on", "off",
                                                    "progress:42", "error:disk full"}));
}

TEST_F(Posting, DestroyingANotifyInterfaceDropsItsQueuedReports) {
  Recorder target;
  {
    Worker worker(&target);
    worker.Start(40);
    ASSERT_TRUE(worker.finishedSignal.WaitSignal(5000));
  }
  RunMainQueueUntilEmpty();
  EXPECT_TRUE(target.calls.empty());
}

}  // namespace
