/*
 * Checks the settings layer over a file-backed preferences domain. It covers building full key
 * names from a section and a name, plain and enciphered values, deleting by item and by section,
 * key tests, and records kept as key subtrees with marker keys. It also covers UTF-16 text stored
 * as UTF-8 and the current user's store. Each test makes a fresh domain in a temporary folder and
 * reads through a helper with a fallback. A second domain object opened on the same folder shows
 * what has reached the file.
 */
#include "storage/LSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/LSharedSettingsRecord.h"
#include "tests/support/LTestFolders.h"

namespace {

// The folder is declared before the domain, so it is built first and its path exists when the
// domain opens.
struct TempDomain {
  LTempFolder folder{"settings"};
  LPreferencesDomain domain{folder.path.string(), "com.example.settings"};
  // What another process would read from the file.
  std::vector<std::string> KeysOnDisk() {
    // A new domain object per call lists only keys that were written through to the file, not keys
    // held in the first object.
    return LPreferencesDomain(folder.path.string(), "com.example.settings").CopyKeyList();
  }
};

std::string Get(LSettingScope& scope, const char* section, const char* name, const char* fallback = "<none>") {
  char out[kLStringShortSize];
  _LSettingGetString(scope, section, name, fallback, out);
  return out;
}

TEST(LSettings, FullKeyNames) {
  struct Case {
    const char* section;
    const char* name;
    const char* key;
  };
  // Section and name are joined with a slash unless the section already ends in one. An empty
  // section still gives a leading slash, and an empty name leaves the section path with its slash
  // as the key.
  const Case cases[] = {{"VideoOutput", "Type", "VideoOutput/Type"}, {"Presets/", "A", "Presets/A"},
                        {"", "A", "/A"}, {"Presets/Old/", "", "Presets/Old/"}};
  for (const Case& c : cases) {
    char key[kLSettingFullKeySize];
    _LSettingGetFullKeyName(key, c.section, c.name);
    EXPECT_STREQ(key, c.key);
  }
  // A 600-character section is cut so the key fills the buffer with kLSettingFullKeySize - 1
  // characters and its terminator.
  char key[kLSettingFullKeySize];
  std::string longSection(600, 's');
  _LSettingGetFullKeyName(key, longSection.c_str(), "n");
  EXPECT_EQ(std::strlen(key), kLSettingFullKeySize - 1);
}

TEST(LSettings, SetIsSynchronisedAtOnceAndItemsTakeTheirPasswordAlong) {
  TempDomain t;
  // A set is visible at once to a second domain object, so no separate save step is needed.
  _LSettingSetString(t.domain, "VideoOutput", "Type", "4");
  EXPECT_EQ(t.KeysOnDisk(), std::vector<std::string>{"VideoOutput/Type"});
  EXPECT_EQ(Get(t.domain, "VideoOutput", "Type"), "4");
  EXPECT_EQ(Get(t.domain, "VideoOutput", "Missing"), "<none>");

  // The password is kept under the name "__Key" in enciphered Base64. Eight characters need two
  // 8-byte blocks, and those 16 bytes are written as 24 Base64 characters.
  _LSettingSetPassword(t.domain, "Upload", "Key", "12345678");
  EXPECT_EQ(Get(t.domain, "Upload", "__Key").size(), 24u);
  char password[kLStringShortSize];
  _LSettingGetPassword(t.domain, "Upload", "Key", "d", password);
  EXPECT_STREQ(password, "12345678");
  // Deleting the item removes both the plain "Key" value and its "__Key" password. Only the first
  // key stays on disk, and the password read falls back to "d".
  _LSettingSetString(t.domain, "Upload", "Key", "visible");
  _LSettingDeleteItem(t.domain, "Upload", "Key");
  EXPECT_EQ(t.KeysOnDisk(), std::vector<std::string>{"VideoOutput/Type"});
  _LSettingGetPassword(t.domain, "Upload", "Key", "d", password);
  EXPECT_STREQ(password, "d");

  // A password longer than a short string still reads back (its Base64 form is 352 characters).
  std::string longPassword(250, 'w');
  // The stored Base64 form is longer than a short string, yet the deciphered 250 characters fit
  // the short output buffer.
  _LSettingSetPassword(t.domain, "Upload", "Long", longPassword.c_str());
  _LSettingGetPassword(t.domain, "Upload", "Long", "", password);
  EXPECT_EQ(password, longPassword);
}

TEST(LSettings, DeleteSectionIgnoresCaseButNotLongerNames) {
  TempDomain t;
  // Each key is split at its last slash into section and name. "Video" has no slash, so it is
  // stored with an empty section as "/Video".
  for (const char* key : {"Video/A", "video/B", "Video/Sub/C", "VideoOutput/D", "Video"}) {
    std::string k = key;
    size_t slash = k.rfind('/');
    _LSettingSetString(t.domain, slash == std::string::npos ? "" : k.substr(0, slash).c_str(),
                       slash == std::string::npos ? k.c_str() : k.substr(slash + 1).c_str(), "x");
  }
  // "VIDEO" matches the sections "Video/" and "video/" whatever the case, including the nested
  // "Video/Sub/C". It leaves "VideoOutput/D", whose section name is longer, and "/Video", whose
  // section is empty.
  _LSettingDeleteSection(t.domain, "VIDEO");
  EXPECT_EQ(t.KeysOnDisk(), (std::vector<std::string>{"/Video", "VideoOutput/D"}));
}

TEST(LSettings, KeyTests) {
  TempDomain t;
  // An empty name under "Presets/A/" stores the key "Presets/A/".
  _LSettingSetString(t.domain, "Presets/A/", "", "A");
  _LSettingSetString(t.domain, "Plain", "Key", "v");
  // A key test matches a whole key, or the key plus a trailing slash. "Plain" alone matches
  // neither, since only "Plain/Key" exists.
  EXPECT_TRUE(_LSettingTestKeyExists(t.domain, "Presets/A"));   // through "Presets/A/"
  EXPECT_TRUE(_LSettingTestKeyExists(t.domain, "Plain/Key"));
  EXPECT_FALSE(_LSettingTestKeyExists(t.domain, "Plain"));
  // A value test matches a section prefix without regard to case, so "plain" finds "Plain/Key". A
  // cut name such as "Pla" does not match.
  EXPECT_TRUE(_LSettingTestKeyHasValue(t.domain, "plain"));
  EXPECT_TRUE(_LSettingTestKeyHasValue(t.domain, "Presets/"));
  EXPECT_FALSE(_LSettingTestKeyHasValue(t.domain, "Pla"));
}

TEST(LSettings, RecordsListRenameAndMarkTheirParents) {
  TempDomain t;
  // The primary key is the last path component without its trailing slash.
  LSharedSettingsRecord old(t.domain, "Presets/Old/");
  EXPECT_STREQ(old.PrimaryKey(), "Old");
  old.SetString("Width", "1280");
  old.SetString("Height", "720");
  LSharedSettingsRecord other(t.domain, "Presets/older");
  other.SetString("Width", "640");
  // Setting a field writes a marker under each ancestor: a key with an empty name whose value is
  // that level's own name.
  EXPECT_EQ(Get(t.domain, "Presets/", ""), "Presets");  // ancestors are marked
  EXPECT_EQ(Get(t.domain, "Presets/Old/", ""), "Old");

  char name[kLStringShortSize];
  std::vector<std::string> children;
  // Each call gives the child that follows the previous name. The loop starts from an empty name
  // and stops when the call returns false.
  for (std::string after; _LSettingPlistGetNextKey(t.domain, "Presets/", after.c_str(), name); after = name)
    children.push_back(name);
  EXPECT_EQ(children, (std::vector<std::string>{"Old", "older"}));

  std::vector<std::string> records;
  // Records are found by index, from zero, until the call returns false.
  for (int index = 0; _LSettingFindRecord(t.domain, name, index, "Presets"); ++index) records.push_back(name);
  EXPECT_EQ(records, (std::vector<std::string>{"Old", "older"}));  // each record's marker key

  // Renaming moves the fields and the marker to "Presets/New/" and leaves nothing under the old
  // path.
  old.SetPrimaryKey("New");
  EXPECT_STREQ(old.RecordPath(), "Presets/New/");
  EXPECT_EQ(Get(t.domain, "Presets/New", "Width"), "1280");
  EXPECT_EQ(Get(t.domain, "Presets/New/", ""), "New");
  EXPECT_EQ(Get(t.domain, "Presets/Old", "Width"), "<none>");
  EXPECT_EQ(Get(t.domain, "Presets/older", "Width"), "640");  // a longer name is another record

  // Deleting a field and deleting a sub-record each remove only the named entry. The sibling
  // "older" stays.
  EXPECT_TRUE(old.TestFieldExists("Height"));
  old.DeleteField("Height");
  EXPECT_FALSE(old.TestFieldExists("Height"));
  LSharedSettingsRecord parent(t.domain, "Presets");
  EXPECT_TRUE(parent.TestSubRecordExists("New"));
  parent.DeleteSubRecord("New");
  EXPECT_FALSE(parent.TestSubRecordExists("New"));
  EXPECT_TRUE(parent.TestSubRecordExists("older"));

  char outPath[kLStringShortSize];
  // Both calls return false: one for an empty new key and one for the unwritten path "NoParent/".
  // The output path is left empty.
  EXPECT_FALSE(_LSettingChangePrimaryKey(t.domain, "Presets/older/", "", outPath));
  EXPECT_FALSE(_LSettingChangePrimaryKey(t.domain, "NoParent/", "X", outPath));
  EXPECT_STREQ(outPath, "");
  // The last path component is taken, ignoring a trailing slash. A path with no slash is returned
  // whole.
  _LSettingMakePrimaryKeyFromPath(name, "A/B/C/");
  EXPECT_STREQ(name, "C");
  _LSettingMakePrimaryKeyFromPath(name, "Single");
  EXPECT_STREQ(name, "Single");
}

TEST(LSettings, UnicodeTextRoundTripsThroughUtf8) {
  TempDomain t;
  // The input is five UTF-16 units, including one surrogate pair. It is stored as 1 + 2 + 3 + 4 =
  // 10 UTF-8 bytes and reads back as the same five units.
  const unsigned short text[] = {'G', 0x00E9, 0x4E2D, 0xD83C, 0xDFAC, 0};  // G, é, a CJK sign, a clapper board
  _LSettingSetUnicodeString(t.domain, "Titles", "One", text);
  EXPECT_EQ(Get(t.domain, "Titles", "One"), "G\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xAC");
  LStringLongUTF16 back;
  ASSERT_TRUE(_LSettingGetUnicodeString(t.domain, "Titles", "One", nullptr, back));
  ASSERT_EQ(back.length, 5u);
  EXPECT_EQ(std::memcmp(back.buffer, text, sizeof text), 0);
}

// The current user's store lives under $XDG_CONFIG_HOME, read once on first use.
TEST(LUserSettings, StoreOfTheCurrentUser) {
  // A folder per process, removed before and after, keeps runs from sharing one store.
  std::filesystem::path config = std::filesystem::temp_directory_path() / ("vh-user-" + std::to_string(getpid()));
  std::filesystem::remove_all(config);
  // The variable must be set before the first user-setting call.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Integer reads take leading digits ("12abc" gives 12). An absent or empty value gives the
  // default, and "99999999999" is clamped to INT_MAX.
  LUserSettingSetString("VideoOutput", "Quality", "12abc");
  EXPECT_EQ(LUserSettingGet<int>("VideoOutput", "Quality", 5), 12);
  EXPECT_EQ(LUserSettingGet<int>("VideoOutput", "Absent", 5), 5);
  LUserSettingSetString("VideoOutput", "Empty", "");
  EXPECT_EQ(LUserSettingGet<int>("VideoOutput", "Empty", 7), 7);
  LUserSettingSetString("VideoOutput", "Huge", "99999999999");
  EXPECT_EQ(LUserSettingGet<int>("VideoOutput", "Huge", 0), INT_MAX);
  EXPECT_TRUE(LUserSettingTestExists("VideoOutput", "Quality"));
  // A full-path test needs a whole key: the section "VideoOutput" alone is not one.
  EXPECT_TRUE(LUserSettingTestKeyFullPathExists("VideoOutput/Quality"));
  EXPECT_FALSE(LUserSettingTestKeyFullPathExists("VideoOutput"));
  EXPECT_TRUE(std::filesystem::exists(config / "videohelper/com.quillfern.videohelper.prefs"));
  // Deleting the section removes every item under it.
  LUserSettingDeleteSection("VideoOutput");
  EXPECT_FALSE(LUserSettingTestExists("VideoOutput", "Quality"));
  std::filesystem::remove_all(config);
}

}  // namespace
