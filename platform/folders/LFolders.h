#pragma once
// The user's folders. The application data folder is $XDG_DATA_HOME/videohelper (by default
// ~/.local/share/videohelper); it is created (mode 0700) when asked for.

#include <string>

// The folder path without a trailing slash; empty when no home folder is known or it cannot be made.
std::string LGetUserDataFolder();

// Creates path and its missing parents with the given mode; true when the folder exists afterwards.
bool LMakeFolders(const std::string& path, unsigned int mode);

// The folder an XDG base-directory variable names, or "~/<underHome>" when it is unset or
// relative; empty when no home folder is known.
std::string LGetXdgFolder(const char* variable, const char* underHome);
