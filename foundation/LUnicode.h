#pragma once
// Conversions between UTF-16 code units and UTF-8 text. Ill-formed input (lone surrogates,
// truncated or overlong sequences) becomes U+FFFD instead of being dropped or passed on.

#include <cstddef>
#include <string>
#include <vector>

std::string LUtf16ToUtf8(const unsigned short* units, size_t count);
std::vector<unsigned short> LUtf8ToUtf16(const char* text, size_t length);
