#pragma once
// Settings kept in XML files: each top-level element is a section, each of its children a name,
// and the value is the child's attribute "value". Nothing is cached: every get loads the file and
// every change loads it, changes it and replaces it whole (atomically, under the file's lock, so
// that two processes changing it at once both keep their change).
//
// The shared settings file is "<data folder>/Shared/SharedSettings.xml", the hidden one
// "<data folder>/.quillfern/videohelper.xml".

#include <string>

#include "foundation/LStringShort.h"
#include "xml/LXMLElement.h"

std::string LSharedSettingsPath();
std::string LUserHiddenSettingsPath();

// Loads the file into document (an absent or unreadable file gives an empty document).
void LXMLSettingsLoad(const std::string& path, LXMLDocument& document);
// Whether a section (or item) name is stored as the element's own name (it reads back as it is);
// any other name is stored in the attribute "name" of an element "_" (docs/settings.md).
bool LXMLSettingNameIsStoredAsIs(const char* name, bool section);
// Writes the document over the file; false when it could not be written (the old file stays).
bool LXMLSettingsSave(const std::string& path, const LXMLDocument& document);

bool LXMLSettingGetString(const std::string& path, const char* section, const char* name, const char* defaultValue,
                          char out[kLStringShortSize]);
void LXMLSettingSetString(const std::string& path, const char* section, const char* name, const char* value);
// Removes the name and its password twin "__" + name; nothing is written when the section is absent.
void LXMLSettingDeleteItem(const std::string& path, const char* section, const char* name);
void LXMLSettingDeleteSection(const std::string& path, const char* section);

void LSharedSettingsLoad(LXMLDocument& document);
bool LSharedSettingsSave(const LXMLDocument& document);
bool _LSharedSettingGetString(const char* section, const char* name, const char* defaultValue,
                              char out[kLStringShortSize]);
void LSharedSettingSetString(const char* section, const char* name, const char* value);
void LSharedSettingDeleteItem(const char* section, const char* name);
void LSharedSettingDeleteSection(const char* section);
void LSharedSettingSetPassword(const char* section, const char* name, const char* plain);
void LSharedSettingGetPassword(const char* section, const char* name, const char* defaultValue,
                               char out[kLStringShortSize]);

bool _LUserHiddenSettingGetString(const char* section, const char* name, const char* defaultValue,
                                  char out[kLStringShortSize]);
void LUserHiddenSettingSetString(const char* section, const char* name, const char* value);
