/*
 * Writes each output under a temporary name in its folder and renames it over the output on
 * commit. The temporary is registered for stop cleanup from creation until it is committed or
 * removed. LCommitTogether renames a group in order and keeps every slot registered until all
 * renames succeed, so a stop in between removes the outputs already in place.
 */
#include "platform/files/LTemporaryOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/LAtomicFile.h"
#include "platform/files/LStopCleanup.h"

namespace {

constexpr const char* kSuffix = ".XXXXXX";
constexpr const char* kShortName = ".vh-XXXXXX";  // for a name with no room for the suffix

// Where the file's own name begins.
size_t NameStart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string TemporaryNameFor(const std::string& output) {
  // The temporary keeps the output's name plus ".XXXXXX" when that still fits in NAME_MAX;
  // otherwise the fixed short name is used in the same folder.
  if (output.size() - NameStart(output) + std::char_traits<char>::length(kSuffix) <= NAME_MAX) return output + kSuffix;
  return output.substr(0, NameStart(output)) + kShortName;
}

}  // namespace

LTemporaryOutput::LTemporaryOutput(const std::string& named)
    : output(LResolveLinks(named)), temporary(TemporaryNameFor(output)) {
  if (output.size() - NameStart(output) > NAME_MAX) {
    // The output itself could never be made: say so now rather than at the rename.
    temporary.clear();
    errno = ENAMETOOLONG;
    return;
  }
  descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    temporary.clear();
    return;
  }
  stopSlot = LStopCleanupAdd(temporary.c_str(), output.c_str());
  struct stat replaced {};
  if (stat(output.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    LKeepModeAndOwner(descriptor, replaced);
    return;
  }
  // The umask can only be read by setting it, so it is set and then restored; mkostemp created the
  // file 0600.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
}

LTemporaryOutput::~LTemporaryOutput() {
  if (descriptor >= 0) ::close(descriptor);
  if (!committed && !temporary.empty()) ::unlink(temporary.c_str());
  Release();
}

int LTemporaryOutput::TakeDescriptor() {
  int taken = descriptor;
  descriptor = -1;
  return taken;
}

bool LTemporaryOutput::Rename() {
  if (temporary.empty()) {
    errno = ENOENT;
    return false;
  }
  // committed stops the destructor from unlinking the temporary; after a failed rename the
  // temporary is removed there.
  committed = std::rename(temporary.c_str(), output.c_str()) == 0;
  return committed;
}

void LTemporaryOutput::Release() {
  LStopCleanupDrop(stopSlot);
  stopSlot = -1;
}

bool LTemporaryOutput::Commit() { return LCommitTogether({this}); }

bool LCommitTogether(std::initializer_list<LTemporaryOutput*> outputs) {
  for (LTemporaryOutput* file : outputs) {
    if (file->Rename()) continue;
    int failure = errno;
    for (LTemporaryOutput* done : outputs) {
      if (done == file) break;
      ::unlink(done->output.c_str());
      done->Release();
    }
    errno = failure;
    return false;
  }
  for (LTemporaryOutput* file : outputs) file->Release();
  return true;
}
