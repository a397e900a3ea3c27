#include "platform/xpc/LXpcSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/files/LAtomicFile.h"

namespace {

// The bytes at offset of fd in a value of its own; null when they cannot all be read. The memory
// is not zeroed first: every byte is read into it. (The helper keeps freed pictures in its heap,
// LKeepFreedPicturesMapped, so a picture's memory is not fresh pages each time.)
xpc_object_t ReadValue(int fd, uint64_t offset, size_t length) {
  auto* value = new LXpcObject(XPC_TYPE_DATA);
  std::shared_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[length ? length : 1]);
  // The caller has checked that the range lies within the file, so the offset fits in an int64_t.
  if (!block || LReadFullyAt(fd, block.get(), length, int64_t(offset)) != length) {
    xpc_release(value);
    return nullptr;
  }
  value->sharedBytes = block.get();
  value->sharedLength = length;
  value->sharedStorage = std::move(block);
  return value;
}

}  // namespace

std::shared_ptr<LXpcSharedBuffer> LXpcSharedBuffer::Create(size_t length) {
  if (length == 0) return nullptr;
  int fd = memfd_create("videohelper-shared", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // All pages at once, and the page tables with them: a full memory is an error here rather than
  // SIGBUS on a write into the mapping, and no page is faulted in one by one.
  void* map = MAP_FAILED;
  if (fallocate(fd, 0, 0, off_t(length)) == 0)
    map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<LXpcSharedBuffer>(new LXpcSharedBuffer(fd, static_cast<uint8_t*>(map), length));
}

LXpcSharedBuffer::~LXpcSharedBuffer() {
  munmap(bytes, length);
  close(fd);
}

xpc_object_t LXpcSharedDataCreate(std::shared_ptr<LXpcSharedBuffer> buffer, size_t offset, size_t length) {
  if (!buffer || offset > buffer->Length() || length > buffer->Length() - offset) return nullptr;
  auto* value = new LXpcObject(XPC_TYPE_DATA);
  value->sharedBytes = buffer->Bytes() + offset;
  value->sharedLength = length;
  value->sharedStorage = std::shared_ptr<const uint8_t[]>(buffer, buffer->Bytes());
  value->sharedFile = std::move(buffer);
  value->sharedFileOffset = offset;
  return value;
}

xpc_object_t LXpcReadSharedData(int fd, uint64_t offset, uint64_t length, std::string& error) {
  struct stat status;
  // A memory file answers F_GET_SEALS (one made without sealing has F_SEAL_SEAL); pipes, sockets,
  // devices and the files of other file systems do not.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_GET_SEALS) < 0)
    error = "a shared value that is not a memory file";
  else if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset)
    error = "a shared value whose offset and length overflow";
  else if (offset + length > uint64_t(status.st_size))
    error = "a shared value past the end of its memory file";
  xpc_object_t value = nullptr;
  // The file may still shrink under the reader: a short read is refused too.
  if (error.empty() && !(value = ReadValue(fd, offset, size_t(length))))
    error = "a shared value that cannot be read in full";
  close(fd);
  return value;
}
