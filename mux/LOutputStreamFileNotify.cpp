/*
 * Buffers writes to a file descriptor in a heap buffer of kBufferSize, counts every byte taken and
 * posts progress to the handler. Write and WriteInPlace append to the buffer and flush it first
 * when new bytes would not fit; writes of at least a buffer's size go straight through after a
 * flush. WriteAt flushes and then overwrites bytes already counted. The first errno is kept, after
 * which every write, Flush and Close report failure.
 */
#include "mux/LOutputStreamFileNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/LThreadRunOnMainThread.h"
#include "platform/files/LAtomicFile.h"

LOutputStreamFileNotify::LOutputStreamFileNotify(int descriptor, LQueuedNotifyDataHandler* handler)
    : descriptor(descriptor), handler(handler), buffer(new unsigned char[kBufferSize]) {}

LOutputStreamFileNotify::~LOutputStreamFileNotify() { Close(); }

unsigned long LOutputStreamFileNotify::Write(const unsigned char* data, unsigned long length) {
  // Flushing first keeps the large write in order behind what is buffered.
  if (length >= kBufferSize) {
    if (!Flush() || !WriteAll(data, length)) return 0;
    Count(length);
  } else if (unsigned char* room = WriteInPlace(length)) {
    std::memcpy(room, data, length);
  } else {
    return 0;
  }
  return length;
}

unsigned char* LOutputStreamFileNotify::WriteInPlace(unsigned long length) {
  if (descriptor < 0 && !error) error = EBADF;
  if (error || length > kBufferSize) return nullptr;
  // The room returned is always contiguous inside the buffer.
  if (buffered + length > kBufferSize && !Flush()) return nullptr;
  unsigned char* room = buffer.get() + buffered;
  buffered += length;
  Count(length);
  return room;
}

void LOutputStreamFileNotify::Count(unsigned long length) {
  bytesWritten += length;
  if (handler && bytesWritten - bytesAtLastNotify >= kNotifyStep) {
    bytesAtLastNotify = bytesWritten;
    handler->PostNotifyFromSender(kNotifyBytesWritten, &bytesWritten, sizeof bytesWritten);
  }
}

bool LOutputStreamFileNotify::WriteAll(const unsigned char* data, size_t length, int64_t position) {
  if (LWriteFully(descriptor, data, length, position)) return true;
  error = errno;
  return false;
}

bool LOutputStreamFileNotify::WriteAt(uint64_t position, const unsigned char* data, unsigned long length) {
  if (!Flush()) return false;
  if (position + length > bytesWritten) {
    error = EINVAL;
    return false;
  }
  return WriteAll(data, length, int64_t(position));
}

bool LOutputStreamFileNotify::Flush() {
  if (error) return false;
  if (buffered == 0) return true;
  bool written = WriteAll(buffer.get(), buffered);
  // buffered resets even on failure, and the error stays set.
  buffered = 0;
  return written;
}

bool LOutputStreamFileNotify::Close() {
  if (descriptor < 0) return !error && buffered == 0;
  Flush();
  if (::close(descriptor) != 0 && !error) error = errno;
  descriptor = -1;
  return !error;
}
