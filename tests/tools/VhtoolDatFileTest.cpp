// vhtool datfile, run as a user would run it.

#include <gtest/gtest.h>

#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

// Runs the built vhtool in the test's folder, so relative names such as app.dat land there, and
// folds standard error into the output so that error messages can be matched.
LCommandResult Datfile(const LTempFolder& folder, const std::string& arguments) {
  return RunCommand("cd '" + folder.path.string() + "' && " VH_VHTOOL " datfile " + arguments + " 2>&1");
}

}  // namespace

// The exit codes the cases expect are 0 for success, 1 when the run fails (a missing key, a file
// that cannot be made), and 2 for a wrong command line (a key left out). Section and key match
// regardless of case, since MAIN name reads Main/Name.
TEST(VhtoolDatFile, SetGetListAndErrors) {
  LTempFolder folder("vhtool-datfile");
  EXPECT_EQ(Datfile(folder, "set app.dat Main Name 'two words'").status, 0);
  EXPECT_EQ(Datfile(folder, "set app.dat Main Count 3").status, 0);
  EXPECT_EQ(Datfile(folder, "get app.dat MAIN name").output, "two words\n");
  EXPECT_EQ(Datfile(folder, "list app.dat").output, "Main/Name=two words\nMain/Count=3\n");
  EXPECT_EQ(Datfile(folder, "set app.dat Main Count").status, 0) << "no value: removed";
  EXPECT_EQ(Datfile(folder, "get app.dat Main Count").status, 1);
  EXPECT_EQ(Datfile(folder, "list app.dat other").output, "");
  EXPECT_EQ(Datfile(folder, "--help").status, 0);
  EXPECT_EQ(Datfile(folder, "get app.dat Main").status, 2);
  LCommandResult unwritable = Datfile(folder, "set missing/app.dat Main Name x");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.output.find("vhtool datfile: missing/app.dat: No such file or directory"), std::string::npos) << unwritable.output;
}

// Text that would not read back is a wrong argument, and the file is left alone.
TEST(VhtoolDatFile, TextThatWouldNotReadBackIsAWrongArgument) {
  LTempFolder folder("vhtool-datfile-refused");
  ASSERT_EQ(Datfile(folder, "set app.dat Main Name x").status, 0);
  // The printf value holds newlines and an [Other] header; stored as is, it would read back as a
  // second section, so it is refused and the list still shows only Main/Name=x.
  LCommandResult injected = Datfile(folder, "set app.dat Main Name \"$(printf 'x\\n[Other]\\ny=1')\"");
  EXPECT_EQ(injected.status, 2);
  EXPECT_NE(injected.output.find("would not read back"), std::string::npos) << injected.output;
  EXPECT_EQ(Datfile(folder, "list app.dat").output, "Main/Name=x\n");
}
