/*
 * Implements LHashTable over an LRBTree of LStringLong values. Setters overwrite a found value in
 * place or add a node, and getters read through Value and fall back to the caller's default.
 * Numbers are stored as decimal text. Parameter text is decoded by DecodeField and encoded by
 * Encode, and templates are expanded by scanning for %name% and looking each name up through
 * GetParm.
 */
#include "storage/LHashTable.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace {

// Null when the key is absent, which each getter turns into its default.
const char* Value(const LHashTable::Tree& tree, const char* key) {
  const LStringLong* value = tree.Find(key);
  return value ? value->c_str() : nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a hexadecimal digit: counts as 0
}

// Decodes one field of a parameter text up to a stop character (or the end); returns where it
// stopped.
const char* DecodeField(const char* at, const char* stops, LStringLong& out) {
  out = "";
  // Example: "a+b%41" decodes to "a bA"; "%zz" yields byte 0, which is dropped.
  for (; *at && !std::strchr(stops, *at); ++at) {
    char c = *at;
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Returning the end of the whole text ends the parse too, so any later pairs are not read.
      if (!at[1] || !at[2]) {  // "%" or "%x" at the very end ends the field
        while (*at) ++at;
        return at;
      }
      c = char(HexDigit(at[1]) * 16 + HexDigit(at[2]));
      at += 2;
      if (c == 0) continue;  // a decoded zero byte is dropped
    }
    out.Append(&c, 1);
  }
  return at;
}

void Encode(const char* text, LStringLong& out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    // Letters, digits and "-._!~" pass; every other byte becomes "%XX" in upper-case hex, so "a+b
    // c" becomes "a%2Bb%20c" and DecodeField reads it back unchanged.
    bool kept = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                std::strchr("-._!~", *c);
    if (kept) {
      out.Append(reinterpret_cast<const char*>(c), 1);
    } else {
      char escaped[3] = {'%', kHex[*c >> 4], kHex[*c & 15]};
      out.Append(escaped, 3);
    }
  }
}

}  // namespace

void LHashTable::SetString(const char* key, const char* value) {
  if (!value) value = "";
  // A found value is overwritten in place, keeping its node; a null key is looked up as "".
  if (LStringLong* stored = tree.Find(key ? key : "")) {
    *stored = value;
    return;
  }
  tree.Add(key, new LStringLong(value));
}

const char* LHashTable::GetParm(const char* key, const char* defaultValue) const {
  const char* value = Value(tree, key);
  return value ? value : defaultValue;
}

const char* LHashTable::GetParmTrim(const char* key, const char* defaultValue) {
  LStringLong* stored = tree.Find(key);
  if (!stored) return defaultValue;
  const char* text = stored->c_str();
  // Only spaces are trimmed, not tabs: "  ab " becomes "ab" with length 2, moved by memmove
  // because source and destination overlap.
  size_t start = 0, end = stored->length;
  while (start < end && text[start] == ' ') ++start;
  while (end > start && text[end - 1] == ' ') --end;
  if (stored->buffer && (start != 0 || end != stored->length)) {  // trimmed where it lies
    std::memmove(stored->buffer, text + start, end - start);
    stored->length = end - start;
    stored->buffer[stored->length] = 0;
  }
  return stored->c_str();
}

void LHashTable::GetString(const char* key, const char* defaultValue, char out[kLStringShortSize]) const {
  LStringCopyTruncated(out, GetParm(key, defaultValue), kLStringShortSize - 1);
}

void LHashTable::GetString(const char* key, const char* defaultValue, LStringLong& out) const {
  out = GetParm(key, defaultValue ? defaultValue : "");
}

void LHashTable::SetInt(const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  SetString(key, text);
}

int LHashTable::GetInt(const char* key, int defaultValue) const {
  int64_t value = GetInt64(key, defaultValue);
  // Clamped to int: "5000000000" gives INT_MAX rather than a wrapped value.
  return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : int(value);
}

void LHashTable::SetInt64(const char* key, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", (long long)value);
  SetString(key, text);
}

int64_t LHashTable::GetInt64(const char* key, int64_t defaultValue) const {
  const char* value = Value(tree, key);
  if (!value || !*value) return defaultValue;
  return std::strtoll(value, nullptr, 10);  // the number at the start; 0 when there is none
}

