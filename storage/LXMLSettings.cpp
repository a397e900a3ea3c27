/*
 * Keeps settings in small XML files under the user data folder. Each top-level element is a
 * section, and each item element carries its text in the attribute "value". Every read loads the
 * whole file through LXMLSettingsLoad. Every change takes an LFileLock on the path, loads the
 * file, edits the element tree and rewrites the file through LRewriteFileContents. Names that
 * cannot stand as element names are stored escaped through FindOrAdd and found again through
 * Matches. Passwords go under "__" + name, enciphered by LSettingEncrypt.
 */
#include "storage/LXMLSettings.h"

#include <cstring>

#include "foundation/LProcessInterface.h"
#include "platform/files/LAtomicFile.h"
#include "platform/folders/LFolders.h"
#include "storage/LSettingCipher.h"

namespace {

std::string FolderFileIn(const char* subfolder, const char* file) {
  std::string data = LGetUserDataFolder();
  if (data.empty()) return "";
  std::string folder = data + "/" + subfolder;
  // The folder is made with mode 0700. When the data folder is unknown or cannot be made, the path
  // is empty, so every load gives an empty document and every save returns false.
  return LMakeFolders(folder, 0700) ? folder + "/" + file : "";
}

std::string PasswordName(const char* name) { return std::string("__") + (name ? name : ""); }

// Section and item names become element names. Those the file reads back are stored as they are
// (as they always were); any other ("Presets/Old", "My Section", "x=y", "") is stored as an
// element "_" whose attribute "name" holds it. Sections have no attributes and items only "value",
// so neither form can be taken for the other.
constexpr const char* kEscapedElement = "_";
constexpr const char* kEscapedNameAttribute = "name";

bool IsEscaped(const LXMLElement& element) {
  // Only the attribute decides, so an as-is item element named "_" (which has just "value") is
  // still matched by its plain name.
  return !element.IsTextNode() && element.attributes.TestFieldExists(kEscapedNameAttribute);
}

bool Matches(const LXMLElement& element, const char* name) {
  if (element.IsTextNode()) return false;
  if (IsEscaped(element))
    return std::strcmp(element.Name(), kEscapedElement) == 0 &&
           std::strcmp(element.attributes.GetParm(kEscapedNameAttribute, ""), name) == 0;
  return std::strcmp(element.Name(), name) == 0;
}

const LXMLElement* FindNamed(const LXMLElement& parent, const char* name) {
  for (auto it = parent.children.Begin(); it; ++it)
    if (Matches(*it, name)) return &*it;
  return nullptr;
}

LXMLElement* FindOrAdd(LXMLElement& parent, const char* name, bool section) {
  if (const LXMLElement* found = FindNamed(parent, name)) return const_cast<LXMLElement*>(found);
  // A name already present in either form is reused above; only a new element chooses its form
  // here.
  if (LXMLSettingNameIsStoredAsIs(name, section)) return parent.AddElement(name);
  LXMLElement* escaped = parent.AddElement(kEscapedElement);
  escaped->attributes.SetString(kEscapedNameAttribute, name);
  return escaped;
}

void DeleteNamed(LXMLElement& parent, const char* name) {
  // Every matching child is deleted, not only the first, and the iterator is moved on only past a
  // kept child.
  for (LListIterator<LXMLElement> it = parent.children.Begin(); it;) {
    if (Matches(*it, name))
      parent.children.Delete(it);
    else
      ++it;
  }
}

// The whole attribute "value" of section/name; false when the section, the name or the attribute
// is missing.
bool ReadValue(const std::string& path, const char* section, const char* name, std::string& value) {
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  const LXMLElement* sectionElement = FindNamed(document, section ? section : "");
  const LXMLElement* item = sectionElement ? FindNamed(*sectionElement, name ? name : "") : nullptr;
  // Testing for the attribute tells an empty value apart from a missing one.
  if (!item || !item->attributes.TestFieldExists("value")) return false;
  value = item->attributes.GetParm("value", "");
  return true;
}

}  // namespace

