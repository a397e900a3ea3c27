/*
 * Checks LPreferencesDomain, which holds a named domain's string keys and values in a folder.
 * SetValue and RemoveValue change only the instance until Synchronize writes the file. CopyValue
 * reads what has been synchronised, including by other instances and processes.
 */
#include "platform/preferences/LPreferences.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/LSavedInPlace.h"
#include "tests/support/LTestFolders.h"

namespace {

TEST(LPreferences, ValuesSurviveInTheFileWithAnyCharacters) {
  LTempFolder folder("prefs");
  // Tab, newline, carriage return, backslash, an equals sign and a non-ASCII letter must all
  // survive the file's encoding, in a key as well as in a value.
  const std::string awkward = "tab\there\nline\r\\back slash=é";
  {
    LPreferencesDomain domain(folder.path.string(), "com.example.test");
    domain.SetValue("Section/Name", "value");
    domain.SetValue("Odd\tKey\n", awkward);
    domain.SetValue("Gone", "soon");
    domain.RemoveValue("Gone");
    ASSERT_TRUE(domain.Synchronize());
  }
  LPreferencesDomain reader(folder.path.string(), "com.example.test");
  std::string value;
  ASSERT_TRUE(reader.CopyValue("Odd\tKey\n", value));
  EXPECT_EQ(value, awkward);
  ASSERT_TRUE(reader.CopyValue("Section/Name", value));
  EXPECT_EQ(value, "value");
  // A key set and then removed before Synchronize is never written.
  EXPECT_FALSE(reader.CopyValue("Gone", value));
  EXPECT_EQ(reader.CopyKeyList(), (std::vector<std::string>{"Odd\tKey\n", "Section/Name"}));
}

TEST(LPreferences, ALinkedPrivateFileStaysWhatItIs) {
  LTempFolder folder("prefs-linked");
  int round = 0;
  ExpectSavedInPlace(folder, "d.prefs", [&](const std::string& path) {
    LPreferencesDomain domain(std::filesystem::path(path).parent_path().string(), "d");
    domain.SetValue("k", std::to_string(++round));
    return domain.Synchronize();
  });
  std::string value;
  ASSERT_TRUE(LPreferencesDomain((folder / "kept").c_str(), "d").CopyValue("k", value));
  // The callback increments round on each call, so 2 is the value of its second call, read back
  // through kept.
  EXPECT_EQ(value, "2");
}

TEST(LPreferences, ReadersSeeChangesSynchronisedByAnotherInstance) {
  LTempFolder folder("prefs");
  LPreferencesDomain first(folder.path.string(), "d");
  LPreferencesDomain second(folder.path.string(), "d");
  std::string value;
  EXPECT_FALSE(second.CopyValue("k", value));
  first.SetValue("k", "1");
  EXPECT_FALSE(second.CopyValue("k", value));  // not synchronised yet
  first.Synchronize();
  ASSERT_TRUE(second.CopyValue("k", value));
  EXPECT_EQ(value, "1");
}

// Several processes setting their own keys at once: every key must be in the file at the end.
TEST(LPreferences, ConcurrentProcessesLoseNoUpdate) {
  LTempFolder folder("prefs");
  constexpr int kProcesses = 4, kKeys = 40;
  EXPECT_TRUE(LRunInChildProcesses(kProcesses, [&](int p) {
    LPreferencesDomain domain(folder.path.string(), "shared");
    for (int k = 0; k < kKeys; ++k) {
      domain.SetValue("p" + std::to_string(p) + "/k" + std::to_string(k), std::to_string(k));
      // Synchronising after every key makes the processes' writes interleave. 4 × 40 = 160 keys at
      // the end means no save dropped another process's keys.
      if (!domain.Synchronize()) return false;
    }
    return true;
  }));
  LPreferencesDomain domain(folder.path.string(), "shared");
  EXPECT_EQ(domain.CopyKeyList().size(), size_t(kProcesses * kKeys));
}

}  // namespace
