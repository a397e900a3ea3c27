/*
 * Recycles the memory files that carry large frames to the helper and tracks which ones it may
 * still be reading. HandOut with SendHandedOut, or SendCopy, takes an idle file through TakeFree
 * or creates one, and otherwise puts the bytes in the message itself; each sent frame is then
 * queued by Track, as its file or as null. Answered and AllAnswered, run from the connection's
 * thread, return the files of answered frames to idle under the same lock.
 */
#include "client/LFramePool.h"

#include <cstring>
#include <new>

#include "platform/xpc/LXpcSealedMemory.h"

std::shared_ptr<LXpcSharedBuffer> LFramePool::TakeFree() {
  {
    std::lock_guard hold(lock);
    if (!idle.empty()) {
      std::shared_ptr<LXpcSharedBuffer> buffer = std::move(idle.back());
      idle.pop_back();
      return buffer;
    }
  }
  // Below this size a frame costs less in the message than a descriptor does.
  if (frameSize < kLXpcSealedMinimum) return nullptr;
  return LXpcSharedBuffer::Create(frameSize);
}

xpc_object_t LFramePool::Sent(std::shared_ptr<LXpcSharedBuffer> buffer) {
  xpc_object_t value = LXpcSharedDataCreate(buffer, 0, frameSize);
  Track(std::move(buffer));
  return value;
}

void LFramePool::Track(std::shared_ptr<LXpcSharedBuffer> buffer) {
  std::lock_guard hold(lock);
  unanswered.push_back(std::move(buffer));
}

uint8_t* LFramePool::HandOut() {
  // The same memory comes back until it is sent; when no file can be had, the plain buffer is
  // allocated once and kept for later frames, and a failed allocation leaves nothing pending.
  if (!handedOut && !ordinary && !(handedOut = TakeFree()))
    ordinary.reset(new (std::nothrow) uint8_t[frameSize ? frameSize : 1]);
  uint8_t* bytes = handedOut ? handedOut->Bytes() : ordinary.get();
  handedOutPending = bytes != nullptr;
  return bytes;
}

xpc_object_t LFramePool::SendHandedOut() {
  if (!handedOutPending) return nullptr;
  handedOutPending = false;
  if (handedOut) return Sent(std::move(handedOut));
  // Copied into the message: the memory stays the caller's for the next frame.
  xpc_object_t value = LXpcSealedDataCreate(ordinary.get(), frameSize);
  handedOutPending = value == nullptr;  // not sent: still the caller's to send
  if (value) Track(nullptr);
  return value;
}

xpc_object_t LFramePool::SendCopy(const void* pixels) {
  std::shared_ptr<LXpcSharedBuffer> buffer = TakeFree();
  if (!buffer) {
    xpc_object_t value = LXpcSealedDataCreate(pixels, frameSize);
    if (value) Track(nullptr);
    return value;
  }
  std::memcpy(buffer->Bytes(), pixels, frameSize);
  return Sent(std::move(buffer));
}

void LFramePool::Answered() {
  std::lock_guard hold(lock);
  if (unanswered.empty()) return;
  // Entries for frames carried in the message are only dropped.
  if (unanswered.front()) idle.push_back(std::move(unanswered.front()));
  unanswered.pop_front();
}

void LFramePool::AllAnswered() {
  std::lock_guard hold(lock);
  for (auto& buffer : unanswered)
    if (buffer) idle.push_back(std::move(buffer));
  unanswered.clear();
}
