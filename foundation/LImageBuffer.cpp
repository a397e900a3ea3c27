/*
 * Allocates picture storage and copies pictures between buffers. A heap store hands out
 * 64-byte-aligned bytes, and a buffer reuses its store when the size fits. Plane and TopRow find
 * each plane and the top row inside that store. The copy checks IsUsable on both buffers before
 * touching any bytes, and CopyFrom takes the source's format, allocates, then copies.
 */
#include "foundation/LImageBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

LImageBufferStoreHeap::LImageBufferStoreHeap(size_t bytes) : size(bytes) {
  // Pictures start on a cache line: a vector store that straddles two lines costs about two.
  constexpr size_t kAlign = 64;
  // A zero size, or one whose padding would wrap, returns before allocating, so AllocateStorage
  // sees no data and fails.
  if (bytes == 0 || bytes > SIZE_MAX - kAlign) return;
  allocation = std::malloc(bytes + kAlign);
  if (!allocation) return;
  // Rounds up to the next multiple of 64; for example, an allocation at 4112 gives data at 4160,
  // and the extra 64 bytes cover the skip.
  data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(allocation) + kAlign - 1) & ~uintptr_t(kAlign - 1));
}

LImageBufferStoreHeap::~LImageBufferStoreHeap() { std::free(allocation); }

bool LImageBufferStoreHeap::IsCompatibleStore(int storeID, long value) const {
  // A store is reused for any size between half its own and all of it, so a 1000-byte store serves
  // 500 to 1000 bytes.
  return storeID == kStoreID && value >= 0 && size / 2 <= size_t(value) && size_t(value) <= size;
}

bool LImageBuffer::AllocateStorage() {
  if (CalculateBufferSize64() >= 0xFFFFFFFFull) {
    ReleaseStorage();
    return false;
  }
  unsigned long needed = CalculateBufferSize();
  if (store && store->IsCompatibleStore(LImageBufferStoreHeap::kStoreID, long(needed))) return true;
  auto* heap = new LImageBufferStoreHeap(needed);
  store.Assign(heap);
  if (!heap->Data()) {
    Reset();
    ReleaseStorage();
    return false;
  }
  return true;
}

bool LImageBuffer::IsUsable() const { return store && IsConsistent() && store->Size() >= CalculateBufferSize64(); }

uint8_t* LImageBuffer::Plane(int index) const {
  uint8_t* data = Data();
  if (!data || index == 0) return data;
  uint64_t lumaBytes = uint64_t(uint32_t(height)) * stride;
  if (index == 1) return data + lumaBytes;
  // The V plane follows the U plane, whose row count is half the height rounded up: a height of 5
  // gives 3 rows of strideU.
  return data + lumaBytes + uint64_t(strideU) * ((uint64_t(uint32_t(height)) + 1) / 2);
}

uint8_t* LImageBuffer::TopRow() const {
  uint8_t* data = Data();
  if (!data || !bottomUp || height <= 0) return data;
  // A bottom-up picture stores its top row last, (height − 1) × stride bytes in.
  return data + uint64_t(uint32_t(height) - 1) * stride;
}

namespace {

void CopyRows(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep, uint64_t rowBytes, uint64_t rows) {
  for (uint64_t row = 0; row < rows; ++row, dst += dstStep, src += srcStep) std::memcpy(dst, src, rowBytes);
}

}  // namespace

void LImageBufferCopy(LImageBuffer& dst, const LImageBuffer& src) {
  if (dst.store.Get() == src.store.Get() || dst.format != src.format || dst.width != src.width ||
      dst.height != src.height)
    return;
  // Nothing is read or written beyond either store, whatever the formats claim.
  if (!dst.IsUsable() || !src.IsUsable()) return;
  // A single memcpy works only when both layouts match; otherwise rows go through each buffer's
  // own top row and step, which handles flips and differing strides.
  if (dst.bottomUp == src.bottomUp && dst.stride == src.stride && dst.strideU == src.strideU &&
      dst.strideV == src.strideV && dst.ChromaRows() == src.ChromaRows()) {
    std::memcpy(dst.Data(), src.Data(), src.CalculateBufferSize());
    return;
  }
  CopyRows(dst.TopRow(), dst.RowStep(), src.TopRow(), src.RowStep(), src.RowBytes(), uint64_t(src.height));
  if (!src.IsPlanar()) return;
  uint64_t chromaWidth = (uint64_t(src.width) + 1) / 2, chromaRows = (uint64_t(src.height) + 1) / 2;
  CopyRows(dst.Plane(1), dst.strideU, src.Plane(1), src.strideU, chromaWidth, chromaRows);
  CopyRows(dst.Plane(2), dst.strideV, src.Plane(2), src.strideV, chromaWidth, chromaRows);
}

void LVideoFrame::CopyFrom(const LVideoFrame& src) {
  LImageFormat copy = src.Format();
  copy.SetDefaultAlignment();
  if (planePointers == 1) {
    Reset();
    ReleaseStorage();
  }
  copy.planePointers = 0;
  SetFormat(copy);
  // A source that cannot be read whole leaves this frame empty rather than holding pixels
  // nobody wrote.
  if (!src.IsUsable() || !AllocateStorage()) {
    Reset();
    ReleaseStorage();
  } else {
    LImageBufferCopy(*this, src);
  }
  // Position and extra are copied even when the pixels were not.
  position = src.position;
  extra = src.extra;
}
