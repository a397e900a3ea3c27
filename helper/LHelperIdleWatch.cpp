/*
 * Runs a thread that polls the callbacks given to Start about once a second and calls end after
 * IdleTime of unbroken idleness. Stop sets the shared stopping flag under the mutex and wakes that
 * thread.
 */
#include "helper/LHelperIdleWatch.h"

#include <cstdlib>

std::chrono::seconds LHelperIdleWatch::IdleTime() {
  if (const char* text = std::getenv("VIDEOHELPER_IDLE_SECONDS")) {
    char* end = nullptr;
    long seconds = std::strtol(text, &end, 10);
    // Only a whole positive number counts: "45" gives 45 s, while "45s" or "-5" fall back to 30.
    if (end != text && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(30);
}

void LHelperIdleWatch::Start(std::function<bool()> isIdle, std::function<bool()> isEditorRunning,
                             std::function<void()> end) {
  // Joins any earlier watch, then clears the flag so the new thread does not stop at once.
  Stop();
  stopping = false;
  std::chrono::seconds limit = IdleTime();
  watcher = std::thread([this, limit, isIdle = std::move(isIdle), isEditorRunning = std::move(isEditorRunning),
                         end = std::move(end)] {
    using Clock = std::chrono::steady_clock;
    Clock::time_point idleSince = Clock::now();
    std::unique_lock guard(lock);
    while (!wake.wait_for(guard, std::chrono::seconds(1), [this] { return stopping; })) {
      // The callbacks run unlocked, so Stop is never kept waiting for them.
      guard.unlock();
      // The editor is asked only once the helper is otherwise idle: it reads the file system.
      bool idle = isIdle() && !isEditorRunning();
      guard.lock();
      if (!idle) {
        // Any busy poll restarts the idle period.
        idleSince = Clock::now();
      } else if (Clock::now() - idleSince >= limit) {
        guard.unlock();
        end();
        return;
      }
    }
  });
}

void LHelperIdleWatch::Stop() {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  wake.notify_all();
  // Skips the join on the watch thread itself, e.g. from within end, where join cannot succeed.
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
}
