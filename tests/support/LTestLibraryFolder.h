#pragma once
// A folder the loader's rules take for one of the system's library folders while it lives (beside
// the real ones, with the user as an owner libraries may have besides root), and planted libraries
// copied into it. Each copy is a file of its own, so ld.so runs its constructor anew when it is
// loaded: a test sees from the marker file whether a copy's code ran.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/loader/LLibraryTrust.h"
#include "tests/support/LTestFolders.h"

struct LTestLibraryFolder {
  LTempFolder folder;
  std::string marker;
  int copies = 0;

  explicit LTestLibraryFolder(const char* tag) : folder(tag) {
    std::filesystem::permissions(folder.path, std::filesystem::perms(0755));
    Trust();
    marker = (folder.path / "ran").string();
    ::setenv("VH_PLANTED_MARKER", marker.c_str(), 1);
  }
  // Sets the rules: this folder among the system's, its libraries owned by `owner` (or root).
  void Trust(uid_t owner = ::getuid()) const {
    char real[PATH_MAX];
    LLibraryTrustPolicy policy{LSystemLibraryFolders(), owner};
    policy.libraryFolders.push_back(::realpath(folder.path.c_str(), real) ? real : folder.path.string());
    LSetLibraryTrustForTests(&policy);
  }
  ~LTestLibraryFolder() {
    LSetLibraryTrustForTests(nullptr);
    ::unsetenv("VH_PLANTED_MARKER");
  }

  // A new copy of a library (mode 0755) in the folder.
  std::string Copy(const std::string& library) {
    std::string path = folder / ("copy" + std::to_string(++copies) + ".so").c_str();
    std::filesystem::copy_file(library, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  // Whether a planted library's constructor has run since the marker was last cleared.
  bool Ran() const { return ::access(marker.c_str(), F_OK) == 0; }
  void ClearMarker() const { ::unlink(marker.c_str()); }
};
