/*
 * Wraps one record path of a settings scope. The constructor and SetPrimaryKey keep recordPath
 * ending in "/" and primaryKey equal to its last component. Every field call passes recordPath as
 * the section to the _LSetting functions. Writes first mark the record and its ancestors, so
 * record scans such as _LSettingFindRecord find the record by its marker.
 */
#include "storage/LSharedSettingsRecord.h"

#include <string>

LSharedSettingsRecord::LSharedSettingsRecord(LSettingScope& settingScope, const char* path) : scope(settingScope) {
  std::string text = path ? path : "";
  // Example: "Presets/Old" becomes "Presets/Old/" with primary key "Old"; a null path gives "/".
  if (text.empty() || text.back() != '/') text += '/';
  LStringCopyTruncated(recordPath, text.c_str(), kLStringShortSize - 1);
  _LSettingMakePrimaryKeyFromPath(primaryKey, recordPath);
}

void LSharedSettingsRecord::SetPrimaryKey(const char* key) {
  if (!key || !*key) return;
  char renamed[kLStringShortSize];
  // The record counts as stored when some key begins with recordPath. In that case its keys are
  // moved, and the new path comes back without its "/".
  if (_LSettingTestKeyHasValue(scope, recordPath)) {
    if (!_LSettingChangePrimaryKey(scope, recordPath, key, renamed)) return;
  } else {
    std::string parent = recordPath;
    parent.pop_back();  // the trailing "/"
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "" : parent.substr(0, slash + 1);
    // Example: "Presets/Old/" with key "New" gives "Presets/New"; nothing is written until a field
    // is set.
    std::snprintf(renamed, sizeof renamed, "%s%s", parent.c_str(), key);
  }
  std::string path = std::string(renamed) + "/";
  LStringCopyTruncated(recordPath, path.c_str(), kLStringShortSize - 1);
  LStringCopyTruncated(primaryKey, key, kLStringShortSize - 1);
}

void LSharedSettingsRecord::SetString(const char* name, const char* value) {
  _LSettingMakeParentKeyPath(scope, recordPath);
  _LSettingSetString(scope, recordPath, name, value);
}

bool LSharedSettingsRecord::GetString(const char* name, const char* defaultValue, char out[kLStringShortSize]) const {
  return _LSettingGetString(scope, recordPath, name, defaultValue, out);
}

bool LSharedSettingsRecord::TestFieldExists(const char* name) const {
  char key[kLSettingFullKeySize];
  _LSettingGetFullKeyName(key, recordPath, name);
  std::string value;
  return scope.CopyValue(key, value);
}

void LSharedSettingsRecord::DeleteField(const char* name) { _LSettingDeleteItem(scope, recordPath, name); }

bool LSharedSettingsRecord::TestSubRecordExists(const char* name) const {
  char key[kLSettingFullKeySize];
  _LSettingGetFullKeyName(key, recordPath, name);
  // Checks for keys under recordPath + name + "/", so a plain field of that name does not count.
  return _LSettingTestKeyHasValue(scope, key);
}

void LSharedSettingsRecord::DeleteRecord() { _LSettingDeleteSection(scope, recordPath); }

void LSharedSettingsRecord::DeleteSubRecord(const char* name) {
  char key[kLSettingFullKeySize];
  _LSettingGetFullKeyName(key, recordPath, name);
  _LSettingDeleteSection(scope, key);
}

void LSharedSettingsRecord::SetPassword(const char* name, const char* plain) {
  _LSettingMakeParentKeyPath(scope, recordPath);
  _LSettingSetPassword(scope, recordPath, name, plain);
}

void LSharedSettingsRecord::GetPassword(const char* name, const char* defaultValue, char out[kLStringShortSize]) const {
  _LSettingGetPassword(scope, recordPath, name, defaultValue, out);
}
