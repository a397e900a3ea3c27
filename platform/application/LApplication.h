#pragma once
// The application framework the helper was written against, on Linux: an application main that
// tells the delegate the launch is done and then runs the main queue until the application is
// told to terminate (the delegate hears it, then the process exits); the registry of running applications (bundle identifier and localized name,
// one file per process in the service folder's "apps" sub-folder, entries of ended processes
// ignored); and the system version the launch check asks for.

#include <sys/types.h>

#include <string>
#include <vector>

class LApplicationDelegate {
 public:
  virtual ~LApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual void applicationWillTerminate() = 0;
};

// Sends applicationDidFinishLaunching from the main queue and runs the queue; the process ends
// through LApplicationTerminate (or whatever else ends it), not by returning from here.
int NSApplicationMain(int argc, char** argv, LApplicationDelegate& delegate);
// Ends the application (from any thread, once; later calls do nothing): on the main queue, after
// what is queued there already, the delegate's applicationWillTerminate runs, then the process
// exits with status 0, so the at-exit destruction runs on the main thread.
void LApplicationTerminate();

struct LRunningApplication {
  pid_t processIdentifier = 0;
  std::string bundleIdentifier;
  std::string localizedName;
};

// Lists this process as a running application until LUnregisterRunningApplication or its end.
bool LRegisterRunningApplication(const char* bundleIdentifier, const char* localizedName);
void LUnregisterRunningApplication();
// The running applications with that bundle identifier, in process order.
std::vector<LRunningApplication> runningApplicationsWithBundleIdentifier(const char* bundleIdentifier);

using OSType = unsigned int;
constexpr OSType gestaltSystemVersionMajor = 0x73797331;  // 'sys1'
constexpr OSType gestaltSystemVersionMinor = 0x73797332;  // 'sys2'
// The system version is VIDEOHELPER_SYSTEM_VERSION ("10.6", "11.0") when it is set, else 10.15.
int Gestalt(OSType selector, int* response);
