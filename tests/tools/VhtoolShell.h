#pragma once
// Runs a shell command line in a test folder with vhtool as "$VHTOOL", as a user would.

#include <string>

#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

inline LCommandResult Shell(const LTempFolder& folder, const std::string& commandLine) {
  return RunCommand("cd '" + folder.path.string() + "' && VHTOOL=" VH_VHTOOL " bash -c '" + commandLine + "' 2>&1");
}
