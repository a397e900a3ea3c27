// vhtool: a front end to the library for people and scripts.

#include <cstdio>
#include <cstring>
#include <string>

#include "codecs/LCodecSoundFiles.h"
#include "mediafile/LMediaSoundFiles.h"
#include "platform/files/LStopCleanup.h"
#include "tools/vhtool/ComponentsCommand.h"
#include "tools/vhtool/DatFileCommand.h"
#include "tools/vhtool/MuxCommand.h"
#include "tools/vhtool/SettingsCommand.h"
#include "tools/vhtool/SoundCommand.h"
#include "tools/common/LCommandLine.h"

namespace {

// Help for the whole tool. Each command lists its own options under its own --help, so only the
// command names and the shared conventions appear here.
constexpr const char* kUsage =
    "usage: vhtool COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  settings   list, read and change the settings the encoder uses (vhtool settings --help)\n"
    "  datfile    read and edit the INI-style data files (vhtool datfile --help)\n"
    "  mux        put an H.264 stream into a media file: BDAV, AVI, MP4, MOV, Matroska or FLV\n"
    "             (vhtool mux --help)\n"
    "  sound      information on sound files and conversions between them (vhtool sound --help)\n"
    "  components the codec libraries bound at run time: status and install (vhtool components --help)\n"
    "\n"
    "Every command takes -h/--help, --version and --quiet; options as --opt value or --opt=value;\n"
    "-- ends the options. docs/conventions.md has the rules every program follows.\n";

}  // namespace

int main(int argc, char** argv) {
  // A stop removes the files being written; a file size limit is a write error like any other.
  LInstallStopHandlers();
  LCommandLine line("vhtool", kUsage, argc, argv);
  // Next moves to the first argument. A command line with no arguments at all ends as a usage
  // error.
  if (!line.Next()) return line.UsageError("no command");
  int status;
  // An argument the command line answers itself ends the run here with its status as the exit
  // code, before any codec is registered.
  if (line.Answered(status)) return status;
  // The sound file formats are registered once, before dispatch, so every command sees the same
  // set.
  LRegisterCodecSoundFiles();
  LRegisterMediaSoundFiles();
  // Each command gets the arguments from its own name on. Its argv[0] is the command name, so it
  // can parse its options as a program of its own.
  if (!std::strcmp(argv[1], "settings")) return RunSettingsCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "mux")) return RunMuxCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "datfile")) return RunDatFileCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "sound")) return RunSoundCommand(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "components")) return RunComponentsCommand(argc - 1, argv + 1);
  return line.UsageError("unknown command \"" + line.Current() + "\"");
}
