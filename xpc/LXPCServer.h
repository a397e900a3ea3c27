#pragma once
// The serving side: accepts connections from clients and keeps one record per connection. At most
// one server exists per process; it is reachable as pServer.

#include <sys/types.h>

#include "xpc/LXPCBase.h"

class LXPCServerBase : public LXPCBase {
 public:
  explicit LXPCServerBase(LXPCServerEventNotify* notify);
  ~LXPCServerBase() override;

  void NewConnectionHandler(long connection);
  // Cancels and forgets the connection; nothing happens for an unknown one. What was sent on it
  // before is still written to the peer (for a few seconds at most) before the connection closes.
  void Disconnect(long connection);
  // The same after a goodbye, so that the peer learns the service has ended for it.
  void DisconnectWithGoodbye(long connection);
  // The process at the other end of a connection (0 when unknown).
  static pid_t ConnectionProcess(long connection);

  LXPCServerEventNotify* pServerNotify;
  bool bCheckClientPid = false;
};

extern LXPCServerBase* pServer;

// The service's connection handler: hands the connection to pServer.
void StaticNewConnectionHandler(struct LXpcObject* connection);

// A service started on demand by its clients' connecting (see docs/protocol.md).
class LXPCServer : public LXPCServerBase {
 public:
  using LXPCServerBase::LXPCServerBase;
  // Serves until the process ends; never returns.
  [[noreturn]] void Start();
};

// A service listening under a name of its own choosing; it refuses peers whose process
// identifier is not between 1 and 99999.
class LXPCMachServer : public LXPCServerBase {
 public:
  explicit LXPCMachServer(LXPCServerEventNotify* notify);
  // Stops listening (the name is free again) before the connections go.
  ~LXPCMachServer() override;
  // Listens and then serves from the main queue until the process ends; false when the name
  // cannot be listened on.
  bool Start(const char* serviceName);
  // Listens; new connections arrive through the main queue, which the caller runs.
  bool Listen(const char* serviceName);

 private:
  struct LXpcObject* listener = nullptr;
};
