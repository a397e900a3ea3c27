#include "helper/LVideoHelper.h"

#include <cstdlib>

#include "helper/LHelperProcess.h"
#include "xpc/LXPCKeys.h"

LPtr<LVideoEncoderNotify> pEncoderNotifyee;
LPtr<LXPCServer> pXPCServer;

namespace {

int iMajorVersion = 0;
int iMinorVersion = 0;

}  // namespace

bool LVideoHelper::IsSystemVersionSupported() {
  if (iMajorVersion == 0) Gestalt(gestaltSystemVersionMajor, &iMajorVersion);
  if (iMinorVersion == 0) Gestalt(gestaltSystemVersionMinor, &iMinorVersion);
  int major = iMajorVersion & 0xFF, minor = iMinorVersion & 0xFF;
  return (major == 10 && minor > 6) || major > 10;
}

void LVideoHelper::shutdownHelper() {
  // The ending runs on the main thread, whichever thread asked: the main queue does nothing else
  // then, and the server is not destroyed under a connection that is still delivering to it.
  LEndOnMainThread([] {
    if (IsSystemVersionSupported() && pXPCServer) pXPCServer.Assign(nullptr);
    std::exit(0);  // the encoder service and its encoders go at exit
  });
}

void LVideoHelper::startXPCServer() {
  auto* server = new LXPCServer(pEncoderNotifyee.Get());
  pXPCServer.Assign(server);
  pEncoderNotifyee->xpcServer = server;
  server->AddKeys(arVideoHelperTxKeys, true);
  server->AddKeys(arVideoHelperRxKeys, false);
  server->Start();  // serves until the process ends
}

bool LVideoHelper::isMainAppRunning() {
  for (const LRunningApplication& application : runningApplicationsWithBundleIdentifier(kEditorBundleIdentifier))
    if (application.localizedName == kEditorLocalizedName) return true;
  return false;
}

void LVideoHelper::applicationDidFinishLaunching() {
  if (!IsSystemVersionSupported()) {
    shutdownHelper();
    return;
  }
  pEncoderNotifyee.Assign(new LVideoEncoderNotify(this));
  if (!isMainAppRunning()) return;  // idle, without a server, until terminated
  startXPCServer();
}

void LVideoHelper::applicationWillTerminate() {
  if (IsSystemVersionSupported() && pXPCServer) pXPCServer.Assign(nullptr);
}
