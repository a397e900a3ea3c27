#include "platform/folders/LFolders.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

bool LMakeFolders(const std::string& path, unsigned int mode) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string LGetXdgFolder(const char* variable, const char* underHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;  // relative values are ignored, as the XDG rules say
  std::string home = HomeFolder();
  return home.empty() ? "" : home + "/" + underHome;
}

std::string LGetUserDataFolder() {
  std::string base = LGetXdgFolder("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return "";
  std::string folder = base + "/videohelper";
  return LMakeFolders(folder, 0700) ? folder : "";
}
