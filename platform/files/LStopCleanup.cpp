/*
 * Keeps a fixed table of files to remove when the process is stopped, and the signal handler that
 * removes them and then ends the process by the same signal. Registration claims a slot by
 * compare-and-swap and publishes its names with a release store. The handler reads only slots in
 * state 2, with acquire loads, so it never sees half-copied names and needs no lock or allocation.
 */
#include "platform/files/LStopCleanup.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kSlots = 32;
constexpr size_t kNameRoom = PATH_MAX + 32;  // a path and a temporary suffix

struct Slot {
  // 0 free, 1 being filled or emptied, 2 registered: the handler reads only registered slots, and
  // the names of a registered slot never change.
  std::atomic<int> state{0};
  char temporary[kNameRoom];
  char final[kNameRoom];
};
Slot gStopSlots[kSlots];
std::atomic<bool> bStopping{false};

void RemoveRegisteredFiles() {
  for (Slot& slot : gStopSlots) {
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    // A missing temporary means it was already renamed into place, so the final name is removed
    // instead, for example a committed output whose companions did not finish.
    if (::unlink(slot.temporary) != 0 && errno == ENOENT && slot.final[0]) ::unlink(slot.final);
  }
}

void OnStopSignal(int signal) {
  int savedErrno = errno;
  if (bStopping.exchange(true)) {
    // Another thread is already cleaning up and ending the process.
    for (;;) ::pause();
  }
  RemoveRegisteredFiles();
  // The default action is restored and the signal, blocked while its handler runs, is unblocked,
  // so raise ends the process by that signal and the parent sees it.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigaddset(&unblocked, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal);
  errno = savedErrno;
  ::_exit(128 + signal);
}

bool Copy(char* to, const char* from) {
  size_t length = std::strlen(from);
  if (length >= kNameRoom) return false;
  std::memcpy(to, from, length + 1);
  return true;
}

}  // namespace

void LInstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int LStopCleanupAdd(const char* temporary, const char* final) {
  for (int index = 0; index < kSlots; ++index) {
    Slot& slot = gStopSlots[index];
    int expected = 0;
    // A failed copy frees the slot and gives up without trying the others.
    if (!slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    if (!Copy(slot.temporary, temporary) || !Copy(slot.final, final ? final : "")) {
      slot.state.store(0, std::memory_order_release);
      return -1;
    }
    slot.state.store(2, std::memory_order_release);
    return index;
  }
  return -1;
}

void LStopCleanupDrop(int slot) {
  if (slot >= 0 && slot < kSlots) gStopSlots[slot].state.store(0, std::memory_order_release);
}
