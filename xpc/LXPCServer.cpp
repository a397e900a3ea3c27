/*
 * Implements the serving side. A server announces itself in pServer, and new connections reach
 * NewConnectionHandler either through the process-wide xpc_main handler or through a named
 * listener on the main queue. Each accepted connection gets a retained record that is linked and
 * then resumed. The Disconnect paths unlink the record under the lock before destroying it.
 */
#include "xpc/LXPCServer.h"

#include "platform/xpc/xpc.h"

LXPCServerBase* pServer = nullptr;

LXPCServerBase::LXPCServerBase(LXPCServerEventNotify* notify) : LXPCBase(notify), pServerNotify(notify) {
  // The last server constructed replaces any earlier one as pServer.
  pServer = this;
}

LXPCServerBase::~LXPCServerBase() {
  gate->Close();  // no handler may run while the records go
  // Cleared only if no later server has replaced this one.
  if (pServer == this) pServer = nullptr;
  DestroyConnections();
}

void LXPCServerBase::NewConnectionHandler(long connection) {
  if (!connection) return;
  if (bCheckClientPid) {
    pid_t pid = xpc_connection_get_pid(reinterpret_cast<xpc_connection_t>(connection));
    // Checked only when bCheckClientPid is set; a refused connection gets no record.
    if (pid < 1 || pid > 99999) {
      if (pServerNotify) pServerNotify->EvInvalidConnectionAttempt();
      return;
    }
  }
  auto* record = new LXPCConnection(connection);
  // Retained before its handler can run: an error event may disconnect (and delete) the record
  // as soon as the connection is resumed.
  record->Retain();
  AddConnection(record);
  SetupConnectionHandlerAndResume(*record);
}

void LXPCServerBase::Disconnect(long connection) { delete DetachConnection(connection); }

void LXPCServerBase::DisconnectWithGoodbye(long connection) {
  LXPCConnection* record = DetachConnection(connection);
  // An unknown connection gets no goodbye.
  if (!record) return;
  LXpcConnectionSayGoodbye(reinterpret_cast<xpc_connection_t>(connection));
  delete record;
}

pid_t LXPCServerBase::ConnectionProcess(long connection) {
  return xpc_connection_get_pid(reinterpret_cast<xpc_connection_t>(connection));
}

void StaticNewConnectionHandler(xpc_connection_t connection) {
  // Connections that arrive while no server exists are dropped.
  if (pServer) pServer->NewConnectionHandler(reinterpret_cast<long>(connection));
}

void LXPCServer::Start() { xpc_main(&StaticNewConnectionHandler); }

LXPCMachServer::LXPCMachServer(LXPCServerEventNotify* notify) : LXPCServerBase(notify) { bCheckClientPid = true; }

LXPCMachServer::~LXPCMachServer() {
  if (!listener) return;
  // The empty handler goes in first so that the cancellation event cannot reach this object while
  // it is destroyed. This runs before the base destructor closes the gate.
  xpc_connection_set_event_handler(listener, [](xpc_object_t) {});
  xpc_connection_cancel(listener);
  xpc_release(listener);
}

bool LXPCMachServer::Listen(const char* serviceName) {
  if (listener) return false;
  listener = xpc_connection_create_mach_service(serviceName, &LMainQueue::Main(), XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (!listener) return false;
  // The listener's own errors (when it is cancelled) are not connections and are not adopted.
  xpc_connection_set_event_handler(listener, [this](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) NewConnectionHandler(reinterpret_cast<long>(event));
  });
  xpc_connection_resume(listener);
  return true;
}

bool LXPCMachServer::Start(const char* serviceName) {
  if (!Listen(serviceName)) return false;
  dispatch_main();
}
