#include "mux/LOutputStreamFileNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/LThreadRunOnMainThread.h"

LOutputStreamFileNotify::LOutputStreamFileNotify(int descriptor, LQueuedNotifyDataHandler* handler)
    : descriptor(descriptor), handler(handler), buffer(new unsigned char[kBufferSize]) {}

LOutputStreamFileNotify::~LOutputStreamFileNotify() { Close(); }

unsigned long LOutputStreamFileNotify::Write(const unsigned char* data, unsigned long length) {
  if (length >= kBufferSize) {
    if (descriptor < 0 && !error) error = EBADF;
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

// Writes everything, retrying short writes: at the end of the file, or at a position.
bool LOutputStreamFileNotify::WriteAll(const unsigned char* data, size_t length, int64_t position) {
  while (length > 0) {
    ssize_t written = position < 0 ? ::write(descriptor, data, length) : ::pwrite(descriptor, data, length, position);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      return false;
    }
    data += written;
    length -= size_t(written);
    if (position >= 0) position += written;
  }
  return true;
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
  if (descriptor < 0) {
    error = EBADF;
    return false;
  }
  bool written = WriteAll(buffer.get(), buffered);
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
