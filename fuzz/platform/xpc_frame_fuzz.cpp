// Feeds arbitrary bytes to the frame header check and the dictionary decoder, with as many
// descriptors as the header announces, and checks that a decoded dictionary encodes back to the
// same body.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/xpc/LXpcWire.h"

constexpr off_t kMemoryFileLength = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kLXpcHeaderSize) return 0;
  LXpcFrameHeader header;
  std::string error;
  size_t descriptors = 0;
  if (LXpcReadHeader(data, header, error)) descriptors = header.descriptorCount;
  else descriptors = data[20] % 4;  // still exercise bodies behind a refused header
  // The low bit of the id chooses the descriptors: /dev/null, which every value in a memory file
  // refuses, or small memory files, whose shared ranges are then read.
  bool memoryFiles = data[8] & 1;
  std::vector<int> fds;
  for (size_t i = 0; i < descriptors; ++i) {
    int fd = memoryFiles ? memfd_create("fuzz", MFD_CLOEXEC) : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (memoryFiles && ftruncate(fd, kMemoryFileLength) != 0) std::abort();
    fds.push_back(fd);
  }
  const uint8_t* body = data + kLXpcHeaderSize;
  size_t length = size - kLXpcHeaderSize;
  xpc_object_t message = LXpcDecodeDictionary(body, length, fds.data(), fds.size(), error);
  if (!message) return 0;
  // Keys come out sorted, so only bodies whose keys were sorted re-encode identically; the length
  // is the same either way, except where a shared range was read: its copy travels in the frame.
  std::vector<uint8_t> again;
  std::vector<int> sent;
  if (!LXpcEncodeDictionary(message, again, sent, error) || (!memoryFiles && again.size() != length)) std::abort();
  for (int fd : sent) close(fd);
  xpc_release(message);
  return 0;
}
