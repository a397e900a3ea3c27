/*
 * Keeps a record's fields in one vector, found by exact name through Find. Reads skip removed
 * fields, while writes revive them in place, so a field keeps its position through removal and
 * setting again. Every write marks both the field and the record as changed.
 */
#include "storage/LRecord.h"

#include <cstdio>
#include <cstring>

#include "foundation/LNumberText.h"

const LRecord::Field* LRecord::Find(const char* name) const {
  for (const Field& field : fields)
    if (!field.removed && field.name == (name ? name : "")) return &field;
  return nullptr;
}

int LRecord::GetInt(const char* name, int defaultValue) const {
  const Field* field = Find(name);
  return field ? LTextToInt(field->value.c_str()) : defaultValue;
}

bool LRecord::GetBool(const char* name, bool defaultValue) const { return GetInt(name, defaultValue ? 1 : 0) != 0; }

void LRecord::GetString(const char* name, const char* defaultValue, char out[kLStringShortSize]) const {
  const Field* field = Find(name);
  LStringCopyTruncated(out, field ? field->value.c_str() : (defaultValue ? defaultValue : ""), kLStringShortSize - 1);
}

void LRecord::SetString(const char* name, const char* value) {
  std::string text = value ? value : "";
  changed = true;
  for (Field& field : fields) {
    if (field.name != (name ? name : "")) continue;
    // A removed field is revived even when its old text equals the new one.
    if (field.removed || field.value != text) {
      field.value = text;
      field.changed = true;
      field.removed = false;
    }
    return;
  }
  fields.push_back({name ? name : "", text, true, false});
}

void LRecord::SetInt(const char* name, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  SetString(name, text);
}

void LRecord::RemoveField(const char* name) {
  for (Field& field : fields) {
    if (field.name != (name ? name : "") || field.removed) continue;
    field.removed = true;
    field.changed = true;
    changed = true;
  }
}
