#pragma once
// Whole-file writes that replace a file atomically, and advisory locks that serialise the
// read-modify-write cycles of several processes on one file.

#include <cstddef>
#include <cstdint>
#include <string>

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
