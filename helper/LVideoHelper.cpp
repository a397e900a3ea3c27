#include "helper/LVideoHelper.h"

#include "helper/LHelperProcess.h"
#include "platform/xpc/LXpcConnection.h"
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
  // Through the application's termination, on the main thread whichever thread asked:
  // applicationWillTerminate stops the server, then the process exits with 0 and the encoder
  // service and its encoders go at exit.
  LEndHelper();
}

void LVideoHelper::startXPCServer() {
  auto* server = new LXPCServer(pEncoderNotifyee.Get());
  pXPCServer.Assign(server);
  pEncoderNotifyee->xpcServer = server;
  server->AddKeys(arVideoHelperTxKeys, true);
  server->AddKeys(arVideoHelperRxKeys, false);
  server->AddKeys(arVideoHelperEncoderTxKeys, true);
  server->AddKeys(arVideoHelperEncoderRxKeys, false);  // ERROR_REASON, ENCODE_NOTES
  LVideoEncoderNotify* service = pEncoderNotifyee.Get();
  idleWatch.Start([server, service] { return server->ConnectionCount() == 0 && !service->HasEncoders(); },
                  [this] { return isMainAppRunning(); }, [this] { shutdownHelper(); });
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
  if (!isMainAppRunning()) {
    // Idle, without a server: no editor can reach it, so it ends after the idle time like a
    // helper whose editors have left.
    idleWatch.Start([] { return true; }, [] { return false; }, [this] { shutdownHelper(); });
    return;
  }
  startXPCServer();
}

void LVideoHelper::applicationWillTerminate() {
  idleWatch.Stop();
  if (!IsSystemVersionSupported() || !pXPCServer) return;
  // No encoder may send once the server goes (its packets would reach a freed server), and what
  // was queued for the editors is delivered before their connections close, followed by the
  // goodbye that tells them the helper ended on purpose.
  if (pEncoderNotifyee) pEncoderNotifyee->EndSending();
  LXpcFinishPeers(kDeliveryPatience);
  pXPCServer.Assign(nullptr);
}
