#pragma once
// Pixels another object owns, kept alive by a shared reference to it (a received message's
// mapped picture, say). A picture over them can be handed on to another thread and kept as long
// as the encoder needs it without copying the pixels: the owner goes with the last store that
// shares it. The pixels are only read.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/LImageBuffer.h"

class LImageBufferStoreShared : public LImageBufferStore {
 public:
  static constexpr int kStoreID = 2;
  LImageBufferStoreShared(const void* bytes, size_t size, std::shared_ptr<const void> owner)
      : bytes(static_cast<uint8_t*>(const_cast<void*>(bytes))), size(size), owner(std::move(owner)) {}
  // Another store over the same pixels, sharing their owner.
  LImageBufferStoreShared* Share() const { return new LImageBufferStoreShared(bytes, size, owner); }
  bool IsCompatibleStore(int, long) const override { return false; }  // never reused for other pixels
  int GetStoreID() const override { return kStoreID; }
  uint8_t* Data() const override { return bytes; }
  size_t Size() const override { return size; }

 private:
  uint8_t* bytes;
  size_t size;
  std::shared_ptr<const void> owner;
};
