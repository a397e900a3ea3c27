#pragma once
// Manually reset events made of non-blocking pipes. An event is signalled while its pipe holds an
// unread byte: waiting never consumes it, so every waiter sees one signal, and only Reset drains it.
//
// Waits use poll rather than select so that descriptors above 1023 are safe. Time-outs are
// milliseconds; kLWaitForever waits without limit and 0 polls. The results of an interrupted wait
// are part of the contract: LSignalObjectRef waits count it as signalled, LSignalObjectGroup::Select
// as not signalled.

#include <cstddef>
#include <cstdint>

constexpr unsigned int kLWaitForever = 0xFFFFFFFFu;

// Waits until one of the descriptors is readable. Returns poll's result (>0 ready, 0 time-out,
// <0 error with errno set) and leaves each entry's readiness in ready[i] when ready is given.
int LPollReadable(const int* fds, size_t count, unsigned int ms, bool* ready = nullptr);

// A copyable view of one event; owns nothing.
class LSignalObjectRef {
 public:
  int readFd = -1;
  int writeFd = -1;

  bool IsSignaled() const { return WaitSignal(0); }
  bool WaitSignal(unsigned int ms) const;
  bool WaitSignalDual(LSignalObjectRef other, unsigned int ms) const;
  bool WaitSignalTriple(LSignalObjectRef a, LSignalObjectRef b, unsigned int ms) const;
  void Signal() const;
  void Reset() const;

 protected:
  // True when ready, and also when the wait was interrupted by a signal.
  static bool Select(const int* fds, size_t count, unsigned int ms);
};

// An event that owns its pipe. A creation failure leaves both descriptors -1: the event then never
// becomes signalled.
class LSignalObject : public LSignalObjectRef {
 public:
  LSignalObject();
  LSignalObject(const LSignalObject&) = delete;
  LSignalObject& operator=(const LSignalObject&) = delete;
  ~LSignalObject();

  LSignalObjectRef Ref() const { return *this; }
};

// A set of up to 256 events waited on together.
class LSignalObjectGroup {
 public:
  static constexpr int kMaxMembers = 256;

  int memberCount = 0;
  int highestFd = -1;

  void Add(LSignalObjectRef signal);
  void Add(const LSignalObjectGroup& other);
  bool Select(unsigned int ms) const;
  bool IsSignaled() const { return Select(0); }
  bool Contains(LSignalObjectRef signal) const;

  // Waits on the members and the extra descriptor (which need not be a member) and then keeps only
  // the members that were ready. Returns poll's result; extraReady tells whether extraFd was ready.
  int WaitKeepingReady(int extraFd, unsigned int ms, bool& extraReady);

 private:
  void AddDescriptor(int fd);
  int fds[kMaxMembers];  // the distinct descriptors, ascending; memberCount counts additions
  int fdCount = 0;
};
