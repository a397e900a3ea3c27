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
// Installing happens on demand (LComponentGetPathDownload) unless VIDEOHELPER_NO_COMPONENT_INSTALL
// is set in the environment, and explicitly with `vhtool components install`.

#include <string>
#include <vector>

struct LComponentFile {
  std::string name;        // the name in the component's folder
  std::string systemName;  // the system library it stands for (a soname)
};

// The component folder, created with its parents when missing; false when it cannot be had.
bool LComponentGetFolder(std::string& out);
// Makes `folder` the component folder of this process instead of the one in the data folder (for
// tools given a folder); "" goes back to the default.
void LComponentSetFolder(const std::string& folder);
// The files of a component ("ffmpeg17", "mp3el.dylib", "gsm610.dylib"); empty for an unknown name.
std::vector<LComponentFile> LComponentFiles(const std::string& component);
// The folder that holds a component's files (the component folder itself for single files).
std::string LComponentFolderOf(const std::string& componentFolder, const std::string& component);
// True when every file of the component is present; out is the path of its first file.
bool LComponentGetPath(const std::string& component, std::string& out);
// The same, installing the component first when it is missing (unless installing on demand is
// switched off).
bool LComponentGetPathDownload(const std::string& component, std::string& out);
// Links the system's libraries into the component folder, replacing links that are there; false
// with the reason when a library is not on the system or a link cannot be made.
bool LComponentInstall(const std::string& component, std::string& problem);
// The path of the system library a soname loads, "" when the system has none.
std::string LComponentSystemLibrary(const std::string& soname);
