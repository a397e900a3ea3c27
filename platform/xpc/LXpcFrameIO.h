#pragma once
// Reading and writing whole frames on a connected local socket, with the descriptors that travel
// beside them (docs/protocol.md).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/LXpcMessageBudget.h"
#include "platform/xpc/LXpcObject.h"
#include "platform/xpc/LXpcWire.h"

// A frame whose first byte has come must be whole within this time (the budget's waits included);
// otherwise its connection is closed.
constexpr std::chrono::seconds kLXpcMessageTime{10};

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

// Reads frames from a socket through a buffer, so that small frames cost one system call. A
// frame's body is stored as its bytes arrive, never ahead of them, each growth taken from budget
// when there is one. messageClock, when given, holds the time (steady clock, nanoseconds) the
// frame being read began to arrive, 0 between frames, for a watchdog to see a stalled peer.
class LXpcFrameReader {
 public:
  explicit LXpcFrameReader(int socketFd, LXpcMessageBudget::Reader* budget = nullptr,
                           std::atomic<int64_t>* messageClock = nullptr);
  ~LXpcFrameReader();

  enum class Result { Frame, End, ProtocolError };
  // The next frame's header, body (in storage of its own) and descriptors (owned by the caller).
  // A frame the budget refuses room for, or one not whole by its deadline, is a ProtocolError.
  Result Next(LXpcFrameHeader& header, std::shared_ptr<const uint8_t[]>& body, std::vector<int>& fds,
              std::string& error);

  // How much a body's storage grows at first; it doubles from there.
  static constexpr size_t kFirstStorage = 64u << 10;

 private:
  // The frame being read has begun to arrive (once per frame).
  void Begin();
  // Grows storage to capacity; false (with a reason) when the budget or memory refuses.
  bool Reserve(uint8_t*& storage, size_t capacity, std::string& error);
  // Reads at least one more byte into the buffer; false at the end or on an error.
  bool Fill();
  // Receives into [into, into + room), collecting descriptors; bytes read, or <= 0.
  long Receive(uint8_t* into, size_t room);

  int fd;
  std::unique_ptr<uint8_t[]> buffer;
  size_t start = 0, end = 0;
  std::deque<int> descriptors;  // received and not yet handed to a frame, in order
  bool tooManyDescriptors = false;
  LXpcMessageBudget::Reader* budget;
  std::atomic<int64_t>* clock;
  std::chrono::steady_clock::time_point began{};  // of the frame being read; epoch between frames
};
