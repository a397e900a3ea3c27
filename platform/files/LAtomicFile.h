#pragma once
// Whole-file writes that replace a file atomically, and advisory locks that serialise the
// read-modify-write cycles of several processes on one file.

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

// Writes data to a temporary file beside path, flushes it to the disk and renames it over path:
// readers see the old file or the new one, never a part. The new file gets mode & ~umask.
// False (and the old file untouched) when any step fails.
bool LReplaceFileContents(const std::string& path, const void* data, size_t size, unsigned int mode);

// Writes all bytes at the file's position (position < 0) or at a position, going on after short
// writes and interruptions; false (errno kept) when a write failed or wrote nothing.
bool LWriteFully(int descriptor, const void* data, size_t size, int64_t position = -1);
// Reads up to size bytes at offset, going on after short reads; the count read (fewer only at the
// end of the file or on an error).
size_t LReadFullyAt(int descriptor, void* data, size_t size, int64_t offset);

// The file a path names once its symbolic links are followed (at most 40 of them): the path itself
// when it is no link; a link whose target is missing names that target.
std::string LResolveLinks(const std::string& path);

// Replaces the file as LReplaceFileContents does, keeping what the file is: through a symbolic link
// the link stays and its target is replaced (the temporary file made in the target's folder); an
// existing file keeps its mode bits and, where allowed, its owner and group; a new file gets
// newFileMode & ~umask. A file this process may not write is refused (errno EACCES), and so is
// anything but a regular file (EISDIR or EINVAL); both are left as they were. False with errno set
// when any step fails. `written`, when given, receives the status of the file written, taken before
// the rename: once renamed, the name may already stand for another process's newer version.
bool LRewriteFileContents(const std::string& path, const void* data, size_t size, unsigned int newFileMode,
                          struct stat* written = nullptr);

// Gives a new file (by its descriptor) the owner, group and mode bits of the file it replaces:
// the owner only where this process may give it, the mode always. False (errno set) when the mode
// could not be set.
bool LKeepModeAndOwner(int descriptor, const struct stat& replaced);

// Reads a whole file; false when it cannot be opened or read.
bool LReadFileContents(const std::string& path, std::string& out);

// A non-blocking flock (LOCK_SH or LOCK_EX) tried again after waits that double, starting at
// timeoutMs / 32 + 1 ms, while the wait is below timeoutMs. 0 when locked; -1 otherwise (the
// caller may go on without the lock).
int flocktimed(int descriptor, int operation, unsigned int timeoutMs);

// A flock on "<path>.lock", held for the object's lifetime. The plain form is exclusive and waits
// until the other holders let go; the timed form takes LOCK_SH or LOCK_EX within timeoutMs
// (flocktimed) and otherwise goes on without it. A lock file that cannot be made, or a lock not
// had in time, leaves the object unlocked (Locked() false).
class LFileLock {
 public:
  explicit LFileLock(const std::string& path);
  LFileLock(const std::string& path, int operation, unsigned int timeoutMs);
  ~LFileLock();
  LFileLock(const LFileLock&) = delete;
  LFileLock& operator=(const LFileLock&) = delete;
  bool Locked() const { return descriptor >= 0; }

 private:
  int descriptor = -1;
};

// An advisory lock on the file itself (links followed) instead of on a lock file beside it. Files
// replaced by renaming get a new inode, so a lock taken on a file that its name no longer names by
// the time the lock is had is let go and taken again on the new one. A file that does not exist is
// not locked for reading (there is nothing to read, and nothing is made); for writing its folder is
// locked, so that two processes creating it take turns. Waits as flocktimed does; Locked() false
// when the lock was not had in time or the file cannot be opened (OpenError() then says why).
class LReplacedFileLock {
 public:
  LReplacedFileLock(const std::string& path, int operation, unsigned int timeoutMs);
  ~LReplacedFileLock();
  LReplacedFileLock(const LReplacedFileLock&) = delete;
  LReplacedFileLock& operator=(const LReplacedFileLock&) = delete;
  bool Locked() const { return locked; }
  int OpenError() const { return openError; }

 private:
  int descriptor = -1;
  bool locked = false;
  int openError = 0;
};
