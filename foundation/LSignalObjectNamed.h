#pragma once
// An event another process can signal by name: a local stream socket in the user data folder.
// The waiting side listens on it; Signal connects and writes one byte.

#include <sys/un.h>

#include <string>

class LSignalObjectNamed {
 public:
  explicit LSignalObjectNamed(const char* name);
  LSignalObjectNamed(const LSignalObjectNamed&) = delete;
  LSignalObjectNamed& operator=(const LSignalObjectNamed&) = delete;
  ~LSignalObjectNamed();

  // Listens (from the first call on) and waits up to ms for a signalling process to connect;
  // true when one did.
  bool WaitSignal(unsigned int ms);
  // Connects to the waiting side and writes one byte; does nothing when nobody listens.
  void Signal();
  // Drains what the last accepted connection sent.
  void Reset();

  bool HasAddress() const { return hasAddress; }

 private:
  struct sockaddr_un socketAddress = {};
  bool hasAddress = false;
  int listenFd = -1;
  int connectionFd = -1;
};
