#include "mux/LOutputStreamFileNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/LThreadRunOnMainThread.h"

LOutputStreamFileNotify::LOutputStreamFileNotify(int descriptor, LQueuedNotifyDataHandler* handler)
    : descriptor(descriptor), handler(handler) {
  buffer.reserve(kBufferSize);
}

LOutputStreamFileNotify::~LOutputStreamFileNotify() { Close(); }

unsigned long LOutputStreamFileNotify::Write(const unsigned char* data, unsigned long length) {
  if (descriptor < 0 && !error) error = EBADF;
  if (error) return 0;
  if (buffer.size() + length > kBufferSize && !Flush()) return 0;
  if (length >= kBufferSize) {
    if (!WriteAll(data, length)) return 0;
  } else {
    buffer.insert(buffer.end(), data, data + length);
  }
  bytesWritten += length;
  if (handler && bytesWritten - bytesAtLastNotify >= kNotifyStep) {
    bytesAtLastNotify = bytesWritten;
    handler->PostNotifyFromSender(kNotifyBytesWritten, &bytesWritten, sizeof bytesWritten);
  }
  return length;
}

bool LOutputStreamFileNotify::WriteAll(const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(descriptor, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      return false;
    }
    data += written;
    length -= size_t(written);
  }
  return true;
}

bool LOutputStreamFileNotify::Flush() {
  if (error) return false;
  if (buffer.empty()) return true;
  if (descriptor < 0) {
    error = EBADF;
    return false;
  }
  bool written = WriteAll(buffer.data(), buffer.size());
  buffer.clear();
  return written;
}

bool LOutputStreamFileNotify::Close() {
  if (descriptor < 0) return !error && buffer.empty();
  Flush();
  if (::close(descriptor) != 0 && !error) error = errno;
  descriptor = -1;
  return !error;
}
