#include "platform/components/LComponents.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include "platform/folders/LFolders.h"

namespace {

std::string Soname(const char* library, int major) { return std::string("lib") + library + ".so." + std::to_string(major); }

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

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

std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

void LComponentSetFolder(const std::string& folder) { ChosenFolder() = folder; }

bool LComponentGetFolder(std::string& out) {
  if (!ChosenFolder().empty()) {
    out = ChosenFolder();
  } else {
    std::string data = LGetUserDataFolder();
    if (data.empty()) return false;
    out = data + "/Quillfern Soft/Components";
  }
  return Exists(out) || LMakeFolders(out, 0700);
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
  out = own + "/" + files.front().name;
  return true;
}

bool LComponentGetPathDownload(const std::string& component, std::string& out) {
  if (LComponentGetPath(component, out)) return true;
  const char* off = std::getenv("VIDEOHELPER_NO_COMPONENT_INSTALL");
  if (off && *off) return false;
  std::string problem;
  return LComponentInstall(component, problem) && LComponentGetPath(component, out);
}

std::string LComponentSystemLibrary(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return "";
  std::string path;
  link_map* map = nullptr;
  char resolved[PATH_MAX];
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && ::realpath(map->l_name, resolved))
    path = resolved;
  ::dlclose(handle);
  // The soname's own link beside the file, which the system's package keeps pointing at the
  // library across its updates.
  std::string bySoname = path.substr(0, path.rfind('/') + 1) + soname;
  return !path.empty() && Exists(bySoname) ? bySoname : path;
}

bool LComponentInstall(const std::string& component, std::string& problem) {
  std::vector<LComponentFile> files = LComponentFiles(component);
  std::string folder;
  if (files.empty()) {
    problem = "unknown component \"" + component + "\"";
    return false;
  }
  if (!LComponentGetFolder(folder)) {
    problem = "no component folder (is HOME set and writable?)";
    return false;
  }
  std::string own = LComponentFolderOf(folder, component);
  if (!LMakeFolders(own, 0700)) {
    problem = own + ": " + std::strerror(errno);
    return false;
  }
  for (const LComponentFile& file : files) {
    std::string target = LComponentSystemLibrary(file.systemName);
    if (target.empty()) {
      problem = file.systemName + " is not on this system (install the Debian package that provides it)";
      return false;
    }
    // A new link beside the old one, renamed over it: the folder never lacks the file.
    std::string link = own + "/" + file.name, temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
      problem = link + ": " + std::strerror(errno);
      ::unlink(temporary.c_str());
      return false;
    }
  }
  return true;
}
