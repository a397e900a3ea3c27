#include "settings/LAviFormat.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "foundation/LByteOrder.h"

namespace {

class AviReader {
 public:
  explicit AviReader(int fileDescriptor) : descriptor(fileDescriptor) {}
  ~AviReader() { close(descriptor); }

  bool Read(void* buffer, size_t size) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (size) {
      ssize_t got = read(descriptor, at, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      size -= size_t(got);
    }
    return true;
  }
  bool Skip(int64_t bytes) { return lseek(descriptor, bytes, SEEK_CUR) >= 0; }
  // Reads 12 bytes that must be tag, any size, kind.
  bool ExpectList(const char* tag, const char* kind) {
    uint8_t header[12];
    return Read(header, 12) && std::memcmp(header, tag, 4) == 0 && std::memcmp(header + 8, kind, 4) == 0;
  }

 private:
  int descriptor;
};

// Walks the chunks of one stream list; true when the handler of a video stream was found.
bool ReadStreamChunks(AviReader& file, LAviFormat& format) {
  for (;;) {
    uint8_t header[8];
    if (!file.Read(header, 8)) return false;
    uint32_t size = LGetLE32(header + 4);
    if (std::memcmp(header, "strh", 4) == 0) {
      uint8_t streamType[4];
      if (!file.Read(streamType, 4)) return false;
      if (std::memcmp(streamType, "vids", 4) == 0) {
        uint8_t handler[4];
        if (!file.Read(handler, 4)) return false;
        for (uint8_t& c : handler) c = uint8_t(std::toupper(c));
        format.handler = LGetLE32(handler);
        return true;
      }
      size = size >= 4 ? size - 4 : 0;  // the stream type was read already
      if (!file.Skip((int64_t(size) + 1) & ~int64_t(1))) return false;
      continue;
    }
    if (std::memcmp(header, "LIST", 4) == 0) {
      file.Skip(-8);  // the next stream list starts here
      return false;
    }
    // A size whose rounding reaches the sign bit ends the walk.
    uint32_t padded = size + (size & 1);
    if (padded < size || padded > 0x7FFFFFFF) return false;
    if (!file.Skip(padded)) return false;
  }
}

}  // namespace

int LGetAviFormat(LAviFormat& format, const char* path) {
  format = LAviFormat();
  int descriptor = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (descriptor < 0) return -1;
  AviReader file(descriptor);
  if (!file.ExpectList("RIFF", "AVI ") || !file.ExpectList("LIST", "hdrl")) return 0;
  uint8_t chunk[8];
  if (!file.Read(chunk, 8) || std::memcmp(chunk, "avih", 4) != 0) return 0;
  uint8_t mainHeader[40];  // the first field, 28 bytes skipped, width, height
  if (!file.Read(mainHeader, 40)) return 0;
  format.microSecPerFrame = LGetLE32(mainHeader);
  format.width = LGetLE32(mainHeader + 32);
  format.height = LGetLE32(mainHeader + 36);
  if (!file.Skip(16)) return 0;
  while (file.ExpectList("LIST", "strl")) {
    if (ReadStreamChunks(file, format)) return 0;
  }
  return 0;
}
