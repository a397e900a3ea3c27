/*
 * Runs the datfile subcommand, choosing list, get or set by the verb and the number of words, and
 * passes the work to the LDatFile functions. list walks LDatFileContents and can keep one section;
 * get reads one value into a fixed-size buffer; set writes a value or, with no VALUE word, removes
 * it. Any other verb or word count is a usage error.
 */
#include "tools/vhtool/DatFileCommand.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/LDatFile.h"
#include "tools/common/LCommandLine.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool datfile list FILE [SECTION]        every value (of one section), as SECTION/NAME=VALUE\n"
    "       vhtool datfile get FILE SECTION NAME      print one value; exit status 1 when it is not set\n"
    "       vhtool datfile set FILE SECTION NAME VALUE\n"
    "       vhtool datfile set FILE SECTION NAME      remove the value\n"
    "\n"
    "Data files are text of [SECTION] lines and NAME=VALUE lines; names compare without case.\n"
    "A change locks the file, re-reads it, rewrites only the changed line and replaces the file\n"
    "whole, keeping its comments, line ends, mode and owner, and a symbolic link as a link.\n"
    "Exit status: 0 done, 1 not set or not written, 2 wrong usage.\n";

}  // namespace

int RunDatFileCommand(int argc, char** argv) {
  LCommandLine line("vhtool datfile", kUsage, argc, argv);
  std::vector<std::string> words;
  int status;
  if (!line.Operands(words, status, "list, get or set")) return status;
  const std::string& verb = words[0];
  size_t count = words.size();
  // word returns null past the last word. For set with four words, that null VALUE is what removes
  // the value.
  auto word = [&](size_t at) { return at < count ? words[at].c_str() : nullptr; };
  if (verb == "list" && (count == 2 || count == 3)) {
    for (const auto& [section, items] : LDatFileContents(word(1))) {
      // The section filter ignores case, as name comparisons do.
      if (count == 3 && strcasecmp(section.c_str(), word(2)) != 0) continue;
      for (const auto& [name, value] : items) std::printf("%s/%s=%s\n", section.c_str(), name.c_str(), value.c_str());
    }
    return 0;
  }
  if (verb == "get" && count == 4) {
    char value[kLDatFileFieldSize];
    // A false return means the value is not set, giving exit 1. The empty default is never
    // printed.
    if (!LDatFileGetValue(word(1), word(2), word(3), "", value)) return 1;
    std::printf("%s\n", value);
    return 0;
  }
  if (verb == "set" && (count == 4 || count == 5)) {
    if (LDatFileSetValue(word(1), word(2), word(3), word(4))) return 0;
    // EINVAL from the setter means text that would not read back, reported as a usage error (exit
    // 2). Any other errno is a failed write, reported with the file name.
    if (errno == EINVAL)
      return line.UsageError("a section, name or value that would not read back: line ends, \"]\" in a section, \"=\" in "
                             "a name, or a name beginning with \";\", \"#\" or \"[\"");
    return line.Failure(words[1], errno);
  }
  return line.UsageError("unknown command or wrong arguments: " + verb);
}
