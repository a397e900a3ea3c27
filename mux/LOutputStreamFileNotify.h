#pragma once
// The byte sink of the multiplexers: a file descriptor written through a 1 MiB buffer (one write
// call per transport packet costs about ten times the processor time, and fewer, larger writes
// cost the kernel less still), the 64-bit count of bytes taken, and a progress notification
// (code 500 with the 8-byte total) to an optional handler each time the total has grown by
// another MiB. A write error is sticky: from then on
// nothing more is taken and every call reports it.

#include <cstddef>
#include <cstdint>
#include <memory>

class LQueuedNotifyDataHandler;

class LOutputStreamFileNotify {
 public:
  static constexpr unsigned int kNotifyBytesWritten = 500;
  static constexpr uint64_t kNotifyStep = 0x100000;
  static constexpr size_t kBufferSize = 1024 * 1024;

  // The stream owns the descriptor (-1: none, and every write fails) and closes it.
  explicit LOutputStreamFileNotify(int descriptor = -1, LQueuedNotifyDataHandler* handler = nullptr);
  ~LOutputStreamFileNotify();
  LOutputStreamFileNotify(const LOutputStreamFileNotify&) = delete;
  LOutputStreamFileNotify& operator=(const LOutputStreamFileNotify&) = delete;

  // Takes the bytes; returns their count, or 0 once the stream has failed.
  unsigned long Write(const unsigned char* data, unsigned long length);
  // Room for length bytes (at most kBufferSize) that the caller fills at once and that count as
  // written; null once the stream has failed. Saves a copy for writers that assemble packets.
  unsigned char* WriteInPlace(unsigned long length);
  // Overwrites bytes already taken, at a position from the start of the file (headers and sizes
  // known only at the end); false, and the stream failed, when the write fails or the position
  // lies beyond what was taken.
  bool WriteAt(uint64_t position, const unsigned char* data, unsigned long length);
  // Writes out what is buffered, retrying short writes; false once the stream has failed.
  bool Flush();
  // Flushes and closes the descriptor; false when anything taken did not reach the file.
  bool Close();

  bool HasError() const { return error != 0; }
  int Error() const { return error; }  // errno of the first failure, 0 when none
  uint64_t BytesWritten() const { return bytesWritten; }
  bool IsOpen() const { return descriptor >= 0; }

 private:
  // Writes everything through (at a position, or at the end); a failure sets the sticky error.
  bool WriteAll(const unsigned char* data, size_t length, int64_t position = -1);
  void Count(unsigned long length);

  int descriptor;
  LQueuedNotifyDataHandler* handler;
  uint64_t bytesWritten = 0;
  uint64_t bytesAtLastNotify = 0;
  std::unique_ptr<unsigned char[]> buffer;
  size_t buffered = 0;
  int error = 0;
};
