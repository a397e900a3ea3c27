/*
 * Keeps two process-wide totals under one mutex: bytes of messages still arriving (unfinished) and
 * of whole messages not yet handled (waiting). Each connection's Reader raises its held share with
 * Grow, moves it to waiting with Complete, and the handler returns it with ReleaseWaiting; a
 * Reader's destructor returns whatever it still holds. When room runs short, Grow evicts the
 * largest other reader through its interrupt callback. Every change notifies the condition
 * variable, so blocked Grow and WaitForWaitingRoom calls look again.
 */
#include "platform/xpc/LXpcMessageBudget.h"

LXpcMessageBudget& LXpcMessageBudget::Service() {
  // Never destroyed: connection threads may still use it while the process exits.
  static auto* budget = new LXpcMessageBudget(kUnfinishedLimit, kWaitingLimit);
  return *budget;
}

LXpcMessageBudget::Reader::Reader(LXpcMessageBudget& owner, std::function<void()> interruptReading)
    : budget(owner), interrupt(std::move(interruptReading)) {
  std::lock_guard guard(budget.lock);
  budget.readers.insert(this);
}

LXpcMessageBudget::Reader::~Reader() {
  {
    std::lock_guard guard(budget.lock);
    // Returning the held bytes and leaving the set happen under one lock, so no Grow counts a
    // reader that is half gone.
    budget.Give(*this);
    budget.readers.erase(this);
  }
  budget.changed.notify_all();
}

// With a 512 MiB limit and 500 MiB unfinished, a reader holding 10 MiB that asks for 30 needs 20
// more; if an evicted reader still holds 8 MiB, 520 - 8 fits, so it waits for that 8 to come back,
// and otherwise it evicts the largest reader holding over 30 MiB.
bool LXpcMessageBudget::Reader::Grow(size_t bytes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(budget.lock);
  for (;;) {
    if (evicted) return false;
    if (bytes <= held) return true;
    size_t more = bytes - held;
    if (budget.unfinished + more <= budget.unfinishedLimit) {
      budget.unfinished += more;
      held = bytes;
      return true;
    }
    // No room. What readers already closed still hold comes back as they end; beyond that, the
    // largest message in progress goes, this one included.
    size_t freeing = 0;
    Reader* largest = nullptr;
    for (Reader* other : budget.readers) {
      if (other == this) continue;
      if (other->evicted)
        freeing += other->held;
      else if (!largest || other->held > largest->held)
        largest = other;
    }
    if (budget.unfinished - freeing + more > budget.unfinishedLimit) {
      // This reader would be the largest itself, so its own growth fails.
      if (!largest || largest->held <= bytes) return false;
      // The evicted reader's held bytes stay counted until its destructor gives them back, which
      // is why freeing sums them.
      largest->evicted = true;
      largest->interrupt();
      budget.changed.notify_all();  // the largest may itself be waiting here
      continue;
    }
    // After a timeout, one last look: if room has appeared, the loop takes it.
    if (budget.changed.wait_until(guard, deadline) == std::cv_status::timeout &&
        budget.unfinished + more > budget.unfinishedLimit)
      return false;
  }
}

size_t LXpcMessageBudget::Reader::Complete() {
  size_t bytes;
  {
    std::lock_guard guard(budget.lock);
    bytes = held;
    budget.unfinished -= held;
    budget.waiting += held;
    held = 0;
  }
  budget.changed.notify_all();
  return bytes;
}

size_t LXpcMessageBudget::Reader::Held() const {
  std::lock_guard guard(budget.lock);
  return held;
}

// The caller holds the lock.
void LXpcMessageBudget::Give(Reader& reader) {
  unfinished -= reader.held;
  reader.held = 0;
}

void LXpcMessageBudget::AddWaiting(size_t bytes) {
  std::lock_guard guard(lock);
  waiting += bytes;
}

void LXpcMessageBudget::ReleaseWaiting(size_t bytes) {
  if (!bytes) return;
  {
    std::lock_guard guard(lock);
    waiting -= bytes;
  }
  changed.notify_all();
}

void LXpcMessageBudget::WaitForWaitingRoom(const std::function<bool()>& stop) {
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return waiting < waitingLimit || stop(); });
}

void LXpcMessageBudget::WakeAll() {
  { std::lock_guard guard(lock); }
  changed.notify_all();
}

size_t LXpcMessageBudget::Unfinished() {
  std::lock_guard guard(lock);
  return unfinished;
}

size_t LXpcMessageBudget::Waiting() {
  std::lock_guard guard(lock);
  return waiting;
}
