/*
 * Decides whether a named library may be loaded, and turns each refusal into a sentence with a
 * suggested fix. CheckNamedFolder checks a folder's resolved path, all of its parents, and every
 * symbolic link along the spelled path. CheckTarget requires the resolved file to sit directly in
 * a system library folder, belong to the policy's owner, be unwritable by group and others, and
 * carry a SONAME with the expected base and major version. The policy is built once from the ld.so
 * configuration and the standard folders, unless tests replace it.
 */
#include "platform/loader/LLibraryTrust.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

constexpr int kMaxIncludeDepth = 8;

std::string Octal(mode_t mode) {
  char text[8];
  // Only the permission bits are shown, as four octal digits: a folder with mode 041777 shows as
  // "1777".
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// A path as a shell word, for the commands the messages suggest.
std::string ShellWord(const std::string& path) {
  std::string word = "'";
  // Each single quote closes the word, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  return ::getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

bool Resolve(const std::string& path, std::string& out) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  out = resolved;
  return true;
}

bool OwnerAllowed(uid_t owner, uid_t allowed) { return owner == allowed || owner == 0; }

std::string OwnerText(uid_t allowed) {
  return allowed == ::getuid() ? "you or root" : allowed == 0 ? "root" : "uid " + std::to_string(allowed) + " or root";
}

// One folder: a folder of an allowed owner that no one else can write to; one above the folder
// in question (`strict` false) may instead be writable by all with the sticky bit.
bool CheckOneFolder(const std::string& folder, uid_t owner, bool strict, std::string& problem) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    problem = folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    problem = folder + " is not a folder";
    return false;
  }
  if (!OwnerAllowed(info.st_uid, owner)) {
    problem = folder + " belongs to uid " + std::to_string(info.st_uid) + ", not to " + OwnerText(owner) +
              ": no library under it is loaded (use a folder of your own)";
    return false;
  }
  // Only a folder above the one in question may be world-writable with the sticky bit, as /tmp is:
  // others there cannot rename or remove entries they do not own. The same folder named directly
  // is still refused.
  bool sharedButSticky = !strict && (info.st_mode & S_ISVTX);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sharedButSticky) {
    problem = folder + " can be written by others (mode " + Octal(info.st_mode) +
              "): a library put there would run in this program, so none under it is loaded (fix: chmod go-w " +
              ShellWord(folder) + ")";
    return false;
  }
  return true;
}

// A resolved folder and every folder above it.
bool CheckFolderChain(const std::string& real, uid_t owner, bool strictFirst, std::string& problem) {
  for (std::string at = real;; at = Parent(at)) {
    // Strictness applies only to the starting folder, and the loop climbs by Parent until "/" has
    // been checked. For /tmp/libs, a /tmp with mode 1777 passes as a parent but would not pass as
    // the folder itself.
    if (!CheckOneFolder(at, owner, strictFirst && at == real, problem)) return false;
    if (at == "/") return true;
  }
}

// Rule 1 for the folder at an absolute path: the folder it resolves to and those above it, and
// for every link on the way, the link's owner and the folders that hold it (whoever can write
// there can point the link elsewhere).
bool CheckNamedFolder(const std::string& folder, uid_t owner, std::string& problem) {
  std::string real;
  if (!Resolve(folder, real)) {
    problem = folder + ": " + std::strerror(errno);
    return false;
  }
  if (!CheckFolderChain(real, owner, true, problem)) return false;
  // Each prefix of the spelled path is looked at with lstat: "/home/u/libs" tries "/home", then
  // "/home/u", then "/home/u/libs". A link must belong to an allowed owner, and the folder holding
  // it is resolved and checked up to the root without strictness.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    std::string prefix = folder.substr(0, slash);
    struct stat info;
    bool link = ::lstat(prefix.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    if (link && !OwnerAllowed(info.st_uid, owner)) {
      problem = prefix + " is a link of uid " + std::to_string(info.st_uid) + ", not of " + OwnerText(owner) +
                ": no library under it is loaded";
      return false;
    }
    std::string holder;
    if (link && !Resolve(Parent(prefix), holder)) {
      problem = Parent(prefix) + ": " + std::strerror(errno);
      return false;
    }
    if (link && !CheckFolderChain(holder, owner, false, problem)) return false;
    if (slash == std::string::npos) return true;
  }
}

