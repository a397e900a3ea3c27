#pragma once
// Ends a helper nobody needs: once it has had no connection and no encoder, and its editor has not
// been running, for the idle time, it asks the helper to end. An editor that was killed leaves no
// helper behind for ever.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class LHelperIdleWatch {
 public:
  LHelperIdleWatch() = default;
  LHelperIdleWatch(const LHelperIdleWatch&) = delete;
  LHelperIdleWatch& operator=(const LHelperIdleWatch&) = delete;
  ~LHelperIdleWatch() { Stop(); }

  // Looks about once a second; end is called once, from the watch's own thread.
  void Start(std::function<bool()> isIdle, std::function<bool()> isEditorRunning, std::function<void()> end);
  // Ends the watch and waits for its thread (not from within end).
  void Stop();

  // VIDEOHELPER_IDLE_SECONDS when it is a positive number, else 30 seconds.
  static std::chrono::seconds IdleTime();

 private:
  std::thread watcher;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
};
