#pragma once
// A reader of the RIFF files the tests write, independent of the writer: every chunk with its
// position, identifier and size, lists descended into.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LByteOrder.h"

struct RiffChunk {
  uint64_t position;  // of the chunk header
  std::string id;     // the list type for lists ("LIST movi" is "movi")
  uint32_t size;
  int depth;
};

inline uint32_t LE32At(const std::vector<uint8_t>& b, uint64_t at) { return LGetLE32(b.data() + at); }
inline uint64_t LE64At(const std::vector<uint8_t>& b, uint64_t at) { return LGetLE64(b.data() + at); }

struct RiffFile {
  std::vector<RiffChunk> chunks;
  std::string problem;

  explicit RiffFile(const std::vector<uint8_t>& bytes) { Walk(bytes, 0, bytes.size(), 0); }

  std::vector<const RiffChunk*> Find(const std::string& id) const {
    std::vector<const RiffChunk*> found;
    for (const RiffChunk& chunk : chunks)
      if (chunk.id == id) found.push_back(&chunk);
    return found;
  }

 private:
  void Walk(const std::vector<uint8_t>& b, uint64_t at, uint64_t end, int depth) {
    while (at + 8 <= end) {
      std::string id(b.begin() + long(at), b.begin() + long(at) + 4);
      uint32_t size = LE32At(b, at + 4);
      if (at + 8 + size > end) {
        if (problem.empty()) problem = id + " at " + std::to_string(at) + " runs past its parent";
        return;
      }
      bool isList = id == "RIFF" || id == "LIST";
      if (isList) id = std::string(b.begin() + long(at) + 8, b.begin() + long(at) + 12);
      chunks.push_back({at, id, size, depth});
      if (isList) Walk(b, at + 12, at + 8 + size, depth + 1);
      at += 8 + size + (size & 1);
    }
  }
};
