#include "platform/xpc/LXpcService.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/folders/LFolders.h"

extern char** environ;

namespace {

constexpr int kLaunchWaitMilliseconds = 10000;

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Holds an advisory lock on a file in the service folder for the life of the object.
class FolderLock {
 public:
  FolderLock(const std::string& path, int operation) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, operation) != 0) {
      int error = errno;
      close(fd);
      fd = -1;
      errno = error;
    }
  }
  ~FolderLock() {
    if (fd >= 0) close(fd);
  }
  bool Held() const { return fd >= 0; }
  int Release() {  // hands the locked descriptor over to the caller
    int held = fd;
    fd = -1;
    return held;
  }

 private:
  int fd;
};

std::string OwnFolder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  path[length] = 0;
  char* slash = std::strrchr(path, '/');
  if (slash) *slash = 0;
  return path;
}

std::string FindServiceProgram(const char* name, const std::string& lastFolder) {
  std::vector<std::string> folders;
  if (const char* list = std::getenv("VIDEOHELPER_SERVICE_PATH")) {
    std::string all = list;
    for (size_t start = 0; start <= all.size();) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      if (colon > start) folders.push_back(all.substr(start, colon - start));
      start = colon + 1;
    }
  }
  folders.push_back(OwnFolder());
  folders.push_back(lastFolder);
  for (const std::string& folder : folders) {
    std::string program = folder + "/" + name;
    // A folder of that name (the service folder itself, when a program runs in the runtime
    // folder) is searchable, not a program.
    struct stat info;
    if (!folder.empty() && stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(program.c_str(), X_OK) == 0)
      return program;
  }
  return "";
}

