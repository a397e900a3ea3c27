#pragma once
// A settings record: a section path ending in "/" whose marker key holds the record's primary
// key. Fields are the names directly inside it; sub-records are records below it.

#include "storage/LSettings.h"

class LSharedSettingsRecord {
 public:
  LSharedSettingsRecord(LSettingScope& scope, const char* recordPath);

  const char* PrimaryKey() const { return primaryKey; }
  const char* RecordPath() const { return recordPath; }

  // Renames a record that is already stored (its fields move with it); a record not stored yet
  // takes the key as its last path component for the fields it will store.
  void SetPrimaryKey(const char* key);

  // Marks the record and its ancestors, then stores.
  void SetString(const char* name, const char* value);
  bool GetString(const char* name, const char* defaultValue, char out[kLStringShortSize]) const;
  bool TestFieldExists(const char* name) const;
  void DeleteField(const char* name);
  bool TestSubRecordExists(const char* name) const;
  void DeleteRecord();
  void DeleteSubRecord(const char* name);
  void SetPassword(const char* name, const char* plain);
  void GetPassword(const char* name, const char* defaultValue, char out[kLStringShortSize]) const;

 private:
  LSettingScope& scope;
  char primaryKey[kLStringShortSize] = {0};
  char recordPath[kLStringShortSize] = {0};
};
