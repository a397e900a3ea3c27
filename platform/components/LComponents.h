#pragma once
// The component service: downloadable parts of the application (the codec libraries) live in the
// component folder, <user data folder>/Quillfern Soft/Components. On this system a component is
// "installed" by linking the system's own shared libraries into that folder under the names the
// binders look for; nothing is downloaded.
//
//   ffmpeg17/      libavutil.52.dylib, libswscale.2.dylib, libavcodec.55.dylib,
//                  libavformat.55.dylib, libswresample.1.dylib  → the system's FFmpeg libraries
//   mp3el.dylib    → the system's LAME library
//   gsm610.dylib   → the system's GSM 06.10 library (libgsm)
//
// Every file stands for one soname; the loader refuses a file that is not that library (see
// platform/loader/LLibraryTrust.h for the rules). Installing happens on demand
// (LComponentGetPathDownload) unless VIDEOHELPER_NO_COMPONENT_INSTALL is set in the environment,
// and explicitly with `vhtool components install`; it finds the system's libraries in the trusted
// library folders only, whatever the loader's environment says.

#include <string>
#include <vector>

struct LComponentFile {
  std::string name;        // the name in the component's folder
  std::string systemName;  // the system library it stands for (a soname)
};

// The component folder's path (nothing is created); false, with the reason, when there is none
// (no usable home folder).
bool LComponentGetFolder(std::string& out, std::string* problem = nullptr);
// Makes `folder` the component folder of this process instead of the one in the data folder (for
// tools given a folder); "" goes back to the default.
void LComponentSetFolder(const std::string& folder);
// The files of a component ("ffmpeg17", "mp3el.dylib", "gsm610.dylib"); empty for an unknown name.
std::vector<LComponentFile> LComponentFiles(const std::string& component);
// The soname a component file stands for, by its name ("libavcodec.55.dylib" → "libavcodec.so.59");
// "" for a name that is no component's.
std::string LComponentSonameOf(const std::string& fileName);
// The folder that holds a component's files (the component folder itself for single files).
std::string LComponentFolderOf(const std::string& componentFolder, const std::string& component);
// True when every file of the component is present; out is the path of its first file.
bool LComponentGetPath(const std::string& component, std::string& out);
// The same, installing the component first when it is missing (unless installing on demand is
// switched off); false with the reason.
bool LComponentGetPathDownload(const std::string& component, std::string& out, std::string& problem);
// Creates the component's folder (mode 0700) when missing, checks that it can be trusted, and links
// the system's libraries into it, replacing links that are there; false with the reason when the
// folder is not trusted, a library is not on the system or a link cannot be made.
bool LComponentInstall(const std::string& component, std::string& problem);
