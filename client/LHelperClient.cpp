#include "client/LHelperClient.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "client/LHelperSession.h"
#include "helper/LVideoHelper.h"
#include "platform/application/LApplication.h"
#include "platform/xpc/LXpcService.h"

namespace {

// The helper serves only while an editor runs: every connected client of this process keeps the
// process listed as the editor, and the last one to close takes it off the list.
std::mutex gEditorLock;
int gEditorClients = 0;

void HoldEditor() {
  std::lock_guard hold(gEditorLock);
  if (gEditorClients++ == 0) LRegisterRunningApplication(kEditorBundleIdentifier, kEditorLocalizedName);
}

void ReleaseEditor() {
  std::lock_guard hold(gEditorLock);
  if (--gEditorClients == 0) LUnregisterRunningApplication();
}

// The bin folder installed beside this library (VH_CLIENT_BIN_FROM_LIB is the way from the
// library's folder to it), where an installed helper lies.
std::string InstalledProgramFolder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&videohelper_client_new), &info) || !info.dli_fname) return "";
  std::string library = info.dli_fname;
  size_t slash = library.rfind('/');
  if (slash == std::string::npos) return "";
  return library.substr(0, slash + 1) + VH_CLIENT_BIN_FROM_LIB;
}

}  // namespace

LHelperClient::LHelperClient() { eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

LHelperClient::~LHelperClient() {
  {
    std::lock_guard hold(lock);
    for (Output& output : queued) xpc_release(output.message);
    queued.clear();
  }
  if (connected) ReleaseEditor();
  if (eventFd >= 0) close(eventFd);
}

videohelper_status LHelperClient::Connect(unsigned flags, std::string& error) {
  if (connected) {
    error = "the client is connected already";
    return VIDEOHELPER_ERROR_STATE;
  }
  std::string folderProblem = LXpcServiceFolderProblem();
  if (!folderProblem.empty()) {
    error = "cannot use the service folder: " + folderProblem;
    return VIDEOHELPER_ERROR_UNREACHABLE;
  }
  // Listed before the helper is started: it checks for a running editor as it starts.
  HoldEditor();
  int fd = LXpcConnectToService(kVideoHelperServiceName, nullptr);
  if (fd < 0 && !(flags & VIDEOHELPER_CONNECT_NO_LAUNCH)) {
    fd = LXpcConnectOrLaunchService(kVideoHelperServiceName, nullptr, InstalledProgramFolder());
    startedHelper = fd >= 0;
  }
  if (fd < 0) {
    ReleaseEditor();
    error = flags & VIDEOHELPER_CONNECT_NO_LAUNCH
                ? "no helper answers at " + LXpcServiceSocketPath(kVideoHelperServiceName)
                : "cannot reach the helper: none answers, and no videohelper program could be started (looked in "
                  "VIDEOHELPER_SERVICE_PATH, beside this program and in " + InstalledProgramFolder() + ")";
    return VIDEOHELPER_ERROR_UNREACHABLE;
  }
  close(fd);
  connected = true;
  return VIDEOHELPER_OK;
}

videohelper_status LHelperClient::ShutdownHelper(std::string& error) {
  if (!connected) {
    error = "the client is not connected";
    return VIDEOHELPER_ERROR_STATE;
  }
  {
    std::lock_guard hold(lock);
    if (helperLost) {
      error = "the helper went away";
      return VIDEOHELPER_ERROR_GONE;
    }
  }
  // A connection of its own: the helper ends this editor's work on it, and ends itself once no
  // other editor is left.
  auto request = std::make_shared<LHelperSession>(shared_from_this());
  videohelper_status status = request->Open();
  if (status == VIDEOHELPER_OK) status = request->Shutdown();
  request->Close();
  if (status != VIDEOHELPER_OK) {
    error = request->Error();
    return status;
  }
  // Returns once the helper no longer serves, so that a next editor starts a new one instead of
  // reaching this one as it ends.
  for (int waited = 0; waited < 5000; waited += 10) {
    int probe = LXpcConnectToService(kVideoHelperServiceName, nullptr);
    if (probe < 0) return VIDEOHELPER_OK;
    close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return VIDEOHELPER_OK;  // another editor keeps it serving
}

void LHelperClient::Signal() {
  uint64_t one = 1;
  while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void LHelperClient::Queue(Output output) {
  {
    std::lock_guard hold(lock);
    queued.push_back(std::move(output));
  }
  Signal();
  changed.notify_all();
}

void LHelperClient::Wake() {
  Signal();
  changed.notify_all();
}

int LHelperClient::Dispatch() {
  uint64_t count;
  while (read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  size_t waiting;
  {
    std::lock_guard hold(lock);
    waiting = queued.size();
  }
  int delivered = 0;
  for (; waiting > 0; --waiting) {
    Output next;
    {
      std::lock_guard hold(lock);
      if (queued.empty()) break;
      next = std::move(queued.front());
      queued.pop_front();
    }
    // A callback may destroy an encoder: what was queued for it is forgotten, and a session whose
    // handle is gone gets nothing.
    if (next.session->handle && next.session->callback) {
      next.session->callback(next.session->handle, &next.output, next.session->user);
      ++delivered;
    }
    xpc_release(next.message);
  }
  return delivered;
}

int LHelperClient::Wait(int timeoutMs) {
  {
    std::lock_guard hold(lock);
    if (!queued.empty()) timeoutMs = 0;
  }
  pollfd watched = {eventFd, POLLIN, 0};
  int ready;
  while ((ready = poll(&watched, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready > 0 ? Dispatch() : 0;
}

bool LHelperClient::WaitForChange(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point deadline,
                                  bool deliver) {
  if (deliver && !queued.empty()) return true;
  return changed.wait_until(hold, deadline) == std::cv_status::no_timeout;
}

void LHelperClient::Forget(const LHelperSession* session) {
  std::lock_guard hold(lock);
  for (auto it = queued.begin(); it != queued.end();) {
    if (session && it->session.get() != session) {
      ++it;
      continue;
    }
    xpc_release(it->message);
    it = queued.erase(it);
  }
}
