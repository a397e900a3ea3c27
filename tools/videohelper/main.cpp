// videohelper: the encoding helper service. The editor starts it (through its message channel)
// and drives it; started by hand it stays idle unless an editor is running.

#include <cstdlib>

#include "helper/LHelperProcess.h"
#include "helper/LVideoHelper.h"

int main(int argc, char** argv) {
  LInitialiseHelperProcess();
  static LVideoHelper delegate;
  std::exit(NSApplicationMain(argc, argv, delegate));
}
