// vhtool: a front end to the library for people and scripts.

#include <cstdio>
#include <cstring>

#include "codecs/LCodecSoundFiles.h"
#include "platform/files/LStopCleanup.h"
#include "tools/vhtool/ComponentsCommand.h"
#include "tools/vhtool/DatFileCommand.h"
#include "tools/vhtool/MuxCommand.h"
#include "tools/vhtool/SettingsCommand.h"
#include "tools/vhtool/SoundCommand.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  settings   list, read and change the settings the encoder uses (vhtool settings --help)\n"
    "  datfile    read and edit the INI-style data files (vhtool datfile --help)\n"
    "  mux        put an H.264 stream into a BDAV transport stream or an AVI file (vhtool mux --help)\n"
    "  sound      information on sound files and conversions between them (vhtool sound --help)\n"
    "  components the codec libraries bound at run time: status and install (vhtool components --help)\n";

}  // namespace

int main(int argc, char** argv) {
  // A stop removes the files being written; a file size limit is a write error like any other.
  LInstallStopHandlers();
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  LRegisterCodecSoundFiles();
  if (!std::strcmp(argv[1], "settings")) return RunSettingsCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "mux")) return RunMuxCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "datfile")) return RunDatFileCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "sound")) return RunSoundCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "components")) return RunComponentsCommand(argc - 1, argv + 1);
  std::fprintf(stderr, "vhtool: unknown command \"%s\"\n%s", argv[1], kUsage);
  return 2;
}
