#pragma once
// Named text values in key order (byte order, case-sensitive): XML attributes, form-style
// parameter text ("a=1&b=x%20y") and groups of settings. Values are never null; an absent value
// reads as the caller's default.

#include <cstddef>
#include <cstdint>

#include "foundation/LRBTree.h"
#include "foundation/LStringLong.h"
#include "foundation/LStringShort.h"

class LHashTable {
 public:
  using Tree = LRBTree<LStringLongKey, LStringLong>;

  // Replaces the value of key, or adds the pair.
  void SetString(const char* key, const char* value);
  void SetParm(const char* key, const char* value) { SetString(key, value); }
  void SetParmBottom(const char* key, const char* value) { SetString(key, value); }

  // The stored text (valid until the table changes), or defaultValue.
  const char* GetParm(const char* key, const char* defaultValue) const;
  // The same after trimming the stored value of leading and trailing spaces, in place.
  const char* GetParmTrim(const char* key, const char* defaultValue);
  // Copies the value (or defaultValue), at most 259 characters.
  void GetString(const char* key, const char* defaultValue, char out[kLStringShortSize]) const;
  void GetString(const char* key, const char* defaultValue, LStringLong& out) const;

  void SetInt(const char* key, int value);
  // The decimal number at the start of the value; an empty or absent value gives defaultValue.
  int GetInt(const char* key, int defaultValue) const;
  void SetInt64(const char* key, int64_t value);
  int64_t GetInt64(const char* key, int64_t defaultValue) const;
  // True exactly when the value starts with "1"; an empty or absent value gives defaultValue.
  bool GetBool(const char* key, bool defaultValue) const;

  bool TestFieldExists(const char* key) const { return tree.FindNode(key) != nullptr; }
  bool TestExists(const char* key) const { return TestFieldExists(key); }
  void DeleteField(const char* key);
  void DeleteParm(const char* key) { DeleteField(key); }

  // Replaces each %name% of templateText by the value of name (nothing when absent).
  LStringLong ParseString(const char* templateText) const;
  // The same into out (at most size - 1 characters, always terminated; "%%" gives "%"); true when
  // any placeholder occurred.
  bool ParseString(const char* templateText, char* out, size_t size) const;

  // Adds the pairs of a parameter text ("+" is a space, "%XX" a byte; pairs with an empty key are
  // skipped; a repeated key is added again).
  void LoadHTTPString(const char* text) { LoadHTTPStringUTF8(text); }
  void LoadHTTPStringUTF8(const char* text);
  // Writes the table as an encoded parameter text, in key order.
  void SaveHTTPString(LStringLong& out) const;
  // Appends key=value pairs joined by "&", unencoded.
  void SaveString(LStringLong& out) const;

  // Sets every pair, in key order, as a value of the data file's section, in one step
  // (storage/LDatFile.cpp, with the data files).
  void SaveDatFile(const char* file, const char* section) const;

  const Tree& Pairs() const { return tree; }
  void Clear() { tree.Clear(); }

 private:
  Tree tree;
};

// Sets every pair of source into destination (existing keys overwritten, others kept).
void LHashTableCopy(LHashTable& destination, const LHashTable& source);
