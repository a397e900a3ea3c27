// Parses arbitrary data-file text, and checks that what it writes parses to the same sections and
// writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/LDatFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  LDatFileSections first = LDatFileParse(text);
  std::string written = LDatFileFormat(first);
  LDatFileSections second = LDatFileParse(written);
  if (second != first || LDatFileFormat(second) != written) std::abort();
  return 0;
}
