#pragma once
// A preset: an ordered list of named text fields. Names compare exactly. Each field knows whether
// it was changed or removed since the record was filled, and the record whether anything changed.

#include <string>
#include <vector>

#include "foundation/LStringShort.h"

class LRecord {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool changed = false;
    bool removed = false;
  };

  // The field's strtol base-10 value; defaultValue when the field is missing or removed.
  int GetInt(const char* name, int defaultValue) const;
  // GetInt with the default as 0 or 1, then true when not zero.
  bool GetBool(const char* name, bool defaultValue) const;
  // Copies at most 259 characters of the field, or defaultValue when it is missing or removed.
  void GetString(const char* name, const char* defaultValue, char out[kLStringShortSize]) const;
  // Changes the field (and marks it changed) only when the text differs; an unknown name is
  // appended at the end. The record counts as changed afterwards.
  void SetString(const char* name, const char* value);
  void SetInt(const char* name, int value);
  bool TestFieldExists(const char* name) const { return Find(name) != nullptr; }
  void RemoveField(const char* name);

  const std::vector<Field>& Fields() const { return fields; }
  bool IsChanged() const { return changed; }

 private:
  const Field* Find(const char* name) const;
  std::vector<Field> fields;
  bool changed = false;
};
