#include "sound/LSoundFileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

size_t LSoundReadAt(int descriptor, void* data, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size && descriptor >= 0) {
    ssize_t got = ::pread(descriptor, static_cast<char*>(data) + done, size - done, off_t(offset + int64_t(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

bool LSoundWriteAll(int descriptor, const void* data, size_t size) {
  if (descriptor < 0) return false;
  for (size_t done = 0; done < size;) {
    ssize_t written = ::write(descriptor, static_cast<const char*>(data) + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += size_t(written);
  }
  return true;
}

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
