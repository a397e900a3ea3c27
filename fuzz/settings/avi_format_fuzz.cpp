// Reads arbitrary bytes as an AVI file through an in-memory file: the reader must end, never read
// outside what it asked for, and either find nothing or a video handler.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "settings/LAviFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int descriptor = memfd_create("avi", MFD_CLOEXEC);
  if (descriptor < 0) std::abort();
  if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, data, size, 0) != ssize_t(size)) std::abort();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
  LAviFormat format;
  if (LGetAviFormat(format, path) != 0) std::abort();
  return 0;
}
