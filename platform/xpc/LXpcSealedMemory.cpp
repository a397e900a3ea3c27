#include "platform/xpc/LXpcSealedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

// A read-only mapping shared by the value and anything that keeps its bytes; a receiver, which
// reads them all, has the page tables made at once.
std::shared_ptr<const uint8_t[]> MapReadOnly(int fd, size_t length, bool populate) {
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<const uint8_t[]>(static_cast<const uint8_t*>(map), [length](const uint8_t* at) {
    munmap(const_cast<uint8_t*>(at), length);
  });
}

// A data value over storage it keeps alive (a mapping or ordinary memory).
xpc_object_t MappedValue(std::shared_ptr<const uint8_t[]> map, size_t length, int sealedFd) {
  auto* value = new LXpcObject(XPC_TYPE_DATA);
  value->sharedBytes = map.get();
  value->sharedLength = length;
  value->sharedStorage = std::move(map);
  value->sealedFd = sealedFd;
  return value;
}

}  // namespace

LXpcSealedBuffer::LXpcSealedBuffer(size_t size) : length(size) {
  if (length >= kLXpcSealedMinimum) {
    fd = memfd_create("videohelper-value", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // All pages at once: cheaper than a fault per page, and a memory that is full says so here
    // instead of killing the process with SIGBUS on a write into the mapping.
    if (fd >= 0 && fallocate(fd, 0, 0, off_t(length)) == 0) return;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ordinary.reset(new (std::nothrow) uint8_t[length ? length : 1]);
}

LXpcSealedBuffer::~LXpcSealedBuffer() { Drop(); }

void LXpcSealedBuffer::Unmap() {
  if (mapped) munmap(mapped, length);
  mapped = nullptr;
}

void LXpcSealedBuffer::Drop() {
  Unmap();
  if (fd >= 0) close(fd);
  fd = -1;
  ordinary.reset();
}

uint8_t* LXpcSealedBuffer::Bytes() {
  if (ordinary || fd < 0) return ordinary.get();
  if (!mapped) {
    // The pages exist already: populating the page tables at once costs less than faulting them.
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) mapped = static_cast<uint8_t*>(map);
  }
  return mapped;
}

bool LXpcSealedBuffer::Write(size_t offset, const void* from, size_t count) {
  if (!IsValid() || offset > length || count > length - offset) return false;
  if (fd < 0 || mapped) {
    if (count) std::memcpy((mapped ? mapped : ordinary.get()) + offset, from, count);
    return true;
  }
  auto* at = static_cast<const uint8_t*>(from);
  while (count) {
    ssize_t put = pwrite(fd, at, count, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put, offset += size_t(put), count -= size_t(put);
  }
  return true;
}

xpc_object_t LXpcSealedBuffer::Seal() {
  if (!IsValid()) return nullptr;
  if (fd < 0) {  // ordinary memory, handed over as it is
    std::shared_ptr<const uint8_t[]> storage(ordinary.release(), std::default_delete<const uint8_t[]>());
    return MappedValue(std::move(storage), length, -1);
  }
  // The write seal is refused while a writable shared mapping exists.
  Unmap();
  std::shared_ptr<const uint8_t[]> map;
  if (fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) == 0) map = MapReadOnly(fd, length, false);
  if (!map) {
    Drop();
    return nullptr;
  }
  xpc_object_t value = MappedValue(std::move(map), length, fd);
  fd = -1;
  return value;
}

xpc_object_t LXpcSealedDataCreate(const void* bytes, size_t length) {
  LXpcSealedBuffer buffer(length);
  if (!buffer.Write(0, bytes, length)) return nullptr;
  return buffer.Seal();
}

xpc_object_t LXpcMapSealedData(int fd, uint64_t length, std::string& error) {
  struct stat status;
  int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || seals < 0)
    error = "a sealed value that is not a memory file";
  else if ((seals & kSeals) != kSeals)
    error = "a sealed value whose memory file is not sealed against writing, shrinking and growing";
  else if (uint64_t(status.st_size) != length)
    error = "a sealed value whose memory file is not of the stated length";
  if (!error.empty()) {
    close(fd);
    return nullptr;
  }
  std::shared_ptr<const uint8_t[]> map;
  if (length > 0 && !(map = MapReadOnly(fd, size_t(length), true))) error = "a sealed value that cannot be mapped";
  close(fd);
  if (!error.empty()) return nullptr;
  if (length == 0) return new LXpcObject(XPC_TYPE_DATA);
  return MappedValue(std::move(map), size_t(length), -1);
}
