#pragma once
// Pictures in memory: a format plus an owned storage object, and frames (a picture with its
// presentation time). Plane and row addressing follow the format: contiguous planes Y, U, V;
// bottom-up pictures store their top row last (the luma plane only).

#include <cstddef>
#include <cstdint>

#include "foundation/LImageFormat.h"
#include "foundation/LPtr.h"

class LImageBufferStore {
 public:
  virtual ~LImageBufferStore() = default;
  // Whether this store can serve a request described by (storeID, value) as it is.
  virtual bool IsCompatibleStore(int storeID, long value) const = 0;
  virtual int GetStoreID() const = 0;
  // The pixel data, and how many bytes of it may be used.
  virtual uint8_t* Data() const = 0;
  virtual size_t Size() const = 0;
};

// Heap storage aligned to a cache line (64 bytes), reused for any request between half its size and its size.
class LImageBufferStoreHeap : public LImageBufferStore {
 public:
  static constexpr int kStoreID = 1;
  explicit LImageBufferStoreHeap(size_t bytes);
  ~LImageBufferStoreHeap() override;
  bool IsCompatibleStore(int storeID, long value) const override;
  int GetStoreID() const override { return kStoreID; }
  uint8_t* Data() const override { return data; }
  size_t Size() const override { return data ? size : 0; }

 private:
  uint8_t* data = nullptr;
  void* allocation = nullptr;
  size_t size;
};

// Memory someone else owns, lent to a picture for as long as the lender keeps it (never reused
// for another request).
class LImageBufferStoreBorrowed : public LImageBufferStore {
 public:
  LImageBufferStoreBorrowed(uint8_t* bytes, size_t size) : bytes(bytes), size(size) {}
  bool IsCompatibleStore(int, long) const override { return false; }
  int GetStoreID() const override { return 0; }
  uint8_t* Data() const override { return bytes; }
  size_t Size() const override { return size; }

 private:
  uint8_t* bytes;
  size_t size;
};

class LImageBuffer : public LImageFormat {
 public:
  LImageBuffer() = default;
  explicit LImageBuffer(const LImageFormat& imageFormat) : LImageFormat(imageFormat) {}
  LImageBuffer(const LImageBuffer&) = delete;
  LImageBuffer& operator=(const LImageBuffer&) = delete;

  const LImageFormat& Format() const { return *this; }
  void SetFormat(const LImageFormat& imageFormat) { static_cast<LImageFormat&>(*this) = imageFormat; }

  // Gives the buffer storage for its format: keeps a compatible store, else allocates one; a size
  // of 4 GiB or more, or a failed allocation, leaves the buffer without storage (the latter also
  // empties the format). True when the buffer has storage afterwards.
  bool AllocateStorage();
  void ReleaseStorage() { store.Assign(nullptr); }
  uint8_t* Data() const { return store ? store->Data() : nullptr; }
  // True when the buffer has storage that holds every byte its format describes, and the format's
  // rows fit their pitches: what every converter checks before touching pixels.
  bool IsUsable() const;

  // Plane addresses (null without storage): 0 = Y (or the only plane), 1 = U, 2 = V.
  uint8_t* Plane(int index) const;
  // The address of visual row `row` (0 = top) of the luma (or only) plane, honouring bottomUp,
  // and the step from one visual row to the next.
  uint8_t* TopRow() const;
  ptrdiff_t RowStep() const { return bottomUp ? -ptrdiff_t(stride) : ptrdiff_t(stride); }

  LPtr<LImageBufferStore> store;
};

class LVideoFrame : public LImageBuffer {
 public:
  // Becomes a deep copy of src with default pitches.
  void CopyFrom(const LVideoFrame& src);

  int32_t position = 0;  // presentation time in milliseconds
  int32_t extra = 0;     // carried unchanged by copies
};

// Copies the pixels of src into dst when both have the same format and size and stores of their
// own; rows are turned over between top-down and bottom-up pictures.
void LImageBufferCopy(LImageBuffer& dst, const LImageBuffer& src);
