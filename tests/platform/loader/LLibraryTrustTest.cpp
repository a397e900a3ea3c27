// The rules a library must pass before it is loaded, each shown alone: a planted library (its
// constructor leaves a marker file) loads when every rule holds, and is refused with its reason,
// without any of its code running, when one rule fails. A folder of the test stands in for a
// system library folder, so that the planted library can pass the other rules. Also: install
// makes a private folder, and the system's libraries are found where ld.so's cache says they are.

#include "platform/loader/LLibraryTrust.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/components/LComponents.h"
#include "platform/loader/LDynamicLoader.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestLibraryFolder.h"

namespace fs = std::filesystem;

namespace {

// The uid used as an owner that is neither the user nor root.
constexpr uid_t kSomeoneElse = 65534;

// The user's side: a base folder (0755) holding the component folder (0700).
struct UserFolders {
  LTempFolder base;
  std::string components;
  // Both modes are set explicitly, so they do not depend on the umask. The base stays 0755 unless
  // a case changes it.
  explicit UserFolders(const std::string& tag) : base(tag.c_str()), components(base / "components") {
    fs::permissions(base.path, fs::perms(0755));
    fs::create_directory(components);
    fs::permissions(components, fs::perms(0700));
  }
  // Puts a symbolic link with a component's name in the component folder; the loader is handed
  // this link, and the checks apply to where it leads.
  std::string Link(const std::string& name, const std::string& target) const {
    std::string path = components + "/" + name;
    fs::create_symlink(target, path);
    return path;
  }
};

// An ASSERT here ends only this helper, not the calling test or lambda.
void Chmod(const std::string& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

}  // namespace

TEST(LLibraryTrust, EachRuleAloneKeepsAPlantedLibraryOut) {
  LTestLibraryFolder system("trusted-libraries");
  bool root = ::getuid() == 0;
  struct Case {
    const char* name;
    std::function<std::string(const UserFolders&)> plant;  // the path to load
    std::string refusal;                                  // "" when it loads
    // Only root can chown to another uid, so these cases are skipped otherwise.
    bool onlyAsRoot = false;
  } cases[] = {
      {"every rule holds", [&](const UserFolders& user) { return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME)); },
       ""},
      {"component folder writable by all",
       [&](const UserFolders& user) {
         Chmod(user.components, 0777);
         return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
       },
       "components can be written by others (mode 0777)"},
      {"component folder writable by all, sticky",
       [&](const UserFolders& user) {
         // The sticky bit does not make a world-writable component folder acceptable, unlike the
         // folder above in the /tmp case.
         Chmod(user.components, 01777);
         return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
       },
       "components can be written by others (mode 1777)"},
      {"component folder of another owner",
       [&](const UserFolders& user) {
         EXPECT_EQ(::chown(user.components.c_str(), kSomeoneElse, kSomeoneElse), 0);
         return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
       },
       "components belongs to uid 65534, not to you or root", true},
      {"folder above writable by its group",
       [&](const UserFolders& user) {
         // Group write on a folder above the component folder is enough for a refusal.
         Chmod(user.base.path, 0775);
         return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
       },
       "can be written by others (mode 0775)"},
      {"folder above writable by all, sticky (as /tmp)",
       [&](const UserFolders& user) {
         Chmod(user.base.path, 01777);
         return user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
       },
       ""},
      {"link on the way in a folder others can write",
       [&](const UserFolders& user) {
         user.Link("mp3el.dylib", system.Copy(VH_PLANTED_LAME));
         fs::create_directory(user.base / "shared");
         Chmod(user.base / "shared", 0777);
         // The loader gets a path through a directory link inside the writable folder. The refusal
         // names shared, so the folders along the path as given are checked, not only those of the
         // resolved target.
         fs::create_directory_symlink(user.components, user.base / "shared/components");
         return user.base / "shared/components/mp3el.dylib";
       },
       "shared can be written by others (mode 0777)"},
      {"link out of the system's library folders",
       [&](const UserFolders& user) {
         // The link itself sits in the private folder; its target outside the system's library
         // folders is what is refused.
         std::string copy = user.base / "planted.so";
         fs::copy_file(VH_PLANTED_LAME, copy);
         return user.Link("mp3el.dylib", copy);
       },
       "planted.so, outside the system's library folders"},
      {"a file of its own in the component folder",
       [&](const UserFolders& user) {
         // Even a file placed directly in the private component folder is refused, because it does
         // not lie in the system's library folders.
         std::string copy = user.components + "/mp3el.dylib";
         fs::copy_file(VH_PLANTED_LAME, copy);
         return copy;
       },
       "components/mp3el.dylib, outside the system's library folders"},
      {"library writable by others",
       [&](const UserFolders& user) {
         std::string copy = system.Copy(VH_PLANTED_LAME);
         // 0757 gives others write permission on the library file itself.
         Chmod(copy, 0757);
         return user.Link("mp3el.dylib", copy);
       },
       "can be written by others (mode 0757): it is not loaded"},
      {"library of another owner",
       [&](const UserFolders& user) {
         std::string copy = system.Copy(VH_PLANTED_LAME);
         // As root the copy is given away; as a user the rules are set to want another owner.
         if (root) {
           EXPECT_EQ(::chown(copy.c_str(), kSomeoneElse, kSomeoneElse), 0);
         }
         // Trust names the owner the rules want. As root that is root, so the copy given to
         // kSomeoneElse fails; as a user it is kSomeoneElse, so the user's own copy fails. The
         // expected refusal names whichever uid owns the copy.
         system.Trust(root ? 0 : kSomeoneElse);
         return user.Link("mp3el.dylib", copy);
       },
       "belongs to uid " + std::to_string(root ? kSomeoneElse : ::getuid())},
      {"another major version",
       [&](const UserFolders& user) {
         // The planted library's avcodec_version reports 58 in its upper bits, while major 59 is
         // wanted.
         return user.Link("libavcodec.55.dylib", system.Copy(VH_PLANTED_AVCODEC58));
       },
       "is libavcodec 58; this program was built for 59"},
      {"another library",
       [&](const UserFolders& user) { return user.Link("libavcodec.55.dylib", system.Copy(VH_PLANTED_LAME)); },
       "is libmp3lame.so.0, not libavcodec.so.59"},
      {"a name that is no component's",
       [&](const UserFolders& user) { return user.Link("libhelper.dylib", system.Copy(VH_PLANTED_LAME)); },
       "is not a component library this program knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onlyAsRoot && !root) {
      std::printf("[ skipped  ] %s: only root can make a folder that belongs to someone else\n", c.name);
      continue;
    }
    // Each case gets fresh folders tagged with its index, so one case's modes and links cannot
    // reach the next.
    UserFolders user(std::string("trust-") + std::to_string(&c - cases));
    std::string path = c.plant(user);
    // The marker is cleared after planting, so Ran reports only code run by the load below.
    system.ClearMarker();
    NSImage image = NSAddImage(path.c_str(), 0);
    // Trust is reset right after the load, so a case that changed the wanted owner does not carry
    // it into later cases.
    system.Trust();
    if (c.refusal.empty()) {
      EXPECT_NE(image, nullptr) << NSLoaderError();
      EXPECT_TRUE(system.Ran()) << "the control: a trusted library's code runs";
      continue;
    }
    // A refusal must state its reason in NSLoaderError, and the marker must still be absent, which
    // shows the constructor never ran.
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(std::string(NSLoaderError()).find(c.refusal), std::string::npos) << NSLoaderError();
    EXPECT_FALSE(system.Ran()) << "refused before any of its code ran";
  }
}

