/*
 * Maps each component name to the library files it consists of, and installs a component by
 * symbolically linking the system's shared libraries into the component folder under those file
 * names. The folder is the one set for the process, or else one derived from the user data folder;
 * components named like single ".dylib" files lie directly in it, the others in a subfolder of
 * their own name. LComponentGetPath only checks that every file is present, while
 * LComponentGetPathDownload falls back to LComponentInstall unless the environment switches that
 * off, and then checks again.
 */
#include "platform/components/LComponents.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include "platform/folders/LFolders.h"
#include "platform/loader/LLibraryTrust.h"

namespace {

// Uses the major version this code was built against: ("avcodec", 59) gives "libavcodec.so.59".
std::string Soname(const char* library, int major) { return std::string("lib") + library + ".so." + std::to_string(major); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A function-local static: it stays empty, meaning the default folder, until LComponentSetFolder
// is called.
std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

constexpr const char* kComponents[] = {"ffmpeg17", "mp3el.dylib", "gsm610.dylib"};

}  // namespace

std::vector<LComponentFile> LComponentFiles(const std::string& component) {
  if (component == "ffmpeg17")
    return {{"libavutil.52.dylib", Soname("avutil", LIBAVUTIL_VERSION_MAJOR)},
            {"libswscale.2.dylib", Soname("swscale", LIBSWSCALE_VERSION_MAJOR)},
            {"libavcodec.55.dylib", Soname("avcodec", LIBAVCODEC_VERSION_MAJOR)},
            {"libavformat.55.dylib", Soname("avformat", LIBAVFORMAT_VERSION_MAJOR)},
            {"libswresample.1.dylib", Soname("swresample", LIBSWRESAMPLE_VERSION_MAJOR)}};
  if (component == "mp3el.dylib") return {{"mp3el.dylib", "libmp3lame.so.0"}};
  if (component == "gsm610.dylib") return {{"gsm610.dylib", "libgsm.so.1"}};
  return {};
}

std::string LComponentSonameOf(const std::string& fileName) {
  // Searches the components in order and returns the first file with that name; a name no
  // component has gives "".
  for (const char* component : kComponents)
    for (const LComponentFile& file : LComponentFiles(component))
      if (file.name == fileName) return file.systemName;
  return "";
}

void LComponentSetFolder(const std::string& folder) { ChosenFolder() = folder; }

bool LComponentGetFolder(std::string& out, std::string* problem) {
  if (!ChosenFolder().empty()) {
    out = ChosenFolder();
    return true;
  }
  std::string data = LUserDataFolderPath();
  if (data.empty()) {
    if (problem) *problem = "no component folder: " + LGetHomeFolder().note;
    return false;
  }
  out = data + "/Quillfern Soft/Components";
  return true;
}

std::string LComponentFolderOf(const std::string& componentFolder, const std::string& component) {
  // Single-file components lie in the component folder itself.
  bool singleFile = component.size() > 6 && component.compare(component.size() - 6, 6, ".dylib") == 0;
  return singleFile ? componentFolder : componentFolder + "/" + component;
}

bool LComponentGetPath(const std::string& component, std::string& out) {
  std::string folder;
  std::vector<LComponentFile> files = LComponentFiles(component);
  if (files.empty() || !LComponentGetFolder(folder)) return false;
  std::string own = LComponentFolderOf(folder, component);
  for (const LComponentFile& file : files)
    if (!Exists(own + "/" + file.name)) return false;
  // For "ffmpeg17" this is the libavutil file, the first in its list.
  out = own + "/" + files.front().name;
  return true;
}

bool LComponentGetPathDownload(const std::string& component, std::string& out, std::string& problem) {
  if (LComponentGetPath(component, out)) return true;
  std::string folder;
  if (!LComponentGetFolder(folder, &problem)) return false;
  const char* off = std::getenv("VIDEOHELPER_NO_COMPONENT_INSTALL");
  // Any non-empty value switches installing off; an empty one leaves it on.
  if (off && *off) {
    problem = "the component " + component + " is not installed in " + folder + " (vhtool components install)";
    return false;
  }
  return LComponentInstall(component, problem) && LComponentGetPath(component, out);
}

bool LComponentInstall(const std::string& component, std::string& problem) {
  std::vector<LComponentFile> files = LComponentFiles(component);
  std::string folder;
  if (files.empty()) {
    problem = "unknown component \"" + component + "\"";
    return false;
  }
  if (!LComponentGetFolder(folder, &problem)) return false;
  std::string own = LComponentFolderOf(folder, component);
  if (!LMakeFolders(own, 0700)) {
    problem = own + ": " + std::strerror(errno);
    return false;
  }
  if (!LCheckFolderTrust(own, problem)) return false;
  for (const LComponentFile& file : files) {
    std::string target = LFindSystemLibrary(file.systemName, problem);
    if (target.empty()) return false;
    // A new link beside the old one, renamed over it: the folder never lacks the file.
    std::string link = own + "/" + file.name, temporary = link + ".new";
    ::unlink(temporary.c_str());
    // symlink fails on a name that exists, which is why a leftover temporary link is removed just
    // before; rename then swaps the new link in for the old one.
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
      problem = link + ": " + std::strerror(errno);
      ::unlink(temporary.c_str());
      // The loop stops at the first failure; links already made for earlier files stay in place.
      return false;
    }
  }
  return true;
}
