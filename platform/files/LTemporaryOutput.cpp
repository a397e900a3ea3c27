#include "platform/files/LTemporaryOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

LTemporaryOutput::LTemporaryOutput(const std::string& output) : output(output), temporary(output + ".XXXXXX") {
  descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return;
  mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
}

LTemporaryOutput::~LTemporaryOutput() {
  if (descriptor >= 0) ::close(descriptor);
  if (!committed && !temporary.empty()) ::unlink(temporary.c_str());
}

int LTemporaryOutput::TakeDescriptor() {
  int taken = descriptor;
  descriptor = -1;
  return taken;
}

bool LTemporaryOutput::Commit() {
  committed = std::rename(temporary.c_str(), output.c_str()) == 0;
  return committed;
}
