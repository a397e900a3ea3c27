#pragma once
// The helper application's delegate: the launch checks (system version, a running editor), the
// encoder service and the message server, and the ways the helper ends.

#include <chrono>

#include "encoderservice/LVideoEncoderNotify.h"
#include "foundation/LPtr.h"
#include "helper/LHelperIdleWatch.h"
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
  // How long an ending waits for the editors to take what was queued for them.
  static constexpr std::chrono::milliseconds kDeliveryPatience{3000};

  void shutdownHelper() override;
  void startXPCServer();
  bool isMainAppRunning();
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // Whether the system is newer than 10.6 (the version numbers are asked once and kept).
  static bool IsSystemVersionSupported();

 private:
  LHelperIdleWatch idleWatch;
};
