#pragma once
// Whether two names are one file, by device and inode rather than by spelling: "a.m2ts",
// "./a.m2ts", a hard link and a symbolic link to it are all the same file. Checked before anything
// is written, so that an output never overwrites an input or another output of the same run.

#include <sys/types.h>

#include <string>
#include <vector>

// The file a path names: its device and inode when it exists (through links); otherwise those of
// the folder it would be made in, with its name.
struct LFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty when the file exists
  bool operator==(const LFileIdentity& other) const = default;
};
// False when neither the file nor its folder can be looked at.
bool LIdentifyFile(const std::string& path, LFileIdentity& identity);

struct LFileRole {
  std::string role;  // "the input", "the clip information file" …
  std::string path;
};
// The first output that is an input or an earlier output, as "<path>: <role> and <role> are one
// file"; "" when every output is a file of its own.
std::string LFindFileClash(const std::vector<LFileRole>& inputs, const std::vector<LFileRole>& outputs);
