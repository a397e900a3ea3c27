#pragma once
// The parts of a file name that choose what a file is.

#include <cctype>
#include <string>

// The extension from the last '.' of the file name (not of a folder), in lower case; "" without one.
inline std::string LLowerExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
