#pragma once
// The connecting side: connections to services by name and instance (so that one process can
// open several connections to one service). Names are matched without regard to case.

#include "xpc/LXPCBase.h"

class LXPCConnectionClient : public LXPCConnection {
 public:
  char szServiceName[kLStringShortSize] = {0};
  unsigned int nInstance = 0;
};

class LXPCClient : public LXPCBase {
 public:
  using LXPCBase::LXPCBase;
  ~LXPCClient() override;

  // False for a second connection with the same name and instance, or when the connection cannot
  // be made. bMachService: connect to a listener without launching it.
  bool Connect(const char* serviceName, unsigned long instance, bool bMachService);
  void Disconnect(const char* serviceName, unsigned long instance);
  void Suspend(const char* serviceName, unsigned long instance);
  void Resume(const char* serviceName, unsigned long instance);
  void SendMessage(const char* serviceName, unsigned long instance, const LList<LXPCDataListable>& values,
                   bool bWantReply);
  void SendMessage(const char* serviceName, unsigned long instance, const LXPCData* values, unsigned long count,
                   bool bWantReply);
  // The connection handle of a service connection, or LXPCConnection::kNoConnection.
  long GetConnection(const char* serviceName, unsigned long instance);

 private:
  LXPCConnectionClient* Find(const char* serviceName, unsigned long instance);
};
