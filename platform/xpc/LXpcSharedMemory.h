#pragma once
// Large data values whose memory file is used again and again (docs/protocol.md, "Shared data"):
// the sender keeps one memory file, writes a value into it, and sends a descriptor with the range
// the value occupies; the receiver reads those bytes with pread into memory of its own while it
// decodes the frame, and closes the descriptor. Unlike a sealed value (LXpcSealedMemory.h), whose
// pages can never be written again, the file's pages are allocated once and serve every value
// after it: the sender may write the next value into them as soon as the receiver has answered
// the message that carried the last one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xpc/LXpcObject.h"

// A memory file, allocated and mapped for reading and writing once, whose bytes the caller writes
// in place and sends, in ranges, as often as it likes.
class LXpcSharedBuffer {
 public:
  // Null when no memory file of that size can be made (or the length is 0).
  static std::shared_ptr<LXpcSharedBuffer> Create(size_t length);
  ~LXpcSharedBuffer();
  LXpcSharedBuffer(const LXpcSharedBuffer&) = delete;
  LXpcSharedBuffer& operator=(const LXpcSharedBuffer&) = delete;

  uint8_t* Bytes() const { return bytes; }
  size_t Length() const { return length; }
  int Descriptor() const { return fd; }

 private:
  LXpcSharedBuffer(int file, uint8_t* mapping, size_t size) : fd(file), bytes(mapping), length(size) {}

  int fd;
  uint8_t* bytes;
  size_t length;
};

// A data value that names `length` bytes at `offset` of buffer, holding a reference to it; it
// travels as the buffer's descriptor and the range (its bytes in the frame when the frame has no
// room for another descriptor). Null when the range does not lie inside the buffer. The bytes are
// read when the frame is decoded, not when the value is made: the caller must not change them
// until the receiver has answered the message.
xpc_object_t LXpcSharedDataCreate(std::shared_ptr<LXpcSharedBuffer> buffer, size_t offset, size_t length);

// Takes over fd, received for a shared value: on success, a data value holding a copy of the
// `length` bytes at `offset` of the file (the descriptor is closed); otherwise null with the
// reason, and the descriptor closed. Only memory files are read: a pipe, a socket, a file on disk
// or of a user-space file system could keep the reader waiting.
xpc_object_t LXpcReadSharedData(int fd, uint64_t offset, uint64_t length, std::string& error);
