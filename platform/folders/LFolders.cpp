/*
 * Chooses the user's home folder, falling back from HOME to the password database entry and
 * explaining each refusal, and builds the XDG data folder under it. Every lookup reads the
 * environment again, and LGetUserDataFolder creates the folder chain with LMakeFolders.
 */
#include "platform/folders/LFolders.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// Why `path` cannot be the home folder, "" when it can: an absolute path to a folder of the user.
std::string HomeRefusal(const std::string& path) {
  if (path.empty()) return "is not set";
  if (path[0] != '/') return "is not an absolute path";
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "does not exist";
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != getuid()) return "belongs to uid " + std::to_string(info.st_uid) + ", not to you";
  return "";
}

std::string PasswordDatabaseHome() {
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  // Any error, including a buffer too small for the entry, gives "", which HomeRefusal then
  // refuses as not set.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return "";
  return found->pw_dir;
}

}  // namespace

LHomeFolder LGetHomeFolder() {
  const char* variable = std::getenv("HOME");
  std::string home = variable ? variable : "";
  std::string refused = HomeRefusal(home);
  if (refused.empty()) return {home, ""};
  std::string note = "HOME (\"" + home + "\") " + refused;
  std::string entry = PasswordDatabaseHome();
  std::string entryRefused = HomeRefusal(entry);
  if (entryRefused.empty()) return {entry, note + "; the password database's home is used"};
  return {"", note + ", and the password database's home (\"" + entry + "\") " + entryRefused +
                  ": no settings or components are used"};
}

bool LMakeFolders(const std::string& path, unsigned int mode) {
  if (path.empty()) return false;
  // Each prefix that ends before a slash is made in turn: "/a/b/c" tries "/a", then "/a/b", then
  // "/a/b/c". Starting the search at 1 skips the root.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    // EEXIST is accepted even for a file that is not a folder, which is why the final stat checks
    // the whole path.
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string LGetXdgFolder(const char* variable, const char* underHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;  // relative values are ignored, as the XDG rules say
  std::string home = LGetHomeFolder().path;
  return home.empty() ? "" : home + "/" + underHome;
}

std::string LUserDataFolderPath() {
  std::string base = LGetXdgFolder("XDG_DATA_HOME", ".local/share");
  return base.empty() ? "" : base + "/videohelper";
}

std::string LGetUserDataFolder() {
  std::string folder = LUserDataFolderPath();
  // An existing folder keeps its own mode; 0700 applies only to folders made here.
  return !folder.empty() && LMakeFolders(folder, 0700) ? folder : "";
}
