#pragma once
// A store saved through a symbolic link to a private file: what the user made of the file stays.
// The link stays a link and its target gets the new content; the target keeps its mode 0600.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/LTestFolders.h"

// `save(path)` writes the store's file at path (true when it says it did); `name` is the file name
// the store expects. The first save makes the file, which is then made private and linked to.
inline void ExpectSavedInPlace(const LTempFolder& folder, const std::string& name,
                               const std::function<bool(const std::string&)>& save) {
  std::string kept = folder / "kept", target = kept + "/" + name, link = folder / name.c_str();
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  ASSERT_TRUE(save(target)) << name;
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(save(link)) << name;
  struct stat named {}, after {};
  ASSERT_EQ(::lstat(link.c_str(), &named), 0);
  EXPECT_TRUE(S_ISLNK(named.st_mode)) << name << ": the link stays a link";
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << name << ": the target is the file written";
  EXPECT_EQ(after.st_mode & 07777, 0600u) << name << ": a private file stays private";
}