std::string FolderList(const std::vector<std::string>& folders) {
  std::string list;
  for (const std::string& folder : folders) list += (list.empty() ? "" : ", ") + folder;
  return list;
}

// Rules 2 and 3 for a name: what it resolves to, that file, and its SONAME.
bool CheckTarget(const std::string& path, const std::string& expectedSoname, LTrustedLibrary& out,
                 std::string& problem) {
  std::string real;
  if (!Resolve(path, real)) {
    problem = path + " leads nowhere: " + std::strerror(errno);
    return false;
  }
  LLibraryTrustPolicy policy = LLibraryTrust();
  std::string folder = Parent(real);
  // The resolved file must sit directly in a library folder, so a file in a subfolder of one is
  // refused as well.
  if (std::find(policy.libraryFolders.begin(), policy.libraryFolders.end(), folder) == policy.libraryFolders.end()) {
    problem = path + " leads to " + real + ", outside the system's library folders (" +
              FolderList(policy.libraryFolders) +
              "): it is not loaded (vhtool components install links the system's library)";
    return false;
  }
  // O_NOFOLLOW makes the open fail if a link has been put at the resolved name, and O_NONBLOCK
  // keeps a FIFO from blocking it. fstat and the ELF read below both use this descriptor.
  int descriptor = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) {
    problem = real + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<int, void (*)(int*)> closer(&descriptor, [](int* d) { ::close(*d); });
  struct stat info;
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = real + " is not a regular file: it is not loaded";
    return false;
  }
  if (info.st_uid != policy.libraryOwner) {
    problem = real + " belongs to uid " + std::to_string(info.st_uid) + ", not to " + OwnerText(policy.libraryOwner) +
              ": it is not loaded";
    return false;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    problem = real + " can be written by others (mode " + Octal(info.st_mode) + "): it is not loaded";
    return false;
  }
  // The library's own folder, unlike the user's folders, must belong to the policy's owner all the
  // way up.
  if (!CheckFolderChain(folder, policy.libraryOwner, true, problem)) return false;
  std::string why;
  if (!out.elf.Read(descriptor, why)) {
    problem = real + " " + why + ": it is not loaded";
    return false;
  }
  const std::string& soname = out.elf.Soname();
  std::string base = LSonameBase(expectedSoname);
  if (soname.empty()) {
    problem = real + " has no SONAME; this program needs " + expectedSoname + ": it is not loaded";
    return false;
  }
  if (LSonameBase(soname) != base) {
    problem = real + " is " + soname + ", not " + expectedSoname + ": it is not loaded";
    return false;
  }
  // The bases match but the majors differ: for an expected libavcodec.so.59 and a found
  // libavcodec.so.58, the message reads "libavcodec 58; this program was built for 59".
  if (LSonameMajor(soname) != LSonameMajor(expectedSoname)) {
    problem = real + " is " + base.substr(0, base.size() - 3) + " " + std::to_string(LSonameMajor(soname)) +
              "; this program was built for " + std::to_string(LSonameMajor(expectedSoname)) + ": it is not loaded";
    return false;
  }
  out.file = real;
  return true;
}

