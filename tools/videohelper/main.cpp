// videohelper: the encoding helper service. The editor starts it (through its message channel)
// and drives it; started by hand it stays idle unless an editor is running.

#include <cstdlib>

#include "helper/LHelperProcess.h"
#include "helper/LVideoHelper.h"
#include "tools/common/LCommandLine.h"

namespace {

constexpr const char* kHelp =
    "usage: videohelper [-h | --help | --version]\n"
    "\n"
    "The encoding helper service. An editor (vh-encode, or any client of the message channel)\n"
    "starts it on demand and drives it; it ends when no editor is left. It takes no arguments:\n"
    "its socket is $XDG_RUNTIME_DIR/videohelper/<name>.sock, and its messages go to the log\n"
    "beside the socket.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything starts: a look at --help must not leave a service running.
  LCommandLine line("videohelper", kHelp, argc, argv);
  while (line.Next()) {
    int status;
    if (line.Answered(status)) return status;
    return line.Unknown();
  }
  LInitialiseHelperProcess();
  static LVideoHelper delegate;
  std::exit(NSApplicationMain(argc, argv, delegate));
}
