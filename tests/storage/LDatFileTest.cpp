// Data files: the format, typed values, other processes' edits and deletions, writers at once, a
// failed save, and files read by Python's configparser.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/LAtomicFile.h"
#include "storage/LDatFile.h"
#include "storage/LHashTable.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

std::string Contents(const std::string& path) {
  std::string text;
  LReadFileContents(path, text);
  return text;
}

std::string Value(const std::string& file, const char* section, const char* name) {
  char value[kLDatFileFieldSize];
  return LDatFileGetValue(file.c_str(), section, name, "<absent>", value) ? value : "<absent>";
}

}  // namespace

TEST(LDatFile, ValuesReachTheDiskAtOnceInTheFileFormat) {
  LTempFolder folder("datfile");
  std::string file = folder / "new.dat";
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Main", "Name", "two words"));
  EXPECT_EQ(Contents(file), "[Main]\r\nName=two words\r\n\r\n");
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "MAIN", "name", "changed"));  // names without case
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Other", "x", "1"));
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Main", "y", "2"));
  EXPECT_EQ(Contents(file), "[Main]\r\nName=changed\r\ny=2\r\n\r\n[Other]\r\nx=1\r\n\r\n");
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Main", "Name", nullptr));
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Other", nullptr, nullptr));
  EXPECT_EQ(Contents(file), "[Main]\r\ny=2\r\n\r\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // Read back by Python's configparser with the same values.
  ASSERT_TRUE(LDatFileSetValue(file.c_str(), "Main", "Spaced", "a = b ; c # d"));
  std::string python = CommandOutput(
      "python3 -c \"import configparser; c = configparser.ConfigParser(interpolation=None, delimiters=('=',)); "
      "c.read('" + file + "'); print(sorted(c['Main'].items()))\"");
  EXPECT_EQ(python, "[('spaced', 'a = b ; c # d'), ('y', '2')]\n");
}

TEST(LDatFile, ParsingKeepsToTheFormatAndItsLimits) {
  std::string forged = "[S]\nlong=" + std::string(600, 'x') + "=forged\nb=2\n";
  LDatFileSections sections = LDatFileParse("before=1\r\n[A]\r\nx=1\r\nnothing\r\n[a]\nX=2\n" + forged);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].first, "A");
  ASSERT_EQ(sections[0].second.size(), 1u) << "a second [a] is the same section; lines without = are skipped";
  EXPECT_EQ(sections[0].second[0].second, "2");
  ASSERT_EQ(sections[1].second.size(), 2u) << "the rest of a long line is not a line of its own";
  EXPECT_EQ(sections[1].second[0].second.size(), 259u);
  EXPECT_EQ(sections[1].second[1], (std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(LDatFileParse(LDatFileFormat(sections)), sections);
}

TEST(LDatFile, TypedValues) {
  LTempFolder folder("datfile-typed");
  std::string path = folder / "typed.dat";
  const char* file = path.c_str();
  EXPECT_TRUE(LDatFile::GetBool(file, "S", "flag", true));
  LDatFile::SetBool(file, "S", "flag", false);
  EXPECT_FALSE(LDatFile::GetBool(file, "S", "flag", true));
  LDatFile::SetDayTime(file, "S", "time", 3725);
  EXPECT_EQ(Value(path, "S", "time"), "01:02:05");
  EXPECT_EQ(LDatFile::GetDayTime(file, "S", "time", -1), 3725);
  LDatFileSetValue(file, "S", "hours", "12");
  EXPECT_EQ(LDatFile::GetDayTime(file, "S", "hours", -1), 12 * 3600) << "missing minutes and seconds are 0";
  LDatFile::SetDB(file, "S", "gain", -6);
  EXPECT_EQ(Value(path, "S", "gain"), "-6dB");
  EXPECT_EQ(LDatFile::GetDB(file, "S", "gain", 0), -6);
  LDatFile::SetDB(file, "S", "silent", -128);
  EXPECT_EQ(Value(path, "S", "silent"), "--dB");
  EXPECT_EQ(LDatFile::GetDB(file, "S", "silent", 0), -127) << "as stored files have always read it";
  EXPECT_EQ(LdBFromText("99999dB"), 127);
  LDatFile::SetSoundTime(file, "S", "at", 3723456);
  EXPECT_EQ(Value(path, "S", "at"), "1:02:03.456");
  EXPECT_EQ(LDatFile::GetSoundTime(file, "S", "at", 0), 3723456);
  LDatFile::SetLong(file, "S", "n", -42);
  EXPECT_EQ(LDatFile::GetLong(file, "S", "n", 0), -42);
  EXPECT_EQ(LDatFile::GetLong(file, "S", "none", 7), 7);

  EXPECT_EQ(LDatFile::AddList(file, "L", "item"), 0);
  EXPECT_EQ(LDatFile::AddList(file, "L", "item"), 1);
  EXPECT_EQ(Value(path, "L", "itemcount"), "2");
  LDatFileSetValue(file, "L", "item0name", "first");
  LDatFile::MoveListItem(file, "L", "item", "name", 0, 5);
  EXPECT_EQ(Value(path, "L", "item0name"), "<absent>");
  EXPECT_EQ(Value(path, "L", "item5name"), "first");

  LHashTable table;
  table.SetString("b", "2");
  table.SetString("a", "1");
  table.SaveDatFile(file, "T");
  EXPECT_NE(Contents(path).find("[T]\r\na=1\r\nb=2\r\n"), std::string::npos) << "in key order";
}

TEST(LDatFile, OtherProcessesEditsAndDeletionsAreSeenAndWritersLoseNothing) {
  LTempFolder folder("datfile-shared");
  std::string path = folder / "shared.dat";
  const char* file = path.c_str();
  ASSERT_TRUE(LDatFileSetValue(file, "S", "a", "1"));
  ASSERT_TRUE(LDatFileSetValue(file, "S", "b", "2"));
  EXPECT_EQ(Value(path, "S", "a"), "1");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "[S]\r\na=9\r\n";  // b deleted elsewhere, in place
  EXPECT_EQ(Value(path, "S", "a"), "9");
  ASSERT_TRUE(LDatFileSetValue(file, "S", "c", "3"));
  EXPECT_EQ(Contents(path), "[S]\r\na=9\r\nc=3\r\n\r\n") << "the deleted value does not come back";

  // Four processes set ten keys each at once: all forty are there.
  ASSERT_TRUE(LRunInChildProcesses(4, [&](int child) {
    for (int i = 0; i < 10; ++i) {
      std::string name = "k" + std::to_string(child) + "_" + std::to_string(i);
      if (!LDatFileSetValue(file, "Many", name.c_str(), "v")) return false;
    }
    return true;
  }));
  LDatFileSections sections = LDatFileParse(Contents(path));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].second.size(), 40u);
}

TEST(LDatFile, AFailedSaveIsReportedAndKept) {
  LTempFolder folder("datfile-fail");
  std::string path = folder / "later/file.dat";
  EXPECT_FALSE(LDatFileSetValue(path.c_str(), "S", "kept", "yes")) << "the folder does not exist";
  EXPECT_EQ(Value(path, "S", "kept"), "yes") << "the change is kept";
  EXPECT_FALSE(LDatFileFlush(path.c_str()));
  std::filesystem::create_directories(folder / "later");
  EXPECT_TRUE(LDatFileFlush(path.c_str()));
  EXPECT_EQ(Contents(path), "[S]\r\nkept=yes\r\n\r\n");
  EXPECT_TRUE(LDatFileFlush());
}
