/*
 * Checks settings kept in XML files: the shared and hidden per-user file paths under
 * XDG_DATA_HOME, the element layout and attribute escaping, passwords, deletes, and names that are
 * not XML names. It also checks which names are written raw, saving a linked private file, and
 * several processes writing the shared file at once. TempData points XDG_DATA_HOME at a folder per
 * process, so each test starts with no files.
 */
#include "storage/LXMLSettings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files/LAtomicFile.h"
#include "tests/support/LSavedInPlace.h"
#include "tests/support/LTestFolders.h"
#include "xml/LXMLElement.h"

namespace {

// The folder is cleared and XDG_DATA_HOME is set in the constructor, before any settings call in
// the test. The destructor removes the folder again.
struct TempData {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vh-xmlset-" + std::to_string(getpid()));
  TempData() {
    std::filesystem::remove_all(folder);
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~TempData() { std::filesystem::remove_all(folder); }
};

std::string Shared(const char* section, const char* name) {
  char out[kLStringShortSize];
  _LSharedSettingGetString(section, name, "<none>", out);
  return out;
}

TEST(LXMLSettings, SharedFileLayoutAndDeletes) {
  TempData t;
  // Both file paths are derived from XDG_DATA_HOME as set by TempData.
  EXPECT_EQ(LSharedSettingsPath(), (t.folder / "videohelper/Shared/SharedSettings.xml").string());
  EXPECT_EQ(LUserHiddenSettingsPath(), (t.folder / "videohelper/.quillfern/videohelper.xml").string());
  EXPECT_EQ(Shared("Paths", "Media"), "<none>");  // no file yet
  LSharedSettingSetString("Paths", "Media", "/srv/a & \"b\" <c>");
  LSharedSettingSetString("Paths", "Cache", "/tmp");
  LSharedSettingSetString("Upload", "User", "me");
  LSharedSettingSetPassword("Upload", "User", "hunter22");
  std::string text;
  ASSERT_TRUE(LReadFileContents(LSharedSettingsPath(), text));
  // Each section becomes one element and each item a tab-indented child, with the value in its
  // "value" attribute and &, ", < and > escaped. Only this start is compared, since more follows
  // under Upload.
  const std::string expected = "<Paths>\n"
                               "\t<Media value=\"/srv/a &amp; &quot;b&quot; &lt;c&gt;\"/>\n"
                               "\t<Cache value=\"/tmp\"/>\n"
                               "</Paths>\n"
                               "<Upload>\n"
                               "\t<User value=\"me\"/>\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(Shared("Paths", "Media"), "/srv/a & \"b\" <c>");
  char password[kLStringShortSize];
  LSharedSettingGetPassword("Upload", "User", "", password);
  EXPECT_STREQ(password, "hunter22");

  // Deleting an item also removes the password kept under "__User".
  LSharedSettingDeleteItem("Upload", "User");
  EXPECT_EQ(Shared("Upload", "User"), "<none>");
  EXPECT_EQ(Shared("Upload", "__User"), "<none>");
  LSharedSettingDeleteSection("Paths");
  EXPECT_EQ(Shared("Paths", "Cache"), "<none>");