// Install makes the component folder private, and refuses one that others can write to rather than
// place libraries in it.
TEST(LLibraryTrust, InstallMakesAPrivateFolderAndRefusesAnOpenOne) {
  LTempFolder base("trust-install");
  // Two levels that do not yet exist, so install must create the folder itself.
  std::string folder = base / "new/Components";
  LComponentSetFolder(folder);
  std::string problem;
  ASSERT_TRUE(LComponentInstall("mp3el.dylib", problem)) << problem;
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so the folder must be exactly
  // 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(NSAddImage((folder + "/mp3el.dylib").c_str(), 0), nullptr) << NSLoaderError();

  // Opening the folder to everyone and removing the library sets up a second install that must be
  // refused.
  Chmod(folder, 0777);
  fs::remove(folder + "/mp3el.dylib");
  EXPECT_FALSE(LComponentInstall("mp3el.dylib", problem));
  EXPECT_NE(problem.find("Components can be written by others (mode 0777)"), std::string::npos) << problem;
  // The problem text also gives the chmod command that would close the folder, with its path
  // quoted.
  EXPECT_NE(problem.find("chmod go-w '" + folder + "'"), std::string::npos) << problem;
  // symlink_status looks at the link itself, so even a dangling link left behind would fail this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/mp3el.dylib"))) << "nothing placed in it";
  // Clears the folder setting so later tests do not install into this temporary one.
  LComponentSetFolder("");
}

// The system's libraries are those ld.so's cache names, by soname, in the folders it names.
TEST(LLibraryTrust, SystemLibrariesAreWhereTheLoaderCacheSaysTheyAre) {
  // Each library path in ldconfig's cache must lie in a folder LSystemLibraryFolders returns. The
  // folders are compared canonicalised, since the cache may name a folder through links.
  std::vector<std::string> folders = LSystemLibraryFolders();
  std::istringstream cache(CommandOutput("ldconfig -p | sed -n 's/.* => //p'"));
  int entries = 0;
  for (std::string path; std::getline(cache, path); ++entries) {
    std::string folder = fs::canonical(fs::path(path).parent_path()).string();
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << path;
  }
  // More than ten entries shows the cache was read, so the loop above did not pass on nothing.
  EXPECT_GT(entries, 10);
  for (const char* file : {"mp3el.dylib", "libavcodec.55.dylib", "libswscale.2.dylib"}) {
    std::string soname = LComponentSonameOf(file), problem;
    std::string found = LFindSystemLibrary(soname, problem);
    ASSERT_FALSE(found.empty()) << problem;
    EXPECT_EQ(fs::path(found).filename(), soname);
    // The first cache line for the soname is the one compared; its trailing newline is dropped
    // before canonicalising.
    std::string cached = CommandOutput("ldconfig -p | sed -n 's/^\\t" + soname + " (.*) => //p' | head -1");
    EXPECT_EQ(fs::canonical(found).string() + "\n", fs::canonical(cached.substr(0, cached.size() - 1)).string() + "\n");
  }
  std::string problem;
  // An unknown soname gives an empty path, and the problem says why.
  EXPECT_EQ(LFindSystemLibrary("libnothing-here.so.3", problem), "");
  EXPECT_NE(problem.find("is not in the system's library folders"), std::string::npos) << problem;
}