bool LHashTable::GetBool(const char* key, bool defaultValue) const {
  const char* value = Value(tree, key);
  if (!value || !*value) return defaultValue;
  return value[0] == '1';
}

void LHashTable::DeleteField(const char* key) {
  if (Tree::Node* node = tree.FindNode(key)) tree.DeleteNode(node);
}

LStringLong LHashTable::ParseString(const char* templateText) const {
  LStringLong out("");
  // A "%" starts a name running to the next "%" or to the end of the text. "Hi %who%!" with who=Bo
  // gives "Hi Bo!", and "%%" looks up the empty key.
  for (const char* at = templateText ? templateText : ""; *at;) {
    if (*at != '%') {
      const char* plain = at;
      while (*at && *at != '%') ++at;
      out.Append(plain, size_t(at - plain));
      continue;
    }
    const char* name = ++at;
    while (*at && *at != '%') ++at;
    char key[kLStringShortSize];
    // Longer names are cut to fit key, so only their start is looked up.
    size_t length = std::min<size_t>(size_t(at - name), kLStringShortSize - 1);
    std::memcpy(key, name, length);
    key[length] = 0;
    if (*at) ++at;
    out.Append(GetParm(key, ""));
  }
  return out;
}

bool LHashTable::ParseString(const char* templateText, char* out, size_t size) const {
  // A null or empty buffer has no room even for the terminator.
  if (!out || size == 0) return false;
  size_t used = 0;
  bool placeholder = false;
  auto put = [&](const char* text) {
    // Stops one short of size, which leaves room for the terminator written after the loop.
    for (; *text && used + 1 < size; ++text) out[used++] = *text;
  };
  for (const char* at = templateText ? templateText : ""; *at;) {
    if (*at != '%') {
      if (used + 1 < size) out[used++] = *at;
      ++at;
      continue;
    }
    placeholder = true;
    const char* name = ++at;
    while (*at && *at != '%') ++at;
    char key[kLStringShortSize];
    size_t length = std::min<size_t>(size_t(at - name), kLStringShortSize - 1);
    std::memcpy(key, name, length);
    key[length] = 0;
    if (*at) ++at;
    // An empty name, from "%%" or a lone trailing "%", writes a literal "%" here, unlike the other
    // ParseString.
    put(length == 0 ? "%" : GetParm(key, ""));
  }
  out[used] = 0;
  return placeholder;
}

void LHashTable::LoadHTTPStringUTF8(const char* text) {
  LStringLong key, value;
  for (const char* at = text ? text : ""; *at;) {
    // "a&b=2" gives a="" and b="2": the key stops at "&", and the value scan starts on that "&"
    // and ends at once.
    at = DecodeField(at, "=&", key);
    if (*at == '=') ++at;
    at = DecodeField(at, "&", value);
    if (*at == '&') ++at;
    // Add rather than SetString, so a repeated key is added again instead of replacing the earlier
    // value.
    if (!key.IsEmpty()) tree.Add(key.c_str(), new LStringLong(value.c_str()));
  }
}

void LHashTable::SaveHTTPString(LStringLong& out) const {
  // Unlike SaveString, this clears out first.
  out = "";
  bool first = true;
  for (LRBTreeConstIterator<LStringLongKey, LStringLong> it(tree); it; ++it) {
    if (!first) out.Append("&");
    first = false;
    Encode(it->key.c_str(), out);
    out.Append("=");
    Encode(it->value->c_str(), out);
  }
}

void LHashTable::SaveString(LStringLong& out) const {
  // Appends to whatever out already holds.
  bool first = true;
  for (LRBTreeConstIterator<LStringLongKey, LStringLong> it(tree); it; ++it) {
    if (!first) out.Append("&");
    first = false;
    out.Append(it->key.c_str());
    out.Append("=");
    out.Append(it->value->c_str());
  }
}

void LHashTableCopy(LHashTable& destination, const LHashTable& source) {
  for (LRBTreeConstIterator<LStringLongKey, LStringLong> it(source.Pairs()); it; ++it)
    destination.SetString(it->key.c_str(), it->value->c_str());
}
