/*
 * Identifies paths by device and inode, so LFindFileClash can tell when an output would overwrite
 * an input or an earlier output, however either is spelled. A file that does not exist is
 * identified by its folder's device and inode plus its last component, so two spellings of one new
 * file in one folder still match.
 */
#include "platform/files/LFileIdentity.h"

#include <sys/stat.h>

bool LIdentifyFile(const std::string& path, LFileIdentity& identity) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 || ::lstat(path.c_str(), &status) == 0) {
    identity = {status.st_dev, status.st_ino, ""};
    return true;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(folder.c_str(), &status) != 0) return false;
  identity = {status.st_dev, status.st_ino, path.substr(slash == std::string::npos ? 0 : slash + 1)};
  return true;
}

std::string LFindFileClash(const std::vector<LFileRole>& inputs, const std::vector<LFileRole>& outputs) {
  struct Known {
    const LFileRole* file;
    LFileIdentity identity;
  };
  std::vector<Known> known;
  for (const LFileRole& input : inputs) {
    LFileIdentity identity;
    // Only inputs that exist are kept; one that does not exist cannot be overwritten.
    if (LIdentifyFile(input.path, identity) && identity.name.empty()) known.push_back({&input, identity});
  }
  for (const LFileRole& output : outputs) {
    LFileIdentity identity;
    if (!LIdentifyFile(output.path, identity)) continue;  // its folder is missing: creating it fails on its own
    for (const Known& other : known)
      if (other.identity == identity) return output.path + ": " + output.role + " and " + other.file->role + " are one file";
    known.push_back({&output, identity});
  }
  return "";
}
