/*
 * Keeps a registry of running processes as one file per process ID in the service folder's "apps"
 * sub-folder, each holding the bundle identifier and the localized name on two lines. Lookups read
 * every entry, delete the files of processes that no longer exist and return the matches sorted by
 * process ID. The application main posts the delegate's launch call to the main queue and runs
 * that queue. Termination is handled once on that queue. Gestalt answers system version queries.
 */
#include "platform/application/LApplication.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/files/LAtomicFile.h"
#include "platform/folders/LFolders.h"
#include "platform/mainqueue/LMainQueue.h"
#include "platform/xpc/LXpcService.h"

namespace {

std::string ApplicationsFolder() {
  std::string base = LXpcServiceFolder();
  // An empty path means there is no registry; every caller treats it so.
  if (base.empty()) return "";
  std::string folder = base + "/apps";
  return LMakeFolders(folder, 0700) ? folder : "";
}

std::string EntryPath(pid_t pid) {
  std::string folder = ApplicationsFolder();
  return folder.empty() ? "" : folder + "/" + std::to_string(pid);
}

// Signal 0 only checks that the process exists; EPERM means it exists but belongs to another user.
bool IsAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

namespace {

std::atomic<LApplicationDelegate*> gApplicationDelegate{nullptr};
std::atomic<bool> bTerminating{false};

}  // namespace

int NSApplicationMain(int, char**, LApplicationDelegate& delegate) {
  gApplicationDelegate = &delegate;
  LMainQueue& queue = LMainQueue::Main();
  // Posted rather than called, so it runs inside Run on the main queue.
  queue.PostTask([&delegate] { delegate.applicationDidFinishLaunching(); });
  queue.Run();
  return 0;
}

void LApplicationTerminate() {
  // exchange returns the old value, so only the first caller posts the task.
  if (bTerminating.exchange(true)) return;  // the first request ends it; later ones wait with it
  LMainQueue::Main().PostTask([] {
    if (LApplicationDelegate* delegate = gApplicationDelegate.load()) delegate->applicationWillTerminate();
    std::exit(0);
  });
}

bool LRegisterRunningApplication(const char* bundleIdentifier, const char* localizedName) {
  std::string path = EntryPath(getpid());
  if (path.empty()) return false;
  // A null argument becomes an empty line, keeping the two-line layout readers expect.
  std::string text = std::string(bundleIdentifier ? bundleIdentifier : "") + "\n" + (localizedName ? localizedName : "") + "\n";
  return LReplaceFileContents(path, text.data(), text.size(), 0600);
}

void LUnregisterRunningApplication() {
  std::string path = EntryPath(getpid());
  if (!path.empty()) unlink(path.c_str());
}

std::vector<LRunningApplication> runningApplicationsWithBundleIdentifier(const char* bundleIdentifier) {
  std::vector<LRunningApplication> found;
  std::string folder = ApplicationsFolder();
  DIR* directory = folder.empty() ? nullptr : opendir(folder.c_str());
  if (!directory) return found;
  while (dirent* entry = readdir(directory)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must parse as a positive number, so "123.tmp" is skipped.
    if (pid <= 0 || !end || *end) continue;  // temporary files and the like
    std::string path = folder + "/" + entry->d_name;
    if (!IsAlive(pid_t(pid))) {
      unlink(path.c_str());  // left by a process that ended without saying so
      continue;
    }
    std::ifstream file(path);
    LRunningApplication application;
    application.processIdentifier = pid_t(pid);
    // Entries with fewer than two lines are skipped.
    if (!std::getline(file, application.bundleIdentifier) || !std::getline(file, application.localizedName)) continue;
    if (application.bundleIdentifier == (bundleIdentifier ? bundleIdentifier : "")) found.push_back(application);
  }
  closedir(directory);
  std::sort(found.begin(), found.end(),
            [](const LRunningApplication& a, const LRunningApplication& b) { return a.processIdentifier < b.processIdentifier; });
  return found;
}

int Gestalt(OSType selector, int* response) {
  if (!response) return -50;
  int major = 10, minor = 15;
  // "11.0" gives 11 and 0; "11" alone leaves the minor version at 15.
  if (const char* version = std::getenv("VIDEOHELPER_SYSTEM_VERSION")) std::sscanf(version, "%d.%d", &major, &minor);
  if (selector == gestaltSystemVersionMajor) {
    *response = major;
  } else if (selector == gestaltSystemVersionMinor) {
    *response = minor;
  } else {
    return -5551;  // gestaltUndefSelectorErr
  }
  return 0;
}
