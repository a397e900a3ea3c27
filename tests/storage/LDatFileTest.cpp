// Data files: the format, typed values, other processes' edits and deletions, writers at once, a
// failed save, and files read by Python's configparser.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files/LAtomicFile.h"
#include "storage/LDatFile.h"
#include "storage/LHashTable.h"
#include "storage/LDatFileText.h"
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

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every value of the file as Python's configparser reads it ("section/name=value" lines, sorted;
// names that have no value are left out, as we skip them too).
std::string ConfigParserValues(const std::string& path) {
  return CommandOutput(
      "python3 -c \"import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None, delimiters=('=',), comment_prefixes=(';', '#'),\n"
      "    allow_no_value=True, strict=False)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding='utf-8-sig')\n"
      "for line in sorted(s + '/' + k + '=' + v for s in c.sections() for k, v in c[s].items() if v is not None):\n"
      "    print(line)\" '" + path + "' 2>&1");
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
  std::string text = "before=1\r\n[A]\r\nx=1\r\nnothing\r\n[a]\nX=2\n" + forged;
  LDatFileSections sections = LDatFileText(text).Sections();
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].first, "A");
  ASSERT_EQ(sections[0].second.size(), 1u) << "a second [a] is the same section; lines without = are skipped";
  EXPECT_EQ(sections[0].second[0].second, "2");
  ASSERT_EQ(sections[1].second.size(), 2u) << "the rest of a long line is not a line of its own";
  EXPECT_EQ(sections[1].second[0].second.size(), 259u);
  EXPECT_EQ(sections[1].second[1], (std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(LDatFileText(text).Text(), text) << "and every byte of it is kept";
}

// A name is read as its first 259 characters, and 551 characters of its line. A new value keeps the
// name as the file spells it while the line is still read whole; past that, the line takes the
// name as it is read, so that the value is never cut.
TEST(LDatFile, AValueSetAfterAnOverlongNameReadsBackWhole) {
  const struct {
    size_t nameLength;
    size_t valueLength;
    size_t writtenNameLength;
  } cases[] = {{300, 1, 300}, {300, 250, 300}, {400, 259, 259}, {549, 7, 259}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nameLength) + " + " + std::to_string(c.valueLength));
    std::string name(c.nameLength, 'n'), value(c.valueLength, 'v');
    LDatFileText file("[S]\n" + name + "=old\nb=2\n");
    file.Set("S", name, value.c_str());
    EXPECT_EQ(file.Text(), "[S]\n" + name.substr(0, c.writtenNameLength) + "=" + value + "\nb=2\n");
    std::string read;
    ASSERT_TRUE(LDatFileText(file.Text()).Find("S", name, read));
    EXPECT_EQ(read, value);
  }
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
  EXPECT_EQ(Contents(path), "[S]\r\na=9\r\nc=3\r\n") << "the deleted value does not come back; their layout stays";

  // Four processes set ten keys each at once: all forty are there.
  ASSERT_TRUE(LRunInChildProcesses(4, [&](int child) {
    for (int i = 0; i < 10; ++i) {
      std::string name = "k" + std::to_string(child) + "_" + std::to_string(i);
      if (!LDatFileSetValue(file, "Many", name.c_str(), "v")) return false;
    }
    return true;
  }));
  LDatFileSections sections = LDatFileText(Contents(path)).Sections();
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

