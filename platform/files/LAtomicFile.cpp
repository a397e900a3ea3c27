/*
 * Replaces whole files by filling a uniquely named temporary file in the same folder, flushing it,
 * renaming it over the target and flushing the folder, so the name shows either the old or the new
 * contents. LRewriteFileContents also follows symbolic links and gives the new file the replaced
 * file's mode and owner before the rename. Helpers read and write in full despite short transfers
 * and interruptions. Two lock classes serialise processes: one locks a ".lock" file beside the
 * path, the other the file itself, locking again when a rename has replaced the file in the
 * meantime.
 */
#include "platform/files/LAtomicFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/files/LStopCleanup.h"

namespace {

// Creates a fresh file beside path; open applies the umask to mode (umask itself cannot be read
// without changing it for every thread).
int CreateTemporaryBeside(const std::string& path, unsigned int mode, std::string& name) {
  // Shared by all threads, so two writers in one process never build the same name; the pid keeps
  // processes apart.
  static std::atomic<unsigned> counter{0};
  // A name too long for the suffix gets a short temporary name in the same folder.
  size_t slash = path.rfind('/');
  size_t nameLength = path.size() - (slash == std::string::npos ? 0 : slash + 1);
  // Leaves 24 bytes of the name for ".tmp", the pid, "-" and the counter; with a 250-byte file
  // name and a NAME_MAX of 255 the base becomes "<folder>/.vh".
  std::string base = nameLength + 24 <= NAME_MAX ? path : path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".vh";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = base + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // O_EXCL makes an existing name fail with EEXIST, which is tried again with the next counter
    // value, up to 100 times; any other error is returned at once.
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolderOf(const std::string& path) {
  int descriptor = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  // Flushing the folder makes the rename itself durable; errors here are ignored.
  fsync(descriptor);
  close(descriptor);
}

}  // namespace

bool LWriteFully(int descriptor, const void* data, size_t size, int64_t position) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = position < 0 ? write(descriptor, bytes, size) : pwrite(descriptor, bytes, size, off_t(position));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns zero would otherwise repeat forever, so it fails with EIO.
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    size -= size_t(written);
    if (position >= 0) position += written;
  }
  return true;
}

