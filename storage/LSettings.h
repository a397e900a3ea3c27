#pragma once
// The settings family: every module reads and writes its options as texts addressed by a section
// path ("VideoOutput", "Presets/Old/") and a name. The scope-parameterised forms (leading "_LSetting")
// work on any preferences domain; the LUserSetting… forms on the current user's domain
// com.quillfern.videohelper. Every change is synchronised to the domain's file at once. No
// function reports an error: what is missing reads as the caller's default.
//
// A section path ending in "/" is a record; the key of the record path itself ("Presets/Old/")
// holds its primary key ("Old"). A password stored under name N is kept, enciphered, under "__N".

#include "foundation/LNumberText.h"
#include "foundation/LStringLong.h"
#include "foundation/LStringShort.h"
#include "platform/preferences/LPreferences.h"

using LSettingScope = LPreferencesDomain;

constexpr size_t kLSettingFullKeySize = 520;

// section + name as "%s%s" when section ends with "/", else "%s/%s"; truncated to 519 characters.
void _LSettingGetFullKeyName(char out[kLSettingFullKeySize], const char* section, const char* name);

// Whether the key exists; out receives its text (at most 259 characters) or defaultValue.
bool _LSettingGetString(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                        char out[kLStringShortSize]);
bool _LSettingGetString(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                        LStringLong& out);
void _LSettingSetString(LSettingScope& scope, const char* section, const char* name, const char* value);
bool _LSettingGetUnicodeString(LSettingScope& scope, const char* section, const char* name,
                               const unsigned short* defaultValue, LStringLongUTF16& out);
void _LSettingSetUnicodeString(LSettingScope& scope, const char* section, const char* name,
                               const unsigned short* value);
// Deletes the value and its password twin "__" + name.
void _LSettingDeleteItem(LSettingScope& scope, const char* section, const char* name);
// Deletes every key that begins, ignoring case, with section + "/".
void _LSettingDeleteSection(LSettingScope& scope, const char* section);
// Whether path, or else path + "/", has a value.
bool _LSettingTestKeyExists(LSettingScope& scope, const char* path);
// Whether any key equals path + "/" or begins with it, ignoring case.
bool _LSettingTestKeyHasValue(LSettingScope& scope, const char* path);

void _LSettingSetPassword(LSettingScope& scope, const char* section, const char* name, const char* plain);
void _LSettingGetPassword(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                          char out[kLStringShortSize]);

// The immediate child after `after` (ignoring case) among the keys below sectionPrefix; the
// smallest one when after is empty. False when there is none.
bool _LSettingPlistGetNextKey(LSettingScope& scope, const char* sectionPrefix, const char* after,
                              char out[kLStringShortSize]);
// From position index of the key list on, the next record directly below section: a key
// "section/component" or "section/component/". out receives the component; index is left on the
// matching key (continue with index + 1). False when there is none.
bool _LSettingFindRecord(LSettingScope& scope, char out[kLStringShortSize], int& index, const char* section);
// Renames the record at path to newKey inside the same parent; outPath receives the new path.
bool _LSettingChangePrimaryKey(LSettingScope& scope, const char* path, const char* newKey,
                               char outPath[kLStringShortSize]);
// The last component of path (one trailing "/" dropped).
void _LSettingMakePrimaryKeyFromPath(char out[kLStringShortSize], const char* path);
// Marks every ancestor record of path: "A/B/C" stores "A" under "A/" and "B" under "A/B/" when
// those keys do not exist yet (and "C" under "A/B/C/" when path ends with "/").
void _LSettingMakeParentKeyPath(LSettingScope& scope, const char* path);

// ---- the current user's store ----

bool _LUserSettingGetString(const char* section, const char* name, const char* defaultValue,
                            char out[kLStringShortSize]);
bool _LUserSettingGetString(const char* section, const char* name, const char* defaultValue, LStringLong& out);
void LUserSettingSetString(const char* section, const char* name, const char* value);
void LUserSettingDeleteItem(const char* section, const char* name);
void LUserSettingDeleteSection(const char* section);
bool LUserSettingTestExists(const char* section, const char* name);
bool LUserSettingTestKeyExists(const char* path);
bool LUserSettingTestKeyFullPathExists(const char* path);
void LUserSettingSetPassword(const char* section, const char* name, const char* plain);
void LUserSettingGetPassword(const char* section, const char* name, const char* defaultValue,
                             char out[kLStringShortSize]);
bool LSettingGetUnicodeString(const char* section, const char* name, const unsigned short* defaultValue,
                              LStringLongUTF16& out);
void LSettingSetUnicodeString(const char* section, const char* name, const unsigned short* value);

template <class T>
T LUserSettingGet(const char* section, const char* name, T defaultValue);

// An absent or empty text gives defaultValue, anything else its leading base-10 number (0 when
// there is none).
template <>
inline int LUserSettingGet<int>(const char* section, const char* name, int defaultValue) {
  char text[kLStringShortSize];
  _LUserSettingGetString(section, name, "", text);
  if (!text[0]) return defaultValue;
  return LTextToInt(text);
}
