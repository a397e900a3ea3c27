#pragma once
// Memory for the frames one encoder sends. A large frame is written into a memory file that the
// helper reads while it decodes the message (a shared data value, docs/protocol.md): the file is
// used again for a later frame once the helper has answered the one it carried, so its pages are
// allocated once instead of once a frame. A small frame, or one where memory files cannot be made,
// travels in the message. The pool holds one file more than the frames that may wait for an
// answer: while those are out, the caller still has one to fill.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/xpc/LXpcObject.h"
#include "platform/xpc/LXpcSharedMemory.h"

class LFramePool {
 public:
  explicit LFramePool(size_t frameSize) : frameSize(frameSize) {}

  // Memory for the next frame, the same until it is sent; null when there is none.
  uint8_t* HandOut();
  bool HasHandedOut() const { return handedOutPending; }
  // The data value of the frame handed out (a reference the caller releases), after which the
  // memory is no longer the caller's; null when nothing was handed out.
  xpc_object_t SendHandedOut();
  // The data value of a copy of the caller's pixels (frameSize bytes); null when there is no memory.
  xpc_object_t SendCopy(const void* pixels);
  // The helper answered the oldest frame sent that it had not answered: it has read that frame's
  // memory, which may be written again.
  void Answered();
  // The helper answered a message sent after every frame: it has read them all.
  void AllAnswered();

 private:
  std::shared_ptr<LXpcSharedBuffer> TakeFree();
  xpc_object_t Sent(std::shared_ptr<LXpcSharedBuffer> buffer);
  // A frame went out, in the given file or (null) in the message: answers come in the order sent,
  // so every frame holds its place, or the answer to a frame in the message would free the file of
  // a later one that the helper has not read yet.
  void Track(std::shared_ptr<LXpcSharedBuffer> buffer);

  const size_t frameSize;
  std::mutex lock;  // the connection's thread frees what the caller's thread sent
  std::vector<std::shared_ptr<LXpcSharedBuffer>> idle;
  std::deque<std::shared_ptr<LXpcSharedBuffer>> unanswered;  // in the order sent; null: in the message
  std::shared_ptr<LXpcSharedBuffer> handedOut;
  std::unique_ptr<uint8_t[]> ordinary;  // handed out where no memory file is used
  bool handedOutPending = false;
};