size_t LReadFullyAt(int descriptor, void* data, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size && descriptor >= 0) {
    ssize_t got = pread(descriptor, static_cast<char*>(data) + done, size - done, off_t(offset + int64_t(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

namespace {

// Fills the temporary file, flushes it and renames it over path; the temporary file is gone on
// failure (errno kept from the step that failed). `status`, when given, receives the new file's
// status as written.
bool FillAndRename(int descriptor, const std::string& name, const std::string& path, const void* data, size_t size,
                   struct stat* status = nullptr) {
  // The slot is dropped on every path out, once the temporary name has been renamed or unlinked.
  int stopSlot = LStopCleanupAdd(name.c_str(), "");  // a stop removes the new file, never the old
  bool written = LWriteFully(descriptor, data, size) && fsync(descriptor) == 0 && (!status || fstat(descriptor, status) == 0);
  int saved = errno;
  written = close(descriptor) == 0 && written;
  if (!written || rename(name.c_str(), path.c_str()) != 0) {
    // When writing succeeded the errno reported is the rename's; otherwise it is the one saved
    // from the step that failed.
    if (written) saved = errno;
    unlink(name.c_str());
    LStopCleanupDrop(stopSlot);
    errno = saved;
    return false;
  }
  LStopCleanupDrop(stopSlot);
  SyncFolderOf(path);
  return true;
}

}  // namespace

bool LReplaceFileContents(const std::string& path, const void* data, size_t size, unsigned int mode) {
  std::string name;
  int descriptor = CreateTemporaryBeside(path, mode, name);
  if (descriptor < 0) return false;
  return FillAndRename(descriptor, name, path, data, size);
}

std::string LResolveLinks(const std::string& path) {
  std::string resolved = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status {};
    if (lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return resolved;
    // A link may report size 0, hence the 4096-byte fallback buffer.
    std::string target(size_t(status.st_size > 0 ? status.st_size : 4096), '\0');
    ssize_t length = readlink(resolved.c_str(), target.data(), target.size());
    if (length < 0) return resolved;
    target.resize(size_t(length));
    // A relative target is taken from the link's own folder: "a/l" pointing to "b" becomes "a/b".
    resolved = target[0] == '/' ? target : FolderOf(resolved) + "/" + target;
  }
  return resolved;
}

bool LRewriteFileContents(const std::string& path, const void* data, size_t size, unsigned int newFileMode,
                          struct stat* written) {
  std::string target = LResolveLinks(path);
  struct stat status {};
  bool exists = stat(target.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  // AT_EACCESS checks with the effective user and group rather than the real ones.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
  // An existing file's copy is private until it has the file's owner and mode.
  std::string name;
  int descriptor = CreateTemporaryBeside(target, exists ? 0600 : newFileMode, name);
  if (descriptor < 0) return false;
  if (exists) {
    if (!LKeepModeAndOwner(descriptor, status)) {
      int saved = errno;
      close(descriptor);
      unlink(name.c_str());
      errno = saved;
      return false;
    }
  }
  return FillAndRename(descriptor, name, target, data, size, written);
}

bool LKeepModeAndOwner(int descriptor, const struct stat& replaced) {
  // The owner first: a change of owner clears the set-user-ID bits that the mode then restores.
  if (fchown(descriptor, replaced.st_uid, replaced.st_gid) != 0) (void)!fchown(descriptor, uid_t(-1), replaced.st_gid);
  return fchmod(descriptor, replaced.st_mode & 07777) == 0;
}

bool LReadFileContents(const std::string& path, std::string& out) {
  out.clear();
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char chunk[16384];
  for (;;) {
    ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(descriptor);
      // True only at a clean end of file; after a read error out keeps the part read so far.
      return got == 0;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
}

int flocktimed(int descriptor, int operation, unsigned int timeoutMs) {
  // With timeoutMs 1000 the waits are 32, 64, 128, 256 and 512 ms; once step reaches 1024 the next
  // failed try gives -1, after 992 ms of waiting. With 0 only one try is made.
  unsigned int step = timeoutMs / 32 + 1;
  for (;;) {
    if (::flock(descriptor, operation | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK || step >= timeoutMs) return -1;
    timespec wait{time_t(step / 1000), long(step % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    step *= 2;
  }
}

LFileLock::LFileLock(const std::string& path) {
  descriptor = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  // Blocks until granted, trying again only after a signal interrupted the wait; the lock file
  // stays on disk afterwards.
  while (flock(descriptor, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    close(descriptor);
    descriptor = -1;
    return;
  }
}

LFileLock::LFileLock(const std::string& path, int operation, unsigned int timeoutMs) {
  descriptor = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor >= 0 && flocktimed(descriptor, operation, timeoutMs) != 0) {
    close(descriptor);
    descriptor = -1;
  }
}

LFileLock::~LFileLock() {
  if (descriptor >= 0) close(descriptor);  // closing releases the lock
}

LReplacedFileLock::LReplacedFileLock(const std::string& path, int operation, unsigned int timeoutMs) {
  std::string target = LResolveLinks(path);
  for (int attempt = 0; attempt < 64; ++attempt) {
    descriptor = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    bool onFolder = false;
    // Only an exclusive request falls back to the folder; a shared one on a missing file ends with
    // openError ENOENT.
    if (descriptor < 0 && errno == ENOENT && (operation & LOCK_EX)) {
      descriptor = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      onFolder = true;
    }
    if (descriptor < 0) {
      openError = errno;
      return;
    }
    locked = flocktimed(descriptor, operation, timeoutMs) == 0;
    // Still the file the name stands for (or, for a folder lock, still no file)?
    struct stat held {}, named {};
    bool present = stat(target.c_str(), &named) == 0;
    // Done when the name still names the locked inode, or, for a folder lock, the file is still
    // absent; a lock not had in time also returns here, with locked false.
    if (!locked || (onFolder ? !present : present && fstat(descriptor, &held) == 0 &&
                                              held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      return;
    // The file was replaced or created meanwhile, so the lock is let go and taken again, at most
    // 64 times; after that Locked() is false and OpenError() is 0.
    close(descriptor);
    descriptor = -1;
    locked = false;
  }
}

LReplacedFileLock::~LReplacedFileLock() {
  if (descriptor >= 0) close(descriptor);
}
