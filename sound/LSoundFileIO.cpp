#include "sound/LSoundFileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int64_t LSoundFileSize(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) return -1;
  return int64_t(status.st_size);
}

int LSoundOpenSinkFile(const char* path, bool truncate) {
  // A named pipe is opened for writing only, waiting for its reader: opened for reading too, it
  // would take what is written when nobody reads, and lose it at the close.
  struct stat status {};
  if (::stat(path, &status) == 0 && S_ISFIFO(status.st_mode)) return ::open(path, O_WRONLY | O_CLOEXEC);
  int descriptor = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0), 0666);
  if (descriptor < 0) return descriptor;
  ::flock(descriptor, LOCK_SH | LOCK_NB);  // advisory; writing goes on without it
  // Opened without waiting (a pipe with no reader yet), written with waiting: a pipe or a device
  // that is full for a moment is no error.
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}
