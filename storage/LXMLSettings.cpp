#include "storage/LXMLSettings.h"

#include "foundation/LProcessInterface.h"
#include "platform/files/LAtomicFile.h"
#include "platform/folders/LFolders.h"
#include "storage/LSettingCipher.h"

namespace {

std::string FolderFileIn(const char* subfolder, const char* file) {
  std::string data = LGetUserDataFolder();
  if (data.empty()) return "";
  std::string folder = data + "/" + subfolder;
  return LMakeFolders(folder, 0700) ? folder + "/" + file : "";
}

std::string PasswordName(const char* name) { return std::string("__") + (name ? name : ""); }

// The whole attribute "value" of section/name; false when the section, the name or the attribute
// is missing.
bool ReadValue(const std::string& path, const char* section, const char* name, std::string& value) {
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  const LXMLElement* sectionElement = document.GetElement(section);
  const LXMLElement* item = sectionElement ? sectionElement->GetElement(name) : nullptr;
  if (!item || !item->attributes.TestFieldExists("value")) return false;
  value = item->attributes.GetParm("value", "");
  return true;
}

LXMLElement* FindOrAdd(LXMLElement& parent, const char* name) {
  LXMLElement* element = parent.GetElement(name);
  return element ? element : parent.AddElement(name);
}

}  // namespace

std::string LSharedSettingsPath() { return FolderFileIn("Shared", "SharedSettings.xml"); }
std::string LUserHiddenSettingsPath() { return FolderFileIn(".quillfern", "videohelper.xml"); }

void LXMLSettingsLoad(const std::string& path, LXMLDocument& document) {
  document.children.Clear();
  if (path.empty()) return;
  LProcessInterfaceVoid process;
  char error[kLStringShortSize];
  document.LoadFromFile(process, path.c_str(), error);  // a damaged file still gives what could be read
}

bool LXMLSettingsSave(const std::string& path, const LXMLDocument& document) {
  if (path.empty()) return false;
  LStringLong text("");
  document.Save(text);
  return LReplaceFileContents(path, text.c_str(), text.length, 0666);
}

bool LXMLSettingGetString(const std::string& path, const char* section, const char* name, const char* defaultValue,
                          char out[kLStringShortSize]) {
  std::string value;
  bool found = ReadValue(path, section, name, value);
  LStringCopyTruncated(out, found ? value.c_str() : (defaultValue ? defaultValue : ""), kLStringShortSize - 1);
  return found;
}

void LXMLSettingSetString(const std::string& path, const char* section, const char* name, const char* value) {
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  LXMLElement* item = FindOrAdd(*FindOrAdd(document, section), name);
  item->attributes.SetString("value", value ? value : "");
  LXMLSettingsSave(path, document);
}

void LXMLSettingDeleteItem(const std::string& path, const char* section, const char* name) {
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  LXMLElement* sectionElement = document.GetElement(section);
  if (!sectionElement) return;
  sectionElement->DeleteElement(name);
  sectionElement->DeleteElement(PasswordName(name).c_str());
  LXMLSettingsSave(path, document);
}

void LXMLSettingDeleteSection(const std::string& path, const char* section) {
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  document.DeleteElement(section);
  LXMLSettingsSave(path, document);
}

void LSharedSettingsLoad(LXMLDocument& document) { LXMLSettingsLoad(LSharedSettingsPath(), document); }
bool LSharedSettingsSave(const LXMLDocument& document) {
  std::string path = LSharedSettingsPath();
  LFileLock lock(path);
  return LXMLSettingsSave(path, document);
}

bool _LSharedSettingGetString(const char* section, const char* name, const char* defaultValue,
                              char out[kLStringShortSize]) {
  return LXMLSettingGetString(LSharedSettingsPath(), section, name, defaultValue, out);
}

void LSharedSettingSetString(const char* section, const char* name, const char* value) {
  LXMLSettingSetString(LSharedSettingsPath(), section, name, value);
}

void LSharedSettingDeleteItem(const char* section, const char* name) {
  LXMLSettingDeleteItem(LSharedSettingsPath(), section, name);
}

void LSharedSettingDeleteSection(const char* section) { LXMLSettingDeleteSection(LSharedSettingsPath(), section); }

void LSharedSettingSetPassword(const char* section, const char* name, const char* plain) {
  LStringLong enciphered;
  LSettingEncrypt(enciphered, plain);
  LSharedSettingSetString(section, PasswordName(name).c_str(), enciphered.c_str());
}

void LSharedSettingGetPassword(const char* section, const char* name, const char* defaultValue,
                               char out[kLStringShortSize]) {
  // The whole enciphered text: a long password's Base64 form is longer than out.
  std::string value;
  ReadValue(LSharedSettingsPath(), section, PasswordName(name).c_str(), value);
  if (value.empty()) {
    LStringCopyTruncated(out, defaultValue ? defaultValue : "", kLStringShortSize - 1);
    return;
  }
  LSettingDecrypt(value.data());
  LStringCopyTruncated(out, value.c_str(), kLStringShortSize - 1);
}

bool _LUserHiddenSettingGetString(const char* section, const char* name, const char* defaultValue,
                                  char out[kLStringShortSize]) {
  return LXMLSettingGetString(LUserHiddenSettingsPath(), section, name, defaultValue, out);
}

void LUserHiddenSettingSetString(const char* section, const char* name, const char* value) {
  LXMLSettingSetString(LUserHiddenSettingsPath(), section, name, value);
}