bool LXMLSettingNameIsStoredAsIs(const char* name, bool section) {
  // Tags starting with '!' are read as declarations; those starting with '?' as processing
  // instructions, which keep no children (an item's attribute survives).
  if (!name || !name[0] || name[0] == '!' || (section && name[0] == '?')) return false;
  size_t length = 0;
  for (const char* c = name; *c; ++c, ++length)
    if (std::strchr("\t\n\r /=>\"'&", *c)) return false;  // they end a tag, or are read as something else
  return length < kLStringShortSize;  // longer tags are cut when read
}

std::string LSharedSettingsPath() { return FolderFileIn("Shared", "SharedSettings.xml"); }
std::string LUserHiddenSettingsPath() { return FolderFileIn(".quillfern", "videohelper.xml"); }

void LXMLSettingsLoad(const std::string& path, LXMLDocument& document) {
  // The document is cleared first, so a missing or unreadable file reads as empty.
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
  return LRewriteFileContents(path, text.c_str(), text.length, 0666);
}

bool LXMLSettingGetString(const std::string& path, const char* section, const char* name, const char* defaultValue,
                          char out[kLStringShortSize]) {
  std::string value;
  bool found = ReadValue(path, section, name, value);
  LStringCopyTruncated(out, found ? value.c_str() : (defaultValue ? defaultValue : ""), kLStringShortSize - 1);
  return found;
}

void LXMLSettingSetString(const std::string& path, const char* section, const char* name, const char* value) {
  // The lock is taken before the load, so reading, changing and saving the file all happen under
  // it.
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  // The section is added if missing, then the item within it, and an existing item's value is
  // replaced.
  LXMLElement* item = FindOrAdd(*FindOrAdd(document, section ? section : "", true), name ? name : "", false);
  item->attributes.SetString("value", value ? value : "");
  LXMLSettingsSave(path, document);
}

void LXMLSettingDeleteItem(const std::string& path, const char* section, const char* name) {
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  LXMLElement* sectionElement = const_cast<LXMLElement*>(FindNamed(document, section ? section : ""));
  // A missing section leaves the file unwritten.
  if (!sectionElement) return;
  DeleteNamed(*sectionElement, name ? name : "");
  // As in the preferences store, the "__" password twin is deleted along with the item.
  DeleteNamed(*sectionElement, PasswordName(name).c_str());
  LXMLSettingsSave(path, document);
}

void LXMLSettingDeleteSection(const std::string& path, const char* section) {
  LFileLock lock(path);
  LXMLDocument document;
  LXMLSettingsLoad(path, document);
  DeleteNamed(document, section ? section : "");
  LXMLSettingsSave(path, document);
}

void LSharedSettingsLoad(LXMLDocument& document) { LXMLSettingsLoad(LSharedSettingsPath(), document); }
bool LSharedSettingsSave(const LXMLDocument& document) {
  std::string path = LSharedSettingsPath();
  // Saving locks the path, while LSharedSettingsLoad reads without a lock.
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
  // The return value is not needed: a missing item leaves value empty, so it reads as
  // defaultValue, like a stored empty password.
  ReadValue(LSharedSettingsPath(), section, PasswordName(name).c_str(), value);
  if (value.empty()) {
    LStringCopyTruncated(out, defaultValue ? defaultValue : "", kLStringShortSize - 1);
    return;
  }
  // LSettingDecrypt ends the plain text with a zero inside the string's buffer, so c_str() below
  // stops at the plain text.
  LSettingDecrypt(value.data());
  LStringCopyTruncated(out, value.c_str(), kLStringShortSize - 1);
}

bool _LUserHiddenSettingGetString(const char* section, const char* name, const char* defaultValue,
                                  char out[kLStringShortSize]) {
  // The hidden store reads and writes the same way as the shared one, only in a different file.
  return LXMLSettingGetString(LUserHiddenSettingsPath(), section, name, defaultValue, out);
}

void LUserHiddenSettingSetString(const char* section, const char* name, const char* value) {
  LXMLSettingSetString(LUserHiddenSettingsPath(), section, name, value);
}
