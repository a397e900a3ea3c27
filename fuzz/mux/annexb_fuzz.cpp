// Arbitrary bytes as a decoder configuration and the access units after it: the converter must
// read only within what it was given and either refuse a unit or give Annex-B units, each behind
// a 4-byte start code.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mux/LH264AnnexBConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte: the configuration's length; the second: where the first unit ends.
  size_t configurationSize = std::min<size_t>(data[0], size - 2), split = data[1];
  const uint8_t* rest = data + 2 + configurationSize;
  size_t restSize = size - 2 - configurationSize;
  std::vector<uint8_t> configuration(data + 2, rest), out;  // copied: a read past it is caught
  LH264AnnexBConverter converter;
  std::string error;
  if (!converter.Configure(configuration.data(), configuration.size(), error)) return 0;
  split = std::min(split, restSize);
  for (std::vector<uint8_t> unit : {std::vector<uint8_t>(rest, rest + split), std::vector<uint8_t>(rest + split, rest + restSize)}) {
    if (!converter.Convert(unit.data(), unit.size(), out, error)) continue;
    if (out.size() < 5 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1) std::abort();
  }
  return 0;
}
