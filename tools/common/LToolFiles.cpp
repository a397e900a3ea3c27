/*
 * Checks the files a command names before any work starts, and turns "-" into something the
 * readers and writers can open. LCheckOutput decides how an output will be written and records
 * that in an LOutputTarget. LCheckInput swaps standard input for the name of a copy on disk. Both
 * report through the given LCommandLine and return the exit status, 0 meaning go on.
 * LOverwriteOption is meant to be called from an argument loop to fill the LOverwrite policy that
 * LCheckOutput later obeys.
 */
#include "tools/common/LToolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/LAtomicFile.h"

namespace {

constexpr const char* kStandardOutput = "/dev/stdout";

// Asks on the terminal; true for an answer that starts with y.
bool AskToOverwrite(const LCommandLine& line, const std::string& path) {
  std::fprintf(stderr, "%s: %s exists; overwrite it? [y/N] ", line.Program().c_str(), path.c_str());
  std::fflush(stderr);
  char answer[64] = "";
  if (!std::fgets(answer, sizeof answer, stdin)) std::fputc('\n', stderr);
  return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

// Returns false for any other argument, so the caller can go on to try its other options on it.
bool LOverwriteOption(LCommandLine& line, LOverwrite& policy) {
  if (line.Flag("-y", "--overwrite")) {
    policy = LOverwrite::kYes;
    return true;
  }
  if (line.Flag("-n", "--no-overwrite")) {
    policy = LOverwrite::kNo;
    return true;
  }
  return false;
}

// Examples: "a/b/c.mp4" gives "a/b", "/c.mp4" gives "/", and "c.mp4" gives ".".
std::string LFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int LCheckOutput(const LCommandLine& line, const std::string& path, LOverwrite policy, const char* seekReason,
                 LOutputTarget& target) {
  // Set first, so that every early return leaves the target naming what was given.
  target = {path, false};
  if (path.empty()) return line.UsageError("an empty output name");
  if (path == "-") {
    if (seekReason) return line.Failure("-: standard output cannot take this format: " + std::string(seekReason));
    target = {kStandardOutput, true};
    return kExitDone;
  }
  // A link is followed: what matters is the file it names.
  std::string file = LResolveLinks(path);
  struct stat status {};
  // A missing output is accepted when the folder it would be made in exists, is a folder, and can
  // be written and searched. Any other stat error is reported as it is.
  if (stat(file.c_str(), &status) != 0) {
    if (errno != ENOENT) return line.Failure(path, errno);
    std::string folder = LFolderOf(file);
    struct stat folderStatus {};
    if (stat(folder.c_str(), &folderStatus) != 0) return line.Failure(path + ": folder " + folder + ": " + std::strerror(errno));
    if (!S_ISDIR(folderStatus.st_mode)) return line.Failure(path + ": " + folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
      return line.Failure(path + ": folder " + folder + ": " + std::strerror(errno));
    return kExitDone;
  }
  if (S_ISDIR(status.st_mode)) return line.Failure(path + ": is a folder; name a file in it");
  // An existing device or pipe only has to be writable. The overwrite policy is not consulted for
  // it, so -n does not stop writing there.
  if (!S_ISREG(status.st_mode)) {
    if (seekReason) return line.Failure(path + ": not a regular file, and this format cannot be written in order: " + seekReason);
    if (access(file.c_str(), W_OK) != 0) return line.Failure(path, errno);
    target.direct = true;
    return kExitDone;
  }
  // A regular file is replaced through a temporary file in its folder.
  std::string folder = LFolderOf(file);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return line.Failure(path + ": folder " + folder + ": " + std::strerror(errno));
  if (access(file.c_str(), W_OK) != 0) return line.Failure(path, errno);
  // The policy matters only for an existing regular file. Asking needs both standard input (for
  // the answer) and standard error (for the question) to be terminals.
  switch (policy) {
    case LOverwrite::kYes: return kExitDone;
    case LOverwrite::kNo: return line.Failure(path + ": exists; not overwritten (-n)");
    case LOverwrite::kAsk:
      if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO))
        return line.Failure(path + ": exists; -y overwrites it");
      if (AskToOverwrite(line, path)) return kExitDone;
      return line.Failure(path + ": not overwritten");
  }
  return kExitDone;
}

int LCheckInput(const LCommandLine& line, std::string& path) {
  if (path == "-") {
    // Static, so a second "-" anywhere in the same process is refused, because the first has
    // already drained standard input.
    static bool taken = false;  // standard input can be read once
    if (taken) return line.UsageError("- names standard input once only");
    taken = true;
    // An unnamed file in the temporary folder: gone with the process, whatever happens.
    const char* folder = std::getenv("TMPDIR");
    // O_TMPFILE gives a file with no name in the folder. The descriptor is left open so the copy
    // can be reopened through /dev/fd, as the path put back below does.
    int copy = open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) return line.Failure("-: no temporary file for standard input: " + std::string(std::strerror(errno)));
    char chunk[65536];
    for (;;) {
      ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
      // A read interrupted by a signal is retried rather than taken as a failure.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return line.Failure("-", errno);
      if (got == 0) break;
      if (!LWriteFully(copy, chunk, size_t(got))) return line.Failure("-: standard input's copy: " + std::string(std::strerror(errno)));
    }
    path = "/dev/fd/" + std::to_string(copy);
    return kExitDone;
  }
  struct stat status {};
  // A missing or unreadable input, or a folder, is reported with the system's message for its
  // error number.
  if (stat(path.c_str(), &status) != 0) return line.Failure(path, errno);
  if (S_ISDIR(status.st_mode)) return line.Failure(path, EISDIR);
  if (access(path.c_str(), R_OK) != 0) return line.Failure(path, errno);
  return kExitDone;
}
