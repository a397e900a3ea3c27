#pragma once
// The helper application's delegate: the launch checks (system version, a running editor), the
// encoder service and the message server, and the ways the helper ends.

#include "encoderservice/LVideoEncoderNotify.h"
#include "foundation/LPtr.h"
#include "platform/application/LApplication.h"
#include "xpc/LXPCServer.h"

// The service name under which the editor reaches the helper (and the helper program's file name).
constexpr const char* kVideoHelperServiceName = "videohelper";
constexpr const char* kEditorBundleIdentifier = "com.quillfern.reelmont";
constexpr const char* kEditorLocalizedName = "Reelmont";

extern LPtr<LVideoEncoderNotify> pEncoderNotifyee;
extern LPtr<LXPCServer> pXPCServer;

class LVideoHelper : public LApplicationDelegate, public LVideoHelperInterface {
 public:
  void shutdownHelper() override;
  void startXPCServer();
  bool isMainAppRunning();
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // Whether the system is newer than 10.6 (the version numbers are asked once and kept).
  static bool IsSystemVersionSupported();
};
