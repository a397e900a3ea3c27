#pragma once
// The user's folders. The home folder is HOME when that names, by an absolute path, a folder the
// user owns; otherwise the password database's home when it does; otherwise there is none, and
// nothing is read or written under a home (no settings, no component folder): a relative or
// foreign HOME would make the program read settings and load libraries from wherever it happens
// to be started. The application data folder is $XDG_DATA_HOME/videohelper (by default
// ~/.local/share/videohelper); it is created (mode 0700) when asked for.

#include <string>

struct LHomeFolder {
  std::string path;  // "" when no home folder can be used
  std::string note;  // why HOME or the password database was passed over ("" when HOME was used)
};

// The home folder by the rules above, looked up at each call (the environment may change).
LHomeFolder LGetHomeFolder();

// The folder path without a trailing slash; empty when no home folder is known or it cannot be made.
std::string LGetUserDataFolder();
// The same path, without creating anything.
std::string LUserDataFolderPath();

// Creates path and its missing parents with the given mode; true when the folder exists afterwards.
bool LMakeFolders(const std::string& path, unsigned int mode);

// The folder an XDG base-directory variable names, or "<home>/<underHome>" when it is unset or
// relative; empty when no home folder is known.
std::string LGetXdgFolder(const char* variable, const char* underHome);
