// The ELF reader the loader trusts before anything is loaded: the SONAME and the defined dynamic
// symbols of real libraries (both kinds of symbol hash table) as binutils read them, and files
// that are not shared libraries for this machine, or are cut short, refused.

#include "platform/loader/LElfLibrary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "platform/components/LComponents.h"
#include "platform/loader/LLibraryTrust.h"
#include "tests/support/LCommandOutput.h"
#include "tests/support/LTestFolders.h"

namespace {

// Opens the file read-only and close-on-exec, then hands Read the descriptor rather than the path.
// The descriptor is closed whether or not Read succeeds. A failed open sets its own problem text,
// so every failure comes back through problem.
bool ReadFile(const std::string& path, LElfLibrary& library, std::string& problem) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    problem = "cannot be opened";
    return false;
  }
  bool read = library.Read(descriptor, problem);
  ::close(descriptor);
  return read;
}

// Maps a component's file name to its soname and asks where the system keeps it. An empty result
// fails the test but is still returned, so the later read fails with its own message.
std::string SystemLibrary(const char* componentFile) {
  std::string problem;
  std::string path = LFindSystemLibrary(LComponentSonameOf(componentFile), problem);
  EXPECT_FALSE(path.empty()) << problem;
  return path;
}

}  // namespace

TEST(LElfLibrary, SonameAndSymbolsAsBinutilsReadThem) {
  for (const std::string& path : {SystemLibrary("libavcodec.55.dylib"), SystemLibrary("mp3el.dylib"),
                                  std::string(VH_PLANTED_LAME), std::string(VH_PLANTED_AVCODEC58)}) {
    LElfLibrary library;
    std::string problem;
    ASSERT_TRUE(ReadFile(path, library, problem)) << path << " " << problem;
    // readelf prints the soname inside brackets and sed keeps only that; the newline is added
    // because the command's output ends with one.
    EXPECT_EQ(library.Soname() + "\n",
              CommandOutput("readelf -d '" + path + "' | sed -n 's/.*Library soname: \\[\\(.*\\)\\]/\\1/p'"))
        << path;
    // nm lists each defined dynamic symbol with its version dropped, awk keeps the name, and sort
    // -u removes repeats, giving the set DefinedSymbols must equal.
    std::istringstream listed(
        CommandOutput("nm -D --defined-only --without-symbol-versions '" + path + "' | awk '{print $NF}' | sort -u"));
    std::set<std::string> expected;
    for (std::string name; std::getline(listed, name);) expected.insert(name);
    // More than one name guards against both sides being empty, where the comparison would pass on
    // nothing.
    EXPECT_GT(expected.size(), 1u) << path;
    EXPECT_EQ(library.DefinedSymbols(), expected) << path;
  }
  LElfLibrary lame;
  std::string problem;
  ASSERT_TRUE(ReadFile(VH_PLANTED_LAME, lame, problem));
  EXPECT_TRUE(lame.Defines("lame_init"));
  EXPECT_FALSE(lame.Defines("lame_close"));
  EXPECT_FALSE(lame.Defines("open")) << "a function it calls is not one it defines";
}

TEST(LElfLibrary, OtherFilesAreRefused) {
  LTempFolder folder("elf");
  std::vector<uint8_t> library = ReadWholeFile(SystemLibrary("mp3el.dylib"));
  // Large enough that the 64-byte, 4096-byte and half-size prefixes below all stop short of the
  // whole library.
  ASSERT_GT(library.size(), 65536u);
  std::vector<uint8_t> otherMachine = library;
  // Flipping one bit of the header's e_machine field leaves the rest intact, so only the machine
  // check can refuse it.
  otherMachine[18] ^= 0x40;  // e_machine
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* problem;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "is not an ELF file"},
      {"other-machine", otherMachine, "is not a shared library for this machine"},
      {"headers-only", {library.begin(), library.begin() + 64}, "has unreadable program headers"},
      {"first-page", {library.begin(), library.begin() + 4096}, "has no readable dynamic section"},
      {"half", {library.begin(), library.begin() + long(library.size() / 2)}, "has no readable dynamic section"},
  };
  for (const Case& c : cases) {
    std::string path = folder / c.name;
    WriteWholeFile(path, c.bytes);
    LElfLibrary elf;
    std::string problem;
    EXPECT_FALSE(ReadFile(path, elf, problem)) << c.name;
    EXPECT_EQ(problem, c.problem) << c.name;
  }
}

// The major is the first number after .so and is -1 when there is none or it is not a number. The
// base runs up to .so, so libfoo.so.1.2.3 gives major 1 and base libfoo.so.
TEST(LElfLibrary, SonameVersions) {
  struct Case {
    const char* soname;
    int major;
    const char* base;
  } cases[] = {{"libavcodec.so.59", 59, "libavcodec.so"}, {"libmp3lame.so.0", 0, "libmp3lame.so"},
               {"libfoo.so.1.2.3", 1, "libfoo.so"},      {"libfoo.so", -1, "libfoo.so"},
               {"libfoo.so.x", -1, "libfoo.so"},         {"", -1, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(LSonameMajor(c.soname), c.major) << c.soname;
    EXPECT_EQ(LSonameBase(c.soname), c.base) << c.soname;
  }
}
