// Decodes arbitrary parameter text, and checks that what the table saves decodes to a table that
// saves the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/LHashTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  LHashTable first;
  first.LoadHTTPStringUTF8(text.c_str());
  LStringLong saved;
  first.SaveHTTPString(saved);
  LHashTable second;
  second.LoadHTTPStringUTF8(saved.c_str());
  LStringLong again;
  second.SaveHTTPString(again);
  if (std::strcmp(saved.c_str(), again.c_str()) != 0) std::abort();
  char expanded[64];
  first.ParseString(text.c_str(), expanded, sizeof expanded);
  (void)first.ParseString(text.c_str());
  return 0;
}
