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
  int descriptor = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0), 0666);
  if (descriptor >= 0) ::flock(descriptor, LOCK_SH | LOCK_NB);  // advisory; writing goes on without it
  return descriptor;
}
