#pragma once
// Reading and writing whole frames on a connected local socket, with the descriptors that travel
// beside them (docs/protocol.md).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/LXpcObject.h"
#include "platform/xpc/LXpcWire.h"

// A frame ready to be written: its bytes, with large data values spliced in from the message,
// which the frame keeps alive, and the descriptors that go with its first byte.
class LXpcOutgoingFrame {
 public:
  LXpcOutgoingFrame() = default;
  LXpcOutgoingFrame(LXpcOutgoingFrame&& other) noexcept;
  LXpcOutgoingFrame& operator=(LXpcOutgoingFrame&& other) noexcept;
  ~LXpcOutgoingFrame();

  // Encodes message as a frame of the given kind and id; false (with a reason) when it cannot travel.
  bool Make(xpc_object_t message, uint16_t kind, uint64_t id, std::string& error);
  void SetId(uint64_t id);
  size_t Length() const;

  enum class Result { Done, WouldBlock, Failed };
  // Writes what is left of the frame. With dontWait, returns WouldBlock instead of waiting for
  // room (what was written so far is remembered).
  Result Send(int fd, bool dontWait);

 private:
  void Drop();

  std::vector<uint8_t> bytes;
  std::vector<LXpcSplice> splices;
  xpc_object_t keep = nullptr;
  std::vector<int> fds;  // owned
  size_t sent = 0;
};

// Reads frames from a socket through a buffer, so that small frames cost one system call.
class LXpcFrameReader {
 public:
  explicit LXpcFrameReader(int socketFd);
  ~LXpcFrameReader();

  enum class Result { Frame, End, ProtocolError };
  // The next frame's header, body (in storage of its own) and descriptors (owned by the caller).
  Result Next(LXpcFrameHeader& header, std::shared_ptr<const uint8_t[]>& body, std::vector<int>& fds,
              std::string& error);

 private:
  // Reads at least one more byte into the buffer; false at the end or on an error.
  bool Fill();
  // Receives into [into, into + room), collecting descriptors; bytes read, or <= 0.
  long Receive(uint8_t* into, size_t room);

  int fd;
  std::unique_ptr<uint8_t[]> buffer;
  size_t start = 0, end = 0;
  std::deque<int> descriptors;  // received and not yet handed to a frame, in order
  bool tooManyDescriptors = false;
};
