#pragma once
// Large data values that cross the channel without being copied through the socket: the bytes
// lie in a memory file (memfd) that the sender fills and then seals against writing, shrinking
// and growing; its descriptor travels with the frame (docs/protocol.md, "Sealed data"). The
// receiver maps the file read-only and refuses it unless it is a memory file, carries all three
// seals and has exactly the length the frame states: a sender cannot change a value after
// sending it, nor make the receiver read past the end of a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xpc/LXpcObject.h"

// Values from this size on are worth a memory file of their own (a picture of 1080p is 3 MiB);
// smaller ones travel in the frame.
constexpr size_t kLXpcSealedMinimum = 256u << 10;

// Memory for one data value that the caller fills and then seals into a value. Where memory
// files cannot be made (or for a value below kLXpcSealedMinimum), the memory is ordinary and the
// value travels in the frame: the caller sees no difference.
//
// The file's pages are allocated in one call when the buffer is made (a full memory is an error
// here rather than a fault while filling). Write copies bytes in with pwrite, which needs no
// mapping of the sender's; Bytes maps the file for a caller that builds the value in place (reads
// a picture straight into it, say), so that its bytes are written once.
class LXpcSealedBuffer {
 public:
  explicit LXpcSealedBuffer(size_t length);
  ~LXpcSealedBuffer();
  LXpcSealedBuffer(const LXpcSealedBuffer&) = delete;
  LXpcSealedBuffer& operator=(const LXpcSealedBuffer&) = delete;

  // Whether there is memory for the value (false when none could be had, and after Seal).
  bool IsValid() const { return fd >= 0 || ordinary; }
  // Where the value's bytes are written in place; null when there is no memory (or it cannot be
  // mapped), and after Seal.
  uint8_t* Bytes();
  // Copies count bytes to offset; false when there is no memory or they do not fit.
  bool Write(size_t offset, const void* from, size_t count);
  size_t Length() const { return length; }
  // Whether the value will travel as a memory file.
  bool IsMemoryFile() const { return fd >= 0; }
  // The value (a reference the caller releases) holding what was written; null when there was no
  // memory or the file could not be sealed. The buffer is empty afterwards.
  xpc_object_t Seal();

 private:
  void Unmap();
  void Drop();

  size_t length;
  uint8_t* mapped = nullptr;  // the memory file's writable mapping, once Bytes asked for it
  int fd = -1;
  std::unique_ptr<uint8_t[]> ordinary;  // when there is no memory file
};

// A data value whose bytes are a copy of `bytes` in a sealed memory file (or ordinary memory, as
// above); null when there is no memory.
xpc_object_t LXpcSealedDataCreate(const void* bytes, size_t length);

// Takes over fd, received for a sealed value of `length` bytes: on success, a data value whose
// bytes are the file mapped read-only (the descriptor is closed); otherwise null with the reason,
// and the descriptor closed.
xpc_object_t LXpcMapSealedData(int fd, uint64_t length, std::string& error);
