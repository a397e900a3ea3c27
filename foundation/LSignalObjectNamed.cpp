/*
 * Implements a named event between processes as a local stream socket whose path is the user data
 * folder plus the name. The waiting side binds and listens on its first WaitSignal, and each later
 * wait polls for a connection and keeps the newest accepted one. Signal opens a fresh connection
 * and writes one byte. Reset hands the accepted descriptor to an LSignalObjectRef and calls its
 * Reset. Only the side that bound the socket removes its file on destruction.
 */
#include "foundation/LSignalObjectNamed.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/LSignalObject.h"
#include "platform/folders/LFolders.h"

LSignalObjectNamed::LSignalObjectNamed(const char* name) {
  socketAddress.sun_family = AF_UNIX;
  std::string folder = LGetUserDataFolder();
  std::string path = folder + "/" + (name ? name : "");
  // A path that does not fit is refused rather than cut, which would name another socket.
  if (folder.empty() || path.size() >= sizeof socketAddress.sun_path) return;
  std::memcpy(socketAddress.sun_path, path.c_str(), path.size() + 1);
  hasAddress = true;
}

LSignalObjectNamed::~LSignalObjectNamed() {
  if (connectionFd >= 0) close(connectionFd);
  if (listenFd >= 0) {
    close(listenFd);
    // Only the listening side unlinks, so a signalling object never removes the waiter's socket.
    unlink(socketAddress.sun_path);
  }
}

bool LSignalObjectNamed::WaitSignal(unsigned int ms) {
  if (!hasAddress) return false;
  if (listenFd < 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    unlink(socketAddress.sun_path);  // a socket file left by a process that ended
    if (bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 || listen(fd, 5) != 0) {
      close(fd);
      return false;
    }
    listenFd = fd;
  }
  // A zero or negative poll result is treated as a timeout or failure, and no connection is
  // accepted.
  if (LPollReadable(&listenFd, 1, ms) <= 0) return false;
  int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (accepted < 0) return false;
  // A newer signaller replaces the previous connection, so Reset only sees bytes from the most
  // recent one.
  if (connectionFd >= 0) close(connectionFd);
  connectionFd = accepted;
  return true;
}

void LSignalObjectNamed::Signal() {
  if (!hasAddress) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) == 0) {
    const unsigned char one = 1;
    // MSG_NOSIGNAL keeps a listener that has gone away from raising SIGPIPE here. The result is
    // ignored because WaitSignal reports success on accept, before any byte is read.
    ssize_t ignored = send(fd, &one, 1, MSG_NOSIGNAL);
    (void)ignored;
  }
  close(fd);
}

void LSignalObjectNamed::Reset() {
  if (connectionFd < 0) return;
  LSignalObjectRef view;
  view.readFd = connectionFd;
  view.Reset();
}
