#pragma once
// When a library's code may run in this program. Foreign code is loaded only after its file is
// trusted:
//   1. the folder that holds the library's name (the component folder or a folder in it), and every
//      folder above it, belong to the user or root and can be written by no one else; a folder
//      above it may be writable by all when it has the sticky bit (as /tmp has), since then no one
//      else can rename or remove what the user keeps in it; the name itself belongs to the user
//      or root;
//   2. the name resolves (through every link) to a regular file directly inside one of the
//      system's library folders (those ld.so trusts: the multiarch and standard library folders
//      and the folders /etc/ld.so.conf names), owned by root and writable by no one else, in
//      folders that are root's and writable by no one else;
//   3. the file is a shared library for this machine whose SONAME, read from its ELF dynamic
//      section, is the one expected (same library, same major version).
// Each refusal says what failed and how to fix it. Nothing here loads the library: the loader
// (NSAddImage) does, after these checks, and `vhtool components status` only reports them.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/loader/LElfLibrary.h"

// Where trusted libraries live and who owns them.
struct LLibraryTrustPolicy {
  std::vector<std::string> libraryFolders;  // resolved paths, in ld.so's search order
  uid_t libraryOwner = 0;
};

// The policy in force: the system's library folders and root, unless a test has set another.
LLibraryTrustPolicy LLibraryTrust();
// Replaces the policy for this process (tests that stand a folder of their own in for the
// system's); null goes back to the system's.
void LSetLibraryTrustForTests(const LLibraryTrustPolicy* policy);

// The system's library folders: those /etc/ld.so.conf names (with its includes) in order, then
// the multiarch and standard ones; resolved, each once, only those that exist.
std::vector<std::string> LSystemLibraryFolders();

// Rule 1 for a folder: false with the reason and the fix when it or a folder above it fails.
bool LCheckFolderTrust(const std::string& folder, std::string& problem);

// A library that passed every rule.
struct LTrustedLibrary {
  std::string file;  // the resolved file, to be loaded by this path
  LElfLibrary elf;
};
// Rules 1 to 3 for the library named `path`, which must be `expectedSoname`.
bool LCheckLibraryTrust(const std::string& path, const std::string& expectedSoname, LTrustedLibrary& out,
                        std::string& problem);

// The system's library of a soname as ld.so would find it without any environment (no
// LD_LIBRARY_PATH, LD_PRELOAD or current folder): the first trusted "<folder>/<soname>" in the
// library folders, by that name (not resolved), so that links to it follow the package's updates.
// "" with the reason when there is none.
std::string LFindSystemLibrary(const std::string& soname, std::string& problem);
