// vhtool settings, run as a user would run it, against a private configuration folder.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "settings/LVideoOutputSettings.h"
#include "storage/LRecord.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

// Builds one shell line that points XDG_CONFIG_HOME at the test's own folder, so every run reads
// and writes only that folder's settings. The VH_VHTOOL macro is a string literal joined to its
// neighbours at compile time. The trailing 2>&1 merges error text into output, so the messages can
// be checked.
LCommandResult Vhtool(const LTempFolder& config, const std::string& arguments) {
  return RunCommand("XDG_CONFIG_HOME='" + config.path.string() + "' " VH_VHTOOL " " + arguments + " 2>&1");
}

// Statuses seen here: 0 for success, and 1 for a get or a deleted key that has nothing stored.
TEST(VhtoolSettings, SetGetListDelete) {
  LTempFolder config("vhtool");
  // The folder is fresh, so this get meets an absent key and must exit 1.
  EXPECT_EQ(Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate").status, 1);
  EXPECT_EQ(Vhtool(config, "settings set VideoOutput MP4_QT_H264_AverageBitrate 2500").status, 0);
  // The value is single-quoted so the shell passes "two words" as one argument. The list below
  // shows it without quotes.
  EXPECT_EQ(Vhtool(config, "settings set Other Name 'two words'").status, 0);
  LCommandResult got = Vhtool(config, "settings get VideoOutput MP4_QT_H264_AverageBitrate");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, "2500\n");
  // List prints one Section/Key=value line per stored key. Other comes before VideoOutput.
  EXPECT_EQ(Vhtool(config, "settings list").output, "Other/Name=two words\nVideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  // The filter is given in lower case and still matches VideoOutput, so matching the section
  // ignores case.
  EXPECT_EQ(Vhtool(config, "settings list videooutput").output, "VideoOutput/MP4_QT_H264_AverageBitrate=2500\n");
  // Output renders the stored values for the mp4 type. The 2500 set above must appear with the
  // flag shown as on.
  LCommandResult output = Vhtool(config, "settings output mp4");
  EXPECT_EQ(output.status, 0);
  EXPECT_NE(output.output.find("average bitrate 2500 kbit/s (on)"), std::string::npos) << output.output;
  EXPECT_EQ(Vhtool(config, "settings delete Other Name").status, 0);
  EXPECT_EQ(Vhtool(config, "settings get Other Name").status, 1);
}

// Help exits 0. Usage errors exit 2: an unknown command, set without key and value, and an unknown
// output type.
TEST(VhtoolSettings, HelpAndErrors) {
  LTempFolder config("vhtool-errors");
  LCommandResult help = Vhtool(config, "settings --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: vhtool settings list"), std::string::npos);
  EXPECT_EQ(Vhtool(config, "--help").status, 0);
  EXPECT_EQ(Vhtool(config, "frobnicate").status, 2);
  EXPECT_EQ(Vhtool(config, "settings set OnlySection").status, 2);
  LCommandResult unknown = Vhtool(config, "settings output betamax");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown output type \"betamax\""), std::string::npos);
}

