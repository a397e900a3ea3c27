#pragma once
// The memory that received messages may hold in a service process, all its connections together
// (docs/protocol.md, "Limits"). Two parts:
// - unfinished messages, still arriving: a message's storage grows with its bytes, never ahead of
//   them. When a growth does not fit, the connection holding the largest unfinished message (it
//   holds more than its share: the part divided by the connections reading a message) is closed
//   to make room; when that is the growing connection itself, its growth fails.
// - waiting messages, whole but not yet handled: a connection does not begin reading a new message
//   while they fill their part, so its peer's writes wait instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

class LXpcMessageBudget {
 public:
  static constexpr size_t kUnfinishedLimit = size_t(512) << 20;
  static constexpr size_t kWaitingLimit = size_t(256) << 20;

  LXpcMessageBudget(size_t unfinishedLimit, size_t waitingLimit)
      : unfinishedLimit(unfinishedLimit), waitingLimit(waitingLimit) {}
  LXpcMessageBudget(const LXpcMessageBudget&) = delete;
  LXpcMessageBudget& operator=(const LXpcMessageBudget&) = delete;

  // The one of the service process.
  static LXpcMessageBudget& Service();

  // One connection's reading side. interrupt ends the connection's reading when it is closed to
  // make room (it is called with the budget locked: it may only shut a socket down).
  class Reader {
   public:
    Reader(LXpcMessageBudget& budget, std::function<void()> interrupt);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();  // gives back the message being read

    // Grows the storage of the message being read to bytes, waiting for room until deadline.
    // False when the connection is to be closed: it holds the largest share when room runs out,
    // it was closed to make room for another, or the deadline passed.
    bool Grow(size_t bytes, std::chrono::steady_clock::time_point deadline);
    // The message is whole: its storage becomes a waiting message's; returns its size, which
    // ReleaseWaiting gives back once the message has been handled.
    size_t Complete();
    size_t Held() const;

   private:
    friend class LXpcMessageBudget;
    LXpcMessageBudget& budget;
    std::function<void()> interrupt;
    size_t held = 0;  // under the budget's lock
    bool evicted = false;
  };

  // Memory a whole message holds besides its storage (its values from memory files): it counts as
  // waiting until ReleaseWaiting gives it back with the rest.
  void AddWaiting(size_t bytes);
  void ReleaseWaiting(size_t bytes);
  // Waits while waiting messages fill their part; stop (read with the budget locked) ends the wait.
  void WaitForWaitingRoom(const std::function<bool()>& stop);
  // Wakes every wait, so that each looks at its stop condition again.
  void WakeAll();

  size_t Unfinished();
  size_t Waiting();

 private:
  void Give(Reader& reader);

  const size_t unfinishedLimit;
  const size_t waitingLimit;
  std::mutex lock;
  std::condition_variable changed;
  std::set<Reader*> readers;
  size_t unfinished = 0;
  size_t waiting = 0;
};