// Files written by other programs: whatever a change does not touch stays byte for byte, line ends
// and byte-order mark included, through several changes; configparser reads the result as we do.
TEST(LDatFile, RewritesKeepEveryLineTheyDoNotChange) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;   // after Main/a=9, Main/added=new, Other/x=2
    std::string values;  // as configparser reads `after`
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string values = "Main/a=9\nMain/added=new\nMain/b=2\nOther/x=2\n";
  const Case cases[] = {
      {"lone CR", "[Main]\ra=1\rb=2\r\r[Other]\rx=1\r", "[Main]\ra=9\rb=2\radded=new\r\r[Other]\rx=2\r", values},
      {"CR LF, comments, lines without =",
       "; made by hand\r\n[Main]\r\n# the first = not a value\r\na=1\r\nnot a value\r\nb=2\r\n\r\n; next\r\n[Other]\r\nx=1\r\n",
       "; made by hand\r\n[Main]\r\n# the first = not a value\r\na=9\r\nnot a value\r\nb=2\r\nadded=new\r\n\r\n; next\r\n[Other]\r\nx=2\r\n",
       values},
      {"byte-order mark, LF, no last line end", bom + "[Main]\na=1\nb=2\n[Other]\nx=1",
       bom + "[Main]\na=9\nb=2\nadded=new\n[Other]\nx=2", values},
      {"indented comment, spaces kept", "[Main]\n  ; a=1 is not a value\na=1\nb=2\n[Other]\nx=1\n",
       "[Main]\n  ; a=1 is not a value\na=9\nb=2\nadded=new\n[Other]\nx=2\n", values},
  };
  LTempFolder folder("datfile-keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = folder / "kept.dat";
    Write(path, c.before);
    ASSERT_TRUE(LDatFileSetValue(path.c_str(), "Main", "a", "9"));
    ASSERT_TRUE(LDatFileSetValue(path.c_str(), "main", "added", "new"));
    ASSERT_TRUE(LDatFileSetValue(path.c_str(), "Other", "x", "2"));
    EXPECT_EQ(Contents(path), c.after);
    EXPECT_EQ(Value(path, "Main", "b"), "2");
    EXPECT_EQ(ConfigParserValues(path), c.values);
    std::filesystem::remove(path);
  }

  // A new section goes at the end, set apart by a blank line, in the file's line ends.
  std::string path = folder / "appended.dat";
  Write(path, "[Main]\na=1");
  ASSERT_TRUE(LDatFileSetValue(path.c_str(), "New", "k", "v"));
  ASSERT_TRUE(LDatFileSetValue(path.c_str(), "Main", "a", nullptr));
  EXPECT_EQ(Contents(path), "[Main]\n\n[New]\nk=v\n\n");
  EXPECT_EQ(ConfigParserValues(path), "New/k=v\n");
}

TEST(LDatFile, TextThatWouldNotReadBackIsRefused) {
  LTempFolder folder("datfile-refuse");
  std::string path = folder / "file.dat";
  Write(path, "[S]\r\na=1\r\n");
  const struct {
    const char* section;
    const char* name;
    const char* value;
  } cases[] = {
      {"S", "a", "1\r\n[Injected]\r\nb=2"}, {"S", "a", "lone\rCR"}, {"S", "x\ny", "1"}, {"S]x", "a", "1"},
      {"S", "a=b", "1"},                    {"S", "; c", "1"},       {"S", "#c", "1"},  {"S", "[T]", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.name);
    errno = 0;
    EXPECT_FALSE(LDatFileSetValue(path.c_str(), c.section, c.name, c.value));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(Contents(path), "[S]\r\na=1\r\n");
  EXPECT_EQ(Value(path, "S", "a"), "1");
}

// A rewrite keeps the file what it was: its mode, its owner and group, a link as a link; a file
// that may not be written is refused; a read of a missing file makes nothing.
TEST(LDatFile, TheFileStaysWhatItWas) {
  LTempFolder folder("datfile-what");
  std::string secret = folder / "secret.dat";
  Write(secret, "[S]\na=1\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(secret.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(LDatFileSetValue(secret.c_str(), "S", "a", "2"));
  struct stat status {};
  ASSERT_EQ(stat(secret.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "a private file stays private";
  EXPECT_EQ(ConfigParserValues(secret), "S/a=2\n");
  if (root) {
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
  }

  // Through a link into another folder: the link stays, the target is rewritten there.
  std::filesystem::create_directories(folder.path / "real");
  std::string target = folder / "real/target.dat", link = folder / "link.dat";
  Write(target, "[S]\na=1\n");
  std::filesystem::create_symlink("real/target.dat", link);
  ASSERT_TRUE(LDatFileSetValue(link.c_str(), "S", "a", "2"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ConfigParserValues(target), "S/a=2\n");
  EXPECT_EQ(Value(target, "S", "a"), "2") << "one file, one cache entry";
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"link.dat", "real", "secret.dat"}));

  // Not ours to write: refused, left as it was, even where the folder would let us replace it.
  std::string locked = folder / "locked.dat";
  Write(locked, "[S]\na=1\n");
  ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
  EXPECT_TRUE(LRunAsOrdinaryUser([&] {
    errno = 0;
    bool refused = !LDatFileSetValue(locked.c_str(), "S", "a", "2") && errno == EACCES;
    return refused && Value(locked, "S", "a") == "1";
  }));
  EXPECT_EQ(Contents(locked), "[S]\na=1\n");
  // Ours to write but not to read: a rewrite would lose what it could not read.
  std::string writeOnly = folder / "writeonly.dat";
  Write(writeOnly, "[S]\na=1\n");
  ASSERT_EQ(chmod(writeOnly.c_str(), 0222), 0);
  EXPECT_TRUE(LRunAsOrdinaryUser([&] { return !LDatFileSetValue(writeOnly.c_str(), "S", "b", "2") && errno == EACCES; }));
  EXPECT_EQ(Contents(writeOnly), "[S]\na=1\n");
  std::filesystem::remove(writeOnly);

  // Nothing made by reading what is not there.
  std::string missing = folder / "missing.dat";
  EXPECT_EQ(Value(missing, "S", "a"), "<absent>");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"link.dat", "locked.dat", "real", "secret.dat"}));
}

