/*
 * Maps section and name addresses onto the flat keys of a preferences domain, and builds records,
 * passwords and key listings on top of that flat key list. Every read goes through CopyValue on
 * the full key made by _LSettingGetFullKeyName. Every write is followed by Synchronize, and bulk
 * changes synchronise once at the end. Record operations scan CopyKeyList with case-ignoring
 * prefixes, while single values are looked up by their exact key. The LUserSetting… functions pass
 * the current user's domain to the scope forms.
 */
#include "storage/LSettings.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/LUnicode.h"
#include "storage/LSettingCipher.h"

namespace {

// Every prefix test over the key list uses this, so section and record matches ignore case.
bool BeginsNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::string FullKey(const char* section, const char* name) {
  char key[kLSettingFullKeySize];
  _LSettingGetFullKeyName(key, section, name);
  return key;
}

std::string PasswordName(const char* name) { return std::string("__") + (name ? name : ""); }

std::string WithoutTrailingSlash(const char* path) {
  std::string text = path ? path : "";
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void _LSettingGetFullKeyName(char out[kLSettingFullKeySize], const char* section, const char* name) {
  section = section ? section : "";
  size_t length = std::strlen(section);
  // Example: "Presets/Old/" and "Width" give "Presets/Old/Width", "VideoOutput" and "Width" give
  // "VideoOutput/Width", and an empty section gives "/Width".
  const char* format = length && section[length - 1] == '/' ? "%s%s" : "%s/%s";
  std::snprintf(out, kLSettingFullKeySize, format, section, name ? name : "");
}

bool _LSettingGetString(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                        char out[kLStringShortSize]) {
  std::string value;
  bool found = scope.CopyValue(FullKey(section, name), value);
  // A key that is found but empty still counts as found; only a missing key takes the default.
  LStringCopyTruncated(out, found ? value.c_str() : (defaultValue ? defaultValue : ""), kLStringShortSize - 1);
  return found;
}

bool _LSettingGetString(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                        LStringLong& out) {
  std::string value;
  bool found = scope.CopyValue(FullKey(section, name), value);
  out = found ? value.c_str() : (defaultValue ? defaultValue : "");
  return found;
}

void _LSettingSetString(LSettingScope& scope, const char* section, const char* name, const char* value) {
  scope.SetValue(FullKey(section, name), value ? value : "");
  scope.Synchronize();
}

bool _LSettingGetUnicodeString(LSettingScope& scope, const char* section, const char* name,
                               const unsigned short* defaultValue, LStringLongUTF16& out) {
  std::string value;
  bool found = scope.CopyValue(FullKey(section, name), value);
  if (found) {
    std::vector<unsigned short> units = LUtf8ToUtf16(value.data(), value.size());
    // The terminating zero is added because out is assigned from a bare pointer.
    units.push_back(0);
    out = units.data();
  } else {
    out = defaultValue;
  }
  return found;
}

void _LSettingSetUnicodeString(LSettingScope& scope, const char* section, const char* name,
                               const unsigned short* value) {
  std::string text = LUtf16ToUtf8(value, LStringLength(value));
  _LSettingSetString(scope, section, name, text.c_str());
}

void _LSettingDeleteItem(LSettingScope& scope, const char* section, const char* name) {
  scope.RemoveValue(FullKey(section, name));
  scope.Synchronize();
  // The password twin is removed whether or not the item was a password, so deleting a plain value
  // also drops any "__" value of the same name.
  scope.RemoveValue(FullKey(section, PasswordName(name).c_str()));
  scope.Synchronize();
}

void _LSettingDeleteSection(LSettingScope& scope, const char* section) {
  std::string prefix = section ? section : "";
  // The prefix always ends in "/", so "Presets" does not take "PresetsOld/..." with it; a null
  // section gives "/".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  bool deleted = false;
  for (const std::string& key : scope.CopyKeyList()) {
    if (!BeginsNoCase(key, prefix)) continue;
    scope.RemoveValue(key);
    deleted = true;
  }
  // The domain is not synchronised when no key matched.
  if (deleted) scope.Synchronize();
}

bool _LSettingTestKeyExists(LSettingScope& scope, const char* path) {
  std::string value;
  std::string key = path ? path : "";
  // The second lookup finds a record's marker key, which ends in "/".
  return scope.CopyValue(key, value) || scope.CopyValue(key + "/", value);
}

bool _LSettingTestKeyHasValue(LSettingScope& scope, const char* path) {
  std::string prefix = WithoutTrailingSlash(path) + "/";
  for (const std::string& key : scope.CopyKeyList())
    if (BeginsNoCase(key, prefix)) return true;
  return false;
}

void _LSettingSetPassword(LSettingScope& scope, const char* section, const char* name, const char* plain) {
  LStringLong enciphered;
  LSettingEncrypt(enciphered, plain);
  _LSettingSetString(scope, section, PasswordName(name).c_str(), enciphered.c_str());
}

void _LSettingGetPassword(LSettingScope& scope, const char* section, const char* name, const char* defaultValue,
                          char out[kLStringShortSize]) {
  // Read the whole enciphered text: a long password's Base64 form is longer than out.
  LStringLong value;
  _LSettingGetString(scope, section, PasswordName(name).c_str(), "", value);
  // An absent value and an empty one both give the default. LSettingEncrypt stores "" for an empty
  // password, so an empty password reads back as defaultValue.
  if (value.IsEmpty()) {
    LStringCopyTruncated(out, defaultValue ? defaultValue : "", kLStringShortSize - 1);
    return;
  }
  LSettingDecrypt(value.buffer);
  LStringCopyTruncated(out, value.buffer, kLStringShortSize - 1);
}

bool _LSettingPlistGetNextKey(LSettingScope& scope, const char* sectionPrefix, const char* after,
                              char out[kLStringShortSize]) {
  std::string prefix = sectionPrefix ? sectionPrefix : "";
  after = after ? after : "";
  std::string best;
  bool found = false;
  for (const std::string& key : scope.CopyKeyList()) {
    if (!BeginsNoCase(key, prefix)) continue;
    size_t start = prefix.size();
    // Skips the "/" between prefix and child when the prefix lacks one. Example: prefix "Presets",
    // keys "Presets/Alpha/Width" and "Presets/Beta/", after "Alpha". The components are "Alpha"
    // and "Beta"; "Alpha" does not come after itself, so "Beta" is returned.
    if (start < key.size() && key[start] == '/' && (prefix.empty() || prefix.back() != '/')) ++start;
    // When no further "/" follows, find gives npos and substr takes the rest of the key.
    std::string component = key.substr(start, key.find('/', start) - start);
    if (component.empty() || strcasecmp(component.c_str(), after) <= 0) continue;
    if (!found || strcasecmp(component.c_str(), best.c_str()) < 0) best = component, found = true;
  }
  if (found) LStringCopyTruncated(out, best.c_str(), kLStringShortSize - 1);
  return found;
}

bool _LSettingFindRecord(LSettingScope& scope, char out[kLStringShortSize], int& index, const char* section) {
  std::string prefix = WithoutTrailingSlash(section) + "/";
  std::vector<std::string> keys = scope.CopyKeyList();
  // index is a position in the key list as copied by this call; a negative index starts at 0.
  for (size_t i = index < 0 ? 0 : static_cast<size_t>(index); i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (!BeginsNoCase(key, prefix)) continue;
    std::string component = key.substr(prefix.size());
    if (!component.empty() && component.back() == '/') component.pop_back();
    // Example with section "Presets": "Presets/Old/" gives "Old", "Presets/Gain" gives "Gain", and
    // "Presets/Old/Width" is skipped because it lies two levels down.
    if (component.empty() || component.find('/') != std::string::npos) continue;
    LStringCopyTruncated(out, component.c_str(), kLStringShortSize - 1);
    index = static_cast<int>(i);
    return true;
  }
  return false;
}

bool _LSettingChangePrimaryKey(LSettingScope& scope, const char* path, const char* newKey,
                               char outPath[kLStringShortSize]) {
  outPath[0] = 0;
  std::string record = WithoutTrailingSlash(path);
  size_t slash = record.rfind('/');
  // A path with no parent (no "/" once the trailing one is dropped) or an empty new key changes
  // nothing.
  if (!newKey || !*newKey || slash == std::string::npos) return false;
  std::vector<std::string> keys = scope.CopyKeyList();
  if (keys.empty()) return false;
  // Example: path "Presets/Old/" and newKey "New" give record "Presets/Old" and renamed
  // "Presets/New", and "Presets/Old/Width" moves to "Presets/New/Width".
  std::string renamed = record.substr(0, slash) + "/" + newKey;
  // Only keys inside the record move: "Presets/Old/" must not take "Presets/Older/" along.
  std::string inside = record + "/";
  for (const std::string& key : keys) {
    if (!BeginsNoCase(key, inside)) continue;
    std::string value;
    if (key.size() == inside.size())
      value = newKey;  // the record's marker holds its primary key
    else
      scope.CopyValue(key, value);
    // Each key is removed before its new key is written, and the single Synchronize below covers
    // every move.
    scope.RemoveValue(key);
    scope.SetValue(renamed + key.substr(record.size()), value);
  }
  scope.Synchronize();
  // outPath has no trailing "/", unlike the record path it was given.
  LStringCopyTruncated(outPath, renamed.c_str(), kLStringShortSize - 1);
  return true;
}

void _LSettingMakePrimaryKeyFromPath(char out[kLStringShortSize], const char* path) {
  std::string record = WithoutTrailingSlash(path);
  size_t slash = record.rfind('/');
  // Example: "Presets/Old/" gives "Old", and "Gain" gives "Gain".
  LStringCopyTruncated(out, record.c_str() + (slash == std::string::npos ? 0 : slash + 1), kLStringShortSize - 1);
}

void _LSettingMakeParentKeyPath(LSettingScope& scope, const char* path) {
  std::string text = path ? path : "";
  size_t begin = text.find_first_not_of('/');
  // Leading slashes are dropped so that no marker "/" is made; a path made only of slashes does
  // nothing.
  if (begin == std::string::npos) return;
  text = text.substr(begin);
  bool changed = false;
  // Each "/" ends one ancestor. Example: "A/B/C" gives marker "A/" holding "A" and marker "A/B/"
  // holding "B"; "C" has no "/" after it and gets no marker.
  for (size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
    std::string marker = text.substr(0, slash + 1);
    std::string value;
    // An existing marker keeps its value, and only added markers cause the Synchronize below.
    if (scope.CopyValue(marker, value)) continue;
    char primary[kLStringShortSize];
    _LSettingMakePrimaryKeyFromPath(primary, marker.c_str());
    scope.SetValue(marker, primary);
    changed = true;
  }
  if (changed) scope.Synchronize();
}

// ---- the current user's store ----

bool _LUserSettingGetString(const char* section, const char* name, const char* defaultValue,
                            char out[kLStringShortSize]) {
  return _LSettingGetString(LPreferencesDomain::CurrentUser(), section, name, defaultValue, out);
}

bool _LUserSettingGetString(const char* section, const char* name, const char* defaultValue, LStringLong& out) {
  return _LSettingGetString(LPreferencesDomain::CurrentUser(), section, name, defaultValue, out);
}

void LUserSettingSetString(const char* section, const char* name, const char* value) {
  _LSettingSetString(LPreferencesDomain::CurrentUser(), section, name, value);
}

void LUserSettingDeleteItem(const char* section, const char* name) {
  _LSettingDeleteItem(LPreferencesDomain::CurrentUser(), section, name);
}

void LUserSettingDeleteSection(const char* section) {
  _LSettingDeleteSection(LPreferencesDomain::CurrentUser(), section);
}

bool LUserSettingTestExists(const char* section, const char* name) {
  std::string value;
  // Unlike LUserSettingTestKeyExists, this joins the section and name first and tries no "/" form.
  return LPreferencesDomain::CurrentUser().CopyValue(FullKey(section, name), value);
}

bool LUserSettingTestKeyExists(const char* path) {
  return _LSettingTestKeyExists(LPreferencesDomain::CurrentUser(), path);
}

bool LUserSettingTestKeyFullPathExists(const char* path) {
  std::string value;
  // The path is looked up exactly as given, with no "/" form tried.
  return LPreferencesDomain::CurrentUser().CopyValue(path ? path : "", value);
}

void LUserSettingSetPassword(const char* section, const char* name, const char* plain) {
  _LSettingSetPassword(LPreferencesDomain::CurrentUser(), section, name, plain);
}

void LUserSettingGetPassword(const char* section, const char* name, const char* defaultValue,
                             char out[kLStringShortSize]) {
  _LSettingGetPassword(LPreferencesDomain::CurrentUser(), section, name, defaultValue, out);
}

bool LSettingGetUnicodeString(const char* section, const char* name, const unsigned short* defaultValue,
                              LStringLongUTF16& out) {
  return _LSettingGetUnicodeString(LPreferencesDomain::CurrentUser(), section, name, defaultValue, out);
}

void LSettingSetUnicodeString(const char* section, const char* name, const unsigned short* value) {
  _LSettingSetUnicodeString(LPreferencesDomain::CurrentUser(), section, name, value);
}
