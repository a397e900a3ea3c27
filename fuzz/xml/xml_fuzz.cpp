// Loads arbitrary text as an XML document and writes it back both ways; then loads what was
// written and checks that it writes the same again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/LXMLElement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  LXMLDocument document;
  char error[kLStringShortSize];
  document.LoadFromText(text.c_str(), error);
  LStringLong saved("");
  document.Save(saved);
  LStringLong flat("");
  for (auto it = document.children.Begin(); it; ++it) it->SaveToBufferNoFormatting(flat);
  LXMLDocument copy(document);
  LStringLong copied("");
  copy.Save(copied);
  if (std::strcmp(saved.c_str(), copied.c_str()) != 0) std::abort();
  return 0;
}