// The folders one ld.so configuration file names, following its includes.
void ReadLoaderConfiguration(const std::string& path, int depth, std::vector<std::string>& folders) {
  std::ifstream in(path);
  std::string line;
  // Beyond the include depth limit nothing more is read, which stops include loops.
  while (depth <= kMaxIncludeDepth && std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "include") {
      while (words >> word) {
        // A relative include pattern is taken from the including file's folder and expanded with
        // glob, and each match is read one level deeper.
        std::string pattern = word[0] == '/' ? word : Parent(path) + "/" + word;
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
          for (size_t i = 0; i < found.gl_pathc; ++i) ReadLoaderConfiguration(found.gl_pathv[i], depth + 1, folders);
        ::globfree(&found);
      }
      continue;
    }
    if (word == "hwcap") continue;
    // Any other line lists folders separated by spaces, tabs, colons or commas, and only the
    // absolute ones are kept.
    for (std::string rest = line; !rest.empty();) {
      size_t start = rest.find_first_not_of(" \t:,");
      if (start == std::string::npos) break;
      size_t end = rest.find_first_of(" \t:,", start);
      std::string folder = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (folder[0] == '/') folders.push_back(folder);
      rest = end == std::string::npos ? "" : rest.substr(end);
    }
  }
}

std::mutex policyLock;
std::unique_ptr<LLibraryTrustPolicy> testPolicy;

}  // namespace

std::vector<std::string> LSystemLibraryFolders() {
  std::vector<std::string> named;
  // Folders from the configuration come first, then the multiarch ones and the four standard ones.
  // Each is resolved and kept once, and those that do not exist or are not folders are dropped.
  ReadLoaderConfiguration("/etc/ld.so.conf", 0, named);
#ifdef VH_MULTIARCH
  for (const char* base : {"/lib/", "/usr/lib/"}) named.push_back(std::string(base) + VH_MULTIARCH);
#endif
  for (const char* standard : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) named.push_back(standard);
  std::vector<std::string> folders;
  for (const std::string& folder : named) {
    std::string real;
    struct stat info;
    if (Resolve(folder, real) && ::stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        std::find(folders.begin(), folders.end(), real) == folders.end())
      folders.push_back(real);
  }
  return folders;
}

LLibraryTrustPolicy LLibraryTrust() {
  std::lock_guard<std::mutex> hold(policyLock);
  if (testPolicy) return *testPolicy;
  // Built by the first call that finds no test policy and kept for the life of the process; owner
  // 0 means only root may own system libraries.
  static const LLibraryTrustPolicy system{LSystemLibraryFolders(), 0};
  return system;
}

void LSetLibraryTrustForTests(const LLibraryTrustPolicy* policy) {
  std::lock_guard<std::mutex> hold(policyLock);
  // A null policy returns to the system one; a given policy is copied.
  testPolicy.reset(policy ? new LLibraryTrustPolicy(*policy) : nullptr);
}

bool LCheckFolderTrust(const std::string& folder, std::string& problem) {
  return CheckNamedFolder(Absolute(folder), ::getuid(), problem);
}

bool LCheckLibraryTrust(const std::string& path, const std::string& expectedSoname, LTrustedLibrary& out,
                        std::string& problem) {
  std::string name = Absolute(path);
  struct stat info;
  // lstat looks at the name itself, so a link is judged by its own owner before anything it points
  // to.
  if (::lstat(name.c_str(), &info) != 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  if (!OwnerAllowed(info.st_uid, ::getuid())) {
    problem = path + " belongs to uid " + std::to_string(info.st_uid) + ", not to you or root: it is not loaded";
    return false;
  }
  // The folder that holds the name is checked first, then where the name leads. A name outside the
  // system's folders is therefore accepted only when it leads into one of them.
  return CheckNamedFolder(Parent(name), ::getuid(), problem) && CheckTarget(name, expectedSoname, out, problem);
}

std::string LFindSystemLibrary(const std::string& soname, std::string& problem) {
  std::string first;
  for (const std::string& folder : LLibraryTrust().libraryFolders) {
    std::string candidate = folder + "/" + soname, why;
    struct stat info;
    // Folders that lack the name are skipped silently; the first refusal of a name that does exist
    // is the one reported.
    if (::lstat(candidate.c_str(), &info) != 0) continue;
    LTrustedLibrary library;
    if (CheckTarget(candidate, soname, library, why)) return candidate;
    if (first.empty()) first = why;
  }
  problem = !first.empty() ? first
                           : soname + " is not in the system's library folders (install the Debian package that "
                                      "provides it)";
  return "";
}
