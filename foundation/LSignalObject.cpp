/*
 * Implements the pipe events. Signal writes a byte to the write end, Reset drains the read end,
 * and every wait polls read ends through LPollReadable without consuming anything. A group keeps
 * its read descriptors sorted and without duplicates, so Contains can binary-search them, and
 * WaitKeepingReady narrows the list to the members found ready. Under ThreadSanitizer, signals and
 * successful waits are reported as release and acquire on a slot chosen by the read descriptor.
 */
#include "foundation/LSignalObject.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

namespace {
// ThreadSanitizer does not know that a wait which finds a pipe readable comes after the write
// that made it so. Signals and successful waits are told to it, keyed by the read descriptor.
char gSyncPoints[4096];
// Descriptors 4096 apart share a slot, so the sanitizer also orders their events with each other.
void AnnotateSignal(int readFd) {
  if (readFd >= 0) __tsan_release(&gSyncPoints[readFd % sizeof gSyncPoints]);
}
void AnnotateWaited(int readFd) {
  if (readFd >= 0) __tsan_acquire(&gSyncPoints[readFd % sizeof gSyncPoints]);
}
}  // namespace
#else
namespace {
void AnnotateSignal(int) {}
void AnnotateWaited(int) {}
}  // namespace
#endif

int LPollReadable(const int* fds, size_t count, unsigned int ms, bool* ready) {
  struct pollfd entries[LSignalObjectGroup::kMaxMembers + 1];
  // Past 257 entries the extra descriptors are never polled, and their ready flags are left
  // unwritten.
  count = std::min(count, sizeof entries / sizeof entries[0]);
  for (size_t i = 0; i < count; ++i) entries[i] = {fds[i], POLLIN, 0};
  // For example, ms 2500 gives 2 s and 500000000 ns; kLWaitForever passes no timeout instead.
  struct timespec timeout = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  int result = ppoll(entries, count, ms == kLWaitForever ? nullptr : &timeout, nullptr);
  // A closed descriptor is an error, as select reports it, not a ready event.
  for (size_t i = 0; result > 0 && i < count; ++i)
    if (entries[i].revents & POLLNVAL) {
      errno = EBADF;
      result = -1;
    }
  for (size_t i = 0; i < count; ++i) {
    // POLLHUP also counts, so a pipe whose write end is closed wakes waiters instead of blocking
    // them.
    bool readable = result > 0 && (entries[i].revents & (POLLIN | POLLHUP));
    if (readable) AnnotateWaited(fds[i]);
    if (ready) ready[i] = readable;
  }
  return result;
}

bool LSignalObjectRef::Select(const int* fds, size_t count, unsigned int ms) {
  int result = LPollReadable(fds, count, ms);
  if (result > 0) return true;
  // Any other error, including the EBADF set for a closed descriptor, reads as not signalled.
  return result < 0 && errno == EINTR;
}

bool LSignalObjectRef::WaitSignal(unsigned int ms) const { return Select(&readFd, 1, ms); }

bool LSignalObjectRef::WaitSignalDual(LSignalObjectRef other, unsigned int ms) const {
  int fds[2] = {readFd, other.readFd};
  return Select(fds, 2, ms);
}

bool LSignalObjectRef::WaitSignalTriple(LSignalObjectRef a, LSignalObjectRef b, unsigned int ms) const {
  int fds[3] = {readFd, a.readFd, b.readFd};
  return Select(fds, 3, ms);
}

void LSignalObjectRef::Signal() const {
  const unsigned char one = 1;
  // The release is recorded before the write, so a waiter that sees the byte is ordered after it.
  AnnotateSignal(readFd);
  // A full pipe refuses the byte; the event is signalled anyway.
  ssize_t ignored = write(writeFd, &one, 1);
  (void)ignored;
}

void LSignalObjectRef::Reset() const {
  unsigned char drain[64];
  for (;;) {
    // Repeated Signal calls may queue many bytes; reading continues until the non-blocking pipe is
    // empty.
    ssize_t got = read(readFd, drain, sizeof drain);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), closed or invalid
  }
}

LSignalObject::LSignalObject() {
  int ends[2];
  // Without O_NONBLOCK, Signal would block on a full pipe and Reset would block on an empty one.
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    readFd = ends[0];
    writeFd = ends[1];
  }
}

LSignalObject::~LSignalObject() {
  if (readFd >= 0) close(readFd);
  if (writeFd >= 0) close(writeFd);
}

void LSignalObjectGroup::AddDescriptor(int fd) {
  if (memberCount >= kMaxMembers) return;
  // memberCount grows even for a duplicate, so the 256 limit counts additions rather than distinct
  // descriptors.
  ++memberCount;
  if (fd > highestFd) highestFd = fd;
  int* end = fds + fdCount;
  int* place = std::lower_bound(fds, end, fd);
  if (place != end && *place == fd) return;  // already in the set
  // Example: fds {3,7}, adding 5: lower_bound points at 7, which moves right, giving {3,5,7}.
  std::copy_backward(place, end, end + 1);
  *place = fd;
  ++fdCount;
}

void LSignalObjectGroup::Add(LSignalObjectRef signal) { AddDescriptor(signal.readFd); }

void LSignalObjectGroup::Add(const LSignalObjectGroup& other) {
  for (int i = 0; i < other.fdCount && memberCount < kMaxMembers; ++i) AddDescriptor(other.fds[i]);
}

bool LSignalObjectGroup::Contains(LSignalObjectRef signal) const {
  return std::binary_search(fds, fds + fdCount, signal.readFd);
}

bool LSignalObjectGroup::Select(unsigned int ms) const { return LPollReadable(fds, size_t(fdCount), ms) > 0; }

int LSignalObjectGroup::WaitKeepingReady(int extraFd, unsigned int ms, bool& extraReady) {
  int all[kMaxMembers + 1];
  bool ready[kMaxMembers + 1];
  std::copy(fds, fds + fdCount, all);
  all[fdCount] = extraFd;
  int result = LPollReadable(all, size_t(fdCount) + 1, ms, ready);
  // On a time-out or an error no flag is set, so the group ends up empty.
  extraReady = ready[fdCount];
  int kept = 0;
  for (int i = 0; i < fdCount; ++i)
    if (ready[i]) fds[kept++] = fds[i];
  fdCount = kept;
  // The kept list stays ascending, so its last entry is the highest.
  highestFd = kept ? fds[kept - 1] : -1;
  return result;
}