// A value of a known key is stored only when it reads as what the key holds; flags are stored as
// 1 or 0 so that the record reads them as meant ("false" used to read as on).
TEST(VhtoolSettings, ValuesAreCheckedAndFlagsStoredAsTheyRead) {
  LTempFolder config("vhtool-values");
  // Per case: the status set must exit with, what get must then print (null means get must exit
  // 1), and text set must print. An empty said is found at position 0, so it checks nothing.
  struct Case {
    const char* key;
    const char* value;
    int status;
    const char* stored;  // null: nothing stored
    const char* said;
  };
  const Case cases[] = {
      {"MP4_QT_H264_Quality", "abc", 1, nullptr, "MP4_QT_H264_Quality is a whole number from 0 to 1024, not \"abc\""},
      {"MP4_QT_H264_Quality", "2000", 1, nullptr, "from 0 to 1024"},
      {"MP4_QT_H264_Quality", "300", 0, "300", ""},
      {"MKV_QT_H264_UseAverageBitrate", "false", 0, "0", "stored as 0"},
      {"MKV_QT_H264_UseKeyFrameInterval", "yes", 0, "1", "stored as 1"},
      {"AVI_QT_H264_UseAverageBitrate", "maybe", 1, nullptr, "is a flag: 1 or 0"},
      {"MOV_CRF", "23.5", 0, "235", "stored as 235"},
      {"MOV_CRF", "x", 1, nullptr, "ten times its value"},
      {"EditOutput_Framerate", "29.97", 0, "29.97", ""},
      {"EditOutput_Framerate", "fast", 1, nullptr, "frames per second"},
      {"M2TS_Path", "/discs/one", 0, "/discs/one", ""},
      {"SomethingElse", "abc", 0, "abc", ""},
  };
  // Each case is deleted after its checks, so the next case for the same key starts from an absent
  // key.
  for (const Case& c : cases) {
    LCommandResult set = Vhtool(config, std::string("settings set VideoOutput ") + c.key + " '" + c.value + "'");
    EXPECT_EQ(set.status, c.status) << c.key << " " << c.value << ": " << set.output;
    EXPECT_NE(set.output.find(c.said), std::string::npos) << set.output;
    LCommandResult got = Vhtool(config, std::string("settings get VideoOutput ") + c.key);
    if (c.stored) {
      EXPECT_EQ(got.output, std::string(c.stored) + "\n") << c.key;
    } else {
      // A refused set must leave nothing behind, so get exits 1 as for a key never set.
      EXPECT_EQ(got.status, 1) << c.key << " " << c.value << " was stored";
    }
    Vhtool(config, std::string("settings delete VideoOutput ") + c.key);
  }
  // A flag stored by other means as "false" reads as on, and output says so.
  Vhtool(config, "settings set VideoOutput MP4_QT_H264_UseAverageBitrate 0");
  // No bitrate is stored in this folder, so 5000 is what output shows without one. The flag stored
  // as 0 reads as off.
  EXPECT_NE(Vhtool(config, "settings output mp4").output.find("average bitrate 5000 kbit/s (off)"), std::string::npos);
  // Finds the prefs file by glob under videohelper. The rest of the test depends on exactly one
  // match.
  std::string file = RunCommand("ls '" + config.path.string() + "'/videohelper/*.prefs").output;
  // Strips ls's trailing newline so the name can be used as a path.
  file.erase(file.find_last_not_of('\n') + 1);
  // Rewrites the tab-separated line "key<TAB>0" to "key<TAB>false" directly in the file, getting
  // past vhtool's check. \1 keeps the key and the tab.
  RunCommand("sed -i 's/\\(MP4_QT_H264_UseAverageBitrate\t\\)0/\\1false/' '" + file + "'");
  std::string shown = Vhtool(config, "settings output mp4").output;
  EXPECT_NE(shown.find("note: MP4_QT_H264_UseAverageBitrate is stored as \"false\", which reads as on"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("average bitrate 5000 kbit/s (on)"), std::string::npos) << shown;
}

// keys lists every key a record of the type stores, each with its meaning.
TEST(VhtoolSettings, KeysListEveryStoredKeyWithItsMeaning) {
  // For each of four types, the key names SavePreset writes are compared with the keys vhtool
  // lists for that type.
  LTempFolder config("vhtool-keys");
  for (int type : {kOutputMP4, kOutputM2TS, kOutputAVI, kOutputWEBM}) {
    LVideoOutputSettings settings;
    // Loads from an empty record and saves into stored, so saved holds every field name a record
    // of this type is written with.
    settings.LoadPreset(type, LRecord());
    LRecord stored;
    settings.SavePreset(stored);
    std::set<std::string> saved;
    for (const LRecord::Field& field : stored.Fields()) saved.insert(field.name);
    LVideoOutputSettings named;
    named.type = type;
    // Drops the extension's first character, giving the name vhtool takes, as "mp4" in the tests
    // above.
    std::string typeName = std::string(named.GetExtension()).substr(1);
    LCommandResult keys = Vhtool(config, "settings keys " + typeName);
    ASSERT_EQ(keys.status, 0) << typeName;
    std::set<std::string> listed;
    std::istringstream lines(keys.output);
    // Each line is read as the key, then words up to "default", then the default value, then the
    // meaning.
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key, word, meaning;
      words >> key;
      listed.insert(key);
      // The empty body only consumes words. If "default" never comes, the reads below fail and
      // meaning stays empty.
      while (words >> word && word != "default") {
      }
      words >> word;  // the default value
      std::getline(words, meaning);
      // An empty or all-space meaning gives npos, so a line with nothing after its default fails.
      EXPECT_NE(meaning.find_first_not_of(' '), std::string::npos) << "no meaning: " << line;
    }
    // Set equality fails on a missing key and on an extra one alike. A key listed twice collapses
    // into one.
    EXPECT_EQ(listed, saved) << typeName;
  }
}

}  // namespace
