#pragma once
// The client side of the helper: finds (or starts) the helper, lists the process as the running
// editor, and keeps what the helper's connections delivered until the caller dispatches it, so
// that callbacks run in the caller's thread. A descriptor (an eventfd) is readable while
// something waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "client/include/videohelper/client.h"
#include "platform/xpc/LXpcObject.h"

class LHelperSession;

class LHelperClient : public std::enable_shared_from_this<LHelperClient> {
 public:
  // One piece of output of a session: the message it came in is kept until it is delivered.
  struct Output {
    std::shared_ptr<LHelperSession> session;
    videohelper_output output{};
    xpc_object_t message = nullptr;  // retained; owns output.data
  };

  LHelperClient();
  ~LHelperClient();
  LHelperClient(const LHelperClient&) = delete;
  LHelperClient& operator=(const LHelperClient&) = delete;

  bool Valid() const { return eventFd >= 0; }
  videohelper_status Connect(unsigned flags, std::string& error);
  bool Connected() const { return connected; }
  bool StartedHelper() const { return startedHelper; }
  // Asks the helper to end and waits until it no longer serves; nothing is sent to a helper that
  // went away (a new one may serve by now).
  videohelper_status ShutdownHelper(std::string& error);

  // From the connections' threads: queues output and wakes the caller.
  void Queue(Output output);
  // Wakes a caller waiting for an answer (and the descriptor's watcher).
  void Wake();
  // Called with the lock held.
  void NoteHelperLost() { helperLost = true; }

  int Descriptor() const { return eventFd; }
  // Delivers what is queued now (not what arrives meanwhile); returns how much.
  int Dispatch();
  int Wait(int timeoutMs);
  // With the lock held: waits until something changes or the deadline passes (false then). With
  // deliver, returns at once while output waits, so that the caller dispatches it first.
  bool WaitForChange(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point deadline, bool deliver);
  // Drops what is queued for a session whose handle goes (for every session when null).
  void Forget(const LHelperSession* session);

  std::mutex lock;
  std::condition_variable changed;

 private:
  void Signal();

  int eventFd = -1;
  bool connected = false;
  bool startedHelper = false;
  bool helperLost = false;  // guarded by lock
  std::deque<Output> queued;  // guarded by lock
};