// Linux names are exact: A.dat and a.dat are two files with two cache entries.
TEST(LDatFile, PathsDifferingInCaseAreTwoFiles) {
  LTempFolder folder("datfile-case");
  std::string upper = folder / "A.dat", lower = folder / "a.dat";
  ASSERT_TRUE(LDatFileSetValue(upper.c_str(), "S", "x", "upper"));
  ASSERT_TRUE(LDatFileSetValue(lower.c_str(), "S", "x", "lower"));
  EXPECT_EQ(ConfigParserValues(upper), "S/x=upper\n");
  EXPECT_EQ(ConfigParserValues(lower), "S/x=lower\n");
  EXPECT_EQ(Value(upper, "S", "X"), "upper") << "names still compare without case";
  EXPECT_EQ(Value(lower, "s", "x"), "lower");
}

// A thousand failing reads and writes (missing, unreadable, a folder, not writable, no folder to
// write in, and one file locked by another holder) leave no descriptor open.
TEST(LDatFile, FailuresCloseWhatTheyOpen) {
  LTempFolder folder("datfile-descriptors");
  std::string unreadable = folder / "unreadable.dat", readOnly = folder / "readonly.dat", locked = folder / "locked.dat";
  for (const std::string& path : {unreadable, readOnly, locked}) Write(path, "[S]\na=1\n");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0666), 0);
  std::filesystem::create_directories(folder.path / "folder.dat");
  ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
  EXPECT_TRUE(LRunAsOrdinaryUser([&] {
    int before = LOpenDescriptors();
    char value[kLDatFileFieldSize];
    bool failedAsTheyShould = true;
    for (int i = 0; i < 1000; ++i) {
      std::string missing = folder / ("missing" + std::to_string(i) + ".dat").c_str();
      std::string nowhere = folder / ("nowhere/" + std::to_string(i) + ".dat").c_str();
      switch (i % 5) {
        case 0: failedAsTheyShould &= !LDatFileGetValue(missing.c_str(), "S", "a", "", value); break;
        case 1: failedAsTheyShould &= !LDatFileGetValue(unreadable.c_str(), "S", "a", "", value); break;
        case 2: failedAsTheyShould &= !LDatFileSetValue((folder / "folder.dat").c_str(), "S", "a", "2"); break;
        case 3: failedAsTheyShould &= !LDatFileSetValue(readOnly.c_str(), "S", "a", "2"); break;
        case 4: failedAsTheyShould &= !LDatFileSetValue(nowhere.c_str(), "S", "a", "2"); break;
      }
    }
    // Changed on disk while another holds its lock: the read waits its 2 s, then reads anyway.
    int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = holder >= 0 && flock(holder, LOCK_EX) == 0;
    Write(locked, "[S]\na=changed\n");
    bool readAnyway = Value(locked, "S", "a") == "changed";
    close(holder);
    return failedAsTheyShould && held && readAnyway && LOpenDescriptors() == before;
  }));
}
