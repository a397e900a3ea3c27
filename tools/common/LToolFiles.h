#pragma once
// The files a command names, checked before any work starts: inputs that can be read ("-" is
// standard input), outputs whose folder exists and can be written, that are no folder, and that
// replace an existing file only when the user said so. A regular file is written under a
// temporary name and renamed into place (platform/files keeps its mode, owner and links); a
// device, a pipe or "-" is written directly, in order, when the format allows it.

#include <string>
#include <vector>

#include "tools/common/LCommandLine.h"

// What to do with an output that exists: ask on a terminal (else stop naming -y), replace it (-y,
// --overwrite), or never (-n).
enum class LOverwrite { kAsk, kYes, kNo };

// Takes -y/--overwrite and -n; true when the current argument was one of them.
bool LOverwriteOption(LCommandLine& line, LOverwrite& policy);

struct LOutputTarget {
  std::string path;       // what to open: the name given, "/dev/stdout" for "-"
  bool direct = false;    // a device, pipe or standard output: written in place, in order
};

// Checks an output before the work starts. seekReason is null for a format written in order; for
// one that is not, it says why ("MP4 moves back to write its index"), and a device, pipe or "-" is
// refused with it. 0 when the output may be written, else the exit status (the error is printed).
int LCheckOutput(const LCommandLine& line, const std::string& path, LOverwrite policy, const char* seekReason,
                 LOutputTarget& target);

// Checks an input: it exists, is no folder and can be read. "-" is standard input, copied to an
// unnamed temporary file (the readers move about in their input) whose name goes back in path. 0
// when it may be read, else the exit status (the error is printed).
int LCheckInput(const LCommandLine& line, std::string& path);

// The folder a file named by path is made in ("." for a bare name).
std::string LFolderOf(const std::string& path);
