#pragma once
// Writes integers of fixed width and byte order into a growing byte vector or a fixed buffer. All
// the stream writers assemble their headers, tables and index entries through it, so that no
// writer shifts and masks bytes by hand. A fixed buffer never overflows: a write that does not fit
// is dropped and leaves Overflowed() true, which the caller checks once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class LByteWriter {
 public:
  explicit LByteWriter(std::vector<uint8_t>& grow) : vector(&grow), start(grow.size()) {}
  LByteWriter(uint8_t* buffer, size_t capacity) : fixed(buffer), capacity(capacity) {}

  void Put8(uint32_t value) { PutBE(value, 1); }
  void PutBE16(uint32_t value) { PutBE(value, 2); }
  void PutBE24(uint32_t value) { PutBE(value, 3); }
  void PutBE32(uint32_t value) { PutBE(value, 4); }
  void PutBE64(uint64_t value) { PutBE(value, 8); }
  void PutLE16(uint32_t value) { PutLE(value, 2); }
  void PutLE32(uint32_t value) { PutLE(value, 4); }
  void PutLE64(uint64_t value) { PutLE(value, 8); }
  void PutBytes(const void* data, size_t size) {
    if (size == 0) return;  // data may then be null
    if (uint8_t* out = Reserve(size)) std::memcpy(out, data, size);
  }
  // Four-character codes and fixed texts, without their terminating zero.
  void PutText(const char* text) { PutBytes(text, std::strlen(text)); }
  void PutFill(uint8_t value, size_t count) {
    if (uint8_t* out = Reserve(count)) std::memset(out, value, count);
  }

  // RIFF chunks: Begin writes the identifier and a size to be patched, End patches it with the
  // bytes written since (little-endian, not counting the 8-byte chunk header). A list is a chunk
  // whose data begin with a second identifier.
  size_t BeginChunk(const char* id) {
    size_t start = Position();
    PutText(id);
    PutLE32(0);
    return start;
  }
  size_t BeginList(const char* id, const char* listType) {
    size_t start = BeginChunk(id);
    PutText(listType);
    return start;
  }
  void EndChunk(size_t start) {
    if (!overflowed) PatchLE32(start + 4, uint32_t(Position() - start - 8));
  }

  // Bytes written through this writer.
  size_t Position() const { return written; }
  bool Overflowed() const { return overflowed; }
  // The byte at a position already written (for checksums and patches).
  uint8_t* At(size_t position) { return Base() + position; }
  void PatchBE16(size_t position, uint32_t value) { Store(At(position), value, 2, true); }
  void PatchBE32(size_t position, uint32_t value) { Store(At(position), value, 4, true); }
  void PatchLE32(size_t position, uint32_t value) { Store(At(position), value, 4, false); }

 private:
  static void Store(uint8_t* out, uint64_t value, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i) out[bigEndian ? bytes - 1 - i : i] = uint8_t(value >> (8 * i));
  }
  void PutBE(uint64_t value, int bytes) {
    if (uint8_t* out = Reserve(bytes)) Store(out, value, bytes, true);
  }
  void PutLE(uint64_t value, int bytes) {
    if (uint8_t* out = Reserve(bytes)) Store(out, value, bytes, false);
  }
  uint8_t* Base() { return vector ? vector->data() + start : fixed; }
  uint8_t* Reserve(size_t size) {
    if (vector) {
      vector->resize(start + written + size);
    } else if (overflowed || size > capacity - written) {
      overflowed = true;
      return nullptr;
    }
    written += size;
    return Base() + written - size;
  }

  std::vector<uint8_t>* vector = nullptr;
  size_t start = 0;
  uint8_t* fixed = nullptr;
  size_t capacity = 0;
  size_t written = 0;
  bool overflowed = false;
};