// Starts program detached from us: an intermediate shell starts it in a session of its own and
// exits at once, so the service outlives this process and leaves no child to reap. posix_spawn
// rather than fork, since this process has threads.
bool LaunchProgram(const std::string& program, const std::string& folder, const char* name) {
  std::string nameVariable = std::string("VIDEOHELPER_SERVICE_NAME=") + name;
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "VIDEOHELPER_SERVICE_NAME=", 25) != 0) environment.push_back(*entry);
  environment.push_back(nameVariable.data());
  environment.push_back(nullptr);
  const char* script = "setsid \"$0\" </dev/null >/dev/null &";
  char* arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                       const_cast<char*>(program.c_str()), nullptr};
  // Its diagnostics go to a log beside its socket, private like everything else in the folder (a
  // log made readable by an earlier version is made private too): it must not hold on to the
  // client's streams.
  std::string logPath = folder + "/" + name + ".log";
  int log = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log >= 0) fchmod(log, 0600);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (log >= 0) close(log);
    return false;
  }
  bool prepared = (log >= 0 ? posix_spawn_file_actions_adddup2(&actions, log, 2)
                            : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) == 0;
  // Nothing else of the caller's goes along: an editor's files or the write end of a pipe held by
  // the service would outlive the editor, and keep a reader of the pipe waiting until the service
  // ends. (glibc closes them with close_range, or by walking /proc/self/fd on kernels without it.)
  prepared = prepared && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t shell;
  bool spawned = prepared && posix_spawn(&shell, "/bin/sh", &actions, nullptr, arguments, environment.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (log >= 0) close(log);
  if (!spawned) return false;
  int status;
  while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SleepMilliseconds(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool LXpcPeerCredentials(int fd, uid_t& uid, pid_t& pid) {
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  uid = credentials.uid;
  pid = credentials.pid;
  return true;
}

namespace {

// The folder, or "" with what is wrong with it in problem.
std::string CheckServiceFolder(std::string& problem) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    folder = std::string(runtime) + "/videohelper";
  else
    folder = "/tmp/videohelper-" + std::to_string(getuid());
  if (!LMakeFolders(folder, 0700)) {
    problem = folder + " cannot be made: " + std::strerror(errno);
    return "";
  }
  // The folder must be ours alone: a folder another user made (in /tmp, say) could hold their socket.
  struct stat info;
  char text[64];
  if (lstat(folder.c_str(), &info) != 0) {
    problem = folder + ": " + std::strerror(errno);
  } else if (S_ISLNK(info.st_mode)) {
    problem = folder + " is a symbolic link, not a folder of its own";
  } else if (!S_ISDIR(info.st_mode)) {
    problem = folder + " is not a folder";
  } else if (info.st_uid != getuid()) {
    std::snprintf(text, sizeof text, " belongs to user %u, not to %u", unsigned(info.st_uid), unsigned(getuid()));
    problem = folder + text;
  } else if ((info.st_mode & 077) != 0) {
    std::snprintf(text, sizeof text, " has mode %04o; it must be 0700", unsigned(info.st_mode & 07777));
    problem = folder + text;
  } else {
    return folder;
  }
  return "";
}

}  // namespace

std::string LXpcServiceFolder() {
  std::string problem;
  return CheckServiceFolder(problem);
}

std::string LXpcServiceFolderProblem() {
  std::string problem;
  CheckServiceFolder(problem);
  return problem;
}

bool LXpcIsValidServiceName(const char* name) {
  if (!name) return false;
  size_t length = 0;
  for (const char* c = name; *c; ++c, ++length) {
    bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                   *c == '_' || *c == '-';
    if (!allowed) return false;
  }
  bool startsWell = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9');
  return startsWell && length <= 64;
}

std::string LXpcServiceSocketPath(const char* name) {
  if (!LXpcIsValidServiceName(name)) return "";
  std::string folder = LXpcServiceFolder();
  return folder.empty() ? "" : folder + "/" + name + ".sock";
}

int LXpcConnectToService(const char* name, pid_t* peerPid) {
  sockaddr_un address;
  if (!FillAddress(LXpcServiceSocketPath(name), address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  uid_t uid;
  pid_t pid;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !LXpcPeerCredentials(fd, uid, pid) || uid != getuid()) {
    close(fd);
    return -1;
  }
  if (peerPid) *peerPid = pid;
  return fd;
}

int LXpcConnectOrLaunchService(const char* name, pid_t* peerPid, const std::string& lastFolder) {
  int fd = LXpcConnectToService(name, peerPid);
  if (fd >= 0 || !LXpcIsValidServiceName(name)) return fd;
  // Without a private folder there is nowhere safe for the lock, the log or the socket: nothing is
  // launched.
  std::string folder = LXpcServiceFolder();
  if (folder.empty()) return -1;
  // One launcher at a time: the others wait here and then find the service running.
  FolderLock launching(folder + "/" + name + ".launch", LOCK_EX);
  if (!launching.Held()) return -1;
  fd = LXpcConnectToService(name, peerPid);
  if (fd >= 0) return fd;
  std::string program = FindServiceProgram(name, lastFolder);
  if (program.empty() || !LaunchProgram(program, folder, name)) return -1;
  for (long waited = 0; waited < kLaunchWaitMilliseconds; waited += 10) {
    SleepMilliseconds(10);
    fd = LXpcConnectToService(name, peerPid);
    if (fd >= 0) return fd;
  }
  return -1;
}

int LXpcTakeActivationSocket() {
  static std::atomic<bool> taken{false};
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (!pid || !count || std::strtol(pid, nullptr, 10) != long(getpid()) || std::strtol(count, nullptr, 10) < 1) return -1;
  if (taken.exchange(true)) return -1;
  constexpr int kFirstPassed = 3;
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  sockaddr_un address;
  socklen_t addressLength = sizeof address;
  bool usable = getsockopt(kFirstPassed, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
                (length = sizeof listening, getsockopt(kFirstPassed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length)) == 0 &&
                listening && getsockname(kFirstPassed, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
                address.sun_family == AF_UNIX;
  if (!usable) return -1;
  // Passed without close-on-exec, as the protocol has it; nothing this process starts may hold it.
  fcntl(kFirstPassed, F_SETFD, FD_CLOEXEC);
  return kFirstPassed;
}

int LXpcListenAsService(const char* name, int* instanceLock, bool* activated) {
  std::string path = LXpcServiceSocketPath(name);
  sockaddr_un address;
  if (!FillAddress(path, address)) return -1;
  // Held for the life of the process: a second instance finds it taken and leaves.
  FolderLock instance(path.substr(0, path.size() - 5) + ".instance", LOCK_EX | LOCK_NB);
  if (!instance.Held()) {
    if (errno == EWOULDBLOCK) errno = EADDRINUSE;
    return -1;
  }
  if (activated) *activated = false;
  int handedOver = LXpcTakeActivationSocket();
  if (handedOver >= 0) {
    if (activated) *activated = true;
    *instanceLock = instance.Release();
    return handedOver;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());  // left by an instance that ended
  bool listening = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   chmod(path.c_str(), 0600) == 0 && listen(fd, 64) == 0;
  if (!listening) {
    close(fd);
    return -1;
  }
  *instanceLock = instance.Release();
  return fd;
}
