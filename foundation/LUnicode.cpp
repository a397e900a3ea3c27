/*
 * Converts between UTF-16 code-unit arrays and UTF-8 byte strings, one pass each way, building a
 * fresh container. UTF-16 to UTF-8 joins surrogate pairs into one value and passes it to
 * AppendUtf8. UTF-8 to UTF-16 pulls one value at a time with DecodeUtf8, which advances the
 * caller's index, and splits values above 0xFFFF into two units.
 */
#include "foundation/LUnicode.h"

namespace {

constexpr unsigned kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by range; e.g. 0xE9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | code >> 6), out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | code >> 12), out += char(0x80 | (code >> 6 & 0x3F)), out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | code >> 18), out += char(0x80 | (code >> 12 & 0x3F)), out += char(0x80 | (code >> 6 & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Decodes one scalar value at text[i], moving i past it.
unsigned DecodeUtf8(const unsigned char* text, size_t length, size_t& i) {
  unsigned lead = text[i++];
  if (lead < 0x80) return lead;
  // Counts the bytes after the lead; continuation bytes 0x80-0xBF and the leads 0xC0 and 0xC1,
  // which could only start overlong forms, give -1.
  int more = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  // Leads from 0xF5 up reach the 2 of the chain above, so they are refused here instead.
  if (more < 0 || lead >= 0xF5) return kReplacement;
  // 0x3F >> more keeps the lead's payload bits: 0x1F for two-byte forms, 0x0F for three, 0x07 for
  // four.
  unsigned code = lead & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // A missing or non-continuation byte is not consumed, so the next call decodes from it.
    if (i >= length || (text[i] & 0xC0) != 0x80) return kReplacement;
    code = code << 6 | (text[i++] & 0x3F);
  }
  static const unsigned smallest[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF and encoded
  // surrogates.
  if (code < smallest[more] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return kReplacement;
  return code;
}

}  // namespace

std::string LUtf16ToUtf8(const unsigned short* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    unsigned code = units[i];
    // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the ++i consumes the low
    // unit.
    if (IsHighSurrogate(code) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = kReplacement;
    }
    AppendUtf8(out, code);
  }
  return out;
}

std::vector<unsigned short> LUtf8ToUtf16(const char* text, size_t length) {
  std::vector<unsigned short> out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    unsigned code = DecodeUtf8(bytes, length, i);
    // The top and bottom 10 bits of code - 0x10000 go into the high and low surrogate.
    if (code >= 0x10000) {
      out.push_back(static_cast<unsigned short>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(code));
    }
  }
  return out;
}