  // Hidden user settings go to their own file and read back through their own getter.
  LUserHiddenSettingSetString("Window", "Left", "10");
  char out[kLStringShortSize];
  EXPECT_TRUE(_LUserHiddenSettingGetString("Window", "Left", "", out));
  EXPECT_STREQ(out, "10");
}

// Several processes adding to the same file at once: every value is there at the end.
// Names that are not XML names used to be written raw ("<Presets/Old value=...>"): they could not
// be read back and every set left stray elements. They round-trip now, beside names of every
// other kind, and deleting one leaves the others.
TEST(LXMLSettings, ALinkedPrivateFileStaysWhatItIs) {
  LTempFolder folder("xmlset-linked");
  // The callback saves an empty document to whatever path the helper gives it.
  ExpectSavedInPlace(folder, "videohelper.xml", [](const std::string& path) { return LXMLSettingsSave(path, LXMLDocument()); });
}

TEST(LXMLSettings, AnyNameRoundTrips) {
  TempData t;
  // The names include slashes, spaces, '=', the empty name, quotes, an apostrophe, '&', a tab, a
  // leading '!' or '?', and underscores.
  const char* names[] = {"Presets/Old", "My Section", "a b", "x=y", "", "_", "say \"hi\"", "it's", "a&b",
                         "tab\there", "!bang", "?pi", "plain", "__"};
  // The second round must replace each value, not add another element.
  for (int round = 0; round < 2; ++round)  // setting twice adds nothing
    for (const char* section : names)
      for (const char* name : names) LSharedSettingSetString(section, name, (std::string(section) + "|" + name).c_str());
  for (const char* section : names)
    for (const char* name : names) EXPECT_EQ(Shared(section, name), std::string(section) + "|" + name) << section << "/" << name;
  LXMLDocument document;
  LSharedSettingsLoad(document);
  size_t sections = 0;
  // Top-level elements are counted, skipping text nodes and names starting with '?'. There must be
  // exactly one per section name.
  for (auto it = document.children.Begin(); it; ++it) sections += !it->IsTextNode() && it->Name()[0] != '?';
  EXPECT_EQ(sections, std::size(names)) << "no stray elements";
  // Each delete touches only the named item or section, even though these names were escaped.
  LSharedSettingDeleteItem("Presets/Old", "a b");
  LSharedSettingDeleteSection("My Section");
  EXPECT_EQ(Shared("Presets/Old", "a b"), "<none>");
  EXPECT_EQ(Shared("Presets/Old", "x=y"), "Presets/Old|x=y");
  EXPECT_EQ(Shared("My Section", "plain"), "<none>");
  EXPECT_EQ(Shared("_", "_"), "_|_");
  EXPECT_EQ(Shared("a b", "Presets/Old"), "a b|Presets/Old");
  // Passwords also round-trip under names that need escaping.
  LSharedSettingSetPassword("x=y", "a b", "secret words");
  char out[kLStringShortSize];
  LSharedSettingGetPassword("x=y", "a b", "", out);
  EXPECT_STREQ(out, "secret words");
}

// Every name that the raw form reads back is still stored raw, byte for byte, and every name
// that it does not is escaped: checked for each byte at the start, inside and alone, as an item
// and as a section.
TEST(LXMLSettings, NamesThatWorkedAreStoredAsBefore) {
  // Writes the names unescaped, saves the document to text and loads it again. It reports whether
  // the item is found with value "v" and its section holds exactly one element.
  auto worksRaw = [](const std::string& sectionName, const std::string& itemName) {
    LXMLDocument written;
    written.AddElement(sectionName.c_str())->AddElement(itemName.c_str())->attributes.SetString("value", "v");
    LStringLong text("");
    written.Save(text);
    LXMLDocument read;
    char error[kLStringShortSize] = "";
    read.LoadFromText(text.c_str(), error);
    const LXMLElement* section = read.GetElement(sectionName.c_str());
    const LXMLElement* item = section ? section->GetElement(itemName.c_str()) : nullptr;
    size_t elements = 0;
    for (auto it = section ? section->children.Begin() : LListIterator<LXMLElement>(); it; ++it) elements += !it->IsTextNode();
    return item && std::strcmp(item->attributes.GetParm("value", ""), "v") == 0 && elements == 1;
  };
  // Byte 0 is skipped because it ends a C string. Each other byte is tried at the start, inside,
  // alone, and before "xml", and the check must agree with a raw round trip for both items and
  // sections.
  for (int byte = 1; byte < 256; ++byte) {
    const char c = char(byte);
    for (const std::string& name : {std::string(1, c) + "ab", "a" + std::string(1, c) + "b", std::string(1, c),
                                    std::string(1, c) + "xml"}) {
      EXPECT_EQ(LXMLSettingNameIsStoredAsIs(name.c_str(), false), worksRaw("Section", name))
          << "item, byte " << byte << " in \"" << name << "\"";
      EXPECT_EQ(LXMLSettingNameIsStoredAsIs(name.c_str(), true), worksRaw(name, "Item"))
          << "section, byte " << byte << " in \"" << name << "\"";
    }
  }
  // 259 characters is the longest name that is still stored raw.
  EXPECT_TRUE(LXMLSettingNameIsStoredAsIs(std::string(259, 'n').c_str(), false));
  EXPECT_FALSE(LXMLSettingNameIsStoredAsIs(std::string(260, 'n').c_str(), false));  // cut when read
}

TEST(LXMLSettings, ConcurrentWritersLoseNoUpdate) {
  TempData t;
  constexpr int kProcesses = 3, kValues = 15;
  // Three child processes each write 15 values to their own section at the same time. Afterwards
  // the parent must find all 45.
  EXPECT_TRUE(LRunInChildProcesses(kProcesses, [&](int p) {
    for (int v = 0; v < kValues; ++v)
      LSharedSettingSetString(("P" + std::to_string(p)).c_str(), ("V" + std::to_string(v)).c_str(), "x");
    return true;
  }));
  for (int p = 0; p < kProcesses; ++p)
    for (int v = 0; v < kValues; ++v)
      EXPECT_EQ(Shared(("P" + std::to_string(p)).c_str(), ("V" + std::to_string(v)).c_str()), "x") << p << "/" << v;
}

}  // namespace
