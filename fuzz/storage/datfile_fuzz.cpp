// Parses arbitrary data-file text and checks that nothing is lost: the text comes back byte for
// byte, and after a value is changed and another added, a fresh parse reads both, with every other
// value as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/LDatFileText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  LDatFileText file(text);
  if (file.Text() != text) std::abort();
  LDatFileSections before = file.Sections();
  std::string section = before.empty() ? "fuzz" : before[0].first;
  std::string changed = before.empty() || before[0].second.empty() ? "name" : before[0].second[0].first;
  if (!LDatFileText::Storable(section, changed, "")) return 0;
  file.Set(section, changed, "changed");
  file.Set(section, "added-by-fuzz", "added");
  LDatFileText again(file.Text());
  std::string value;
  if (!again.Find(section, changed, value) || value != "changed") std::abort();
  if (!again.Find(section, "added-by-fuzz", value) || value != "added") std::abort();
  LDatFileSections after = again.Sections();
  for (size_t s = 1; s < before.size(); ++s)
    if (s >= after.size() || after[s] != before[s]) std::abort();
  return 0;
}
