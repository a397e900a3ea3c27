// Feeds arbitrary bytes, as a file, to the ELF reader the loader trusts before loading anything:
// every offset and count in them must be checked before it is used.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/loader/LElfLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int descriptor = ::memfd_create("elf", MFD_CLOEXEC);
  if (descriptor < 0 || ::ftruncate(descriptor, 0) != 0 || ::pwrite(descriptor, data, size, 0) != ssize_t(size))
    return 0;
  LElfLibrary library;
  std::string problem;
  if (library.Read(descriptor, problem)) LSonameMajor(library.Soname());
  return 0;
}
