/*
 * Keeps client connections as LXPCConnectionClient records in the shared list, keyed by service
 * name (compared without case) and instance number. Connect creates the channel connection, gives
 * the record the creation reference, links it and resumes it. Every other call looks the record up
 * with Find and acts on its handle. The array form of SendMessage builds a value list and hands it
 * to the list form.
 */
#include "xpc/LXPCClient.h"

#include <strings.h>

#include "platform/xpc/xpc.h"

// The gate is closed before the records are destroyed, so a connection handler still running
// cannot reach them.
LXPCClient::~LXPCClient() {
  gate->Close();
  DestroyConnections();
}

LXPCConnectionClient* LXPCClient::Find(const char* serviceName, unsigned long instance) {
  // connectionsLock is held for the walk because handlers on connection queues add and remove
  // records. A null name is compared as an empty one.
  std::lock_guard guard(connectionsLock);
  for (auto it = lstConnections.Begin(); it; ++it) {
    auto* client = static_cast<LXPCConnectionClient*>(it.Get());
    if (client->nInstance == instance && strcasecmp(client->szServiceName, serviceName ? serviceName : "") == 0)
      return client;
  }
  return nullptr;
}

bool LXPCClient::Connect(const char* serviceName, unsigned long instance, bool bMachService) {
  if (!serviceName || Find(serviceName, instance)) return false;
  xpc_connection_t handle = bMachService ? xpc_connection_create_mach_service(serviceName, nullptr, 0)
                                         : xpc_connection_create(serviceName, nullptr);
  if (!handle) return false;
  auto* record = new LXPCConnectionClient;
  record->handle = reinterpret_cast<long>(handle);
  record->nRetainCount = 1;  // the creation reference
  LStringCopyTruncated(record->szServiceName, serviceName, kLStringShortSize - 1);
  record->nInstance = (unsigned int)instance;
  AddConnection(record);
  SetupConnectionHandlerAndResume(*record);
  return true;
}

void LXPCClient::Disconnect(const char* serviceName, unsigned long instance) {
  if (LXPCConnectionClient* record = Find(serviceName, instance)) delete DetachConnection(record->handle);
}

void LXPCClient::Suspend(const char* serviceName, unsigned long instance) {
  if (LXPCConnectionClient* record = Find(serviceName, instance)) record->Suspend();
}

void LXPCClient::Resume(const char* serviceName, unsigned long instance) {
  if (LXPCConnectionClient* record = Find(serviceName, instance)) record->Resume();
}

long LXPCClient::GetConnection(const char* serviceName, unsigned long instance) {
  LXPCConnectionClient* record = Find(serviceName, instance);
  return record ? record->handle : LXPCConnection::kNoConnection;
}

void LXPCClient::SendMessage(const char* serviceName, unsigned long instance, const LList<LXPCDataListable>& values,
                             bool bWantReply) {
  if (LXPCConnectionClient* record = Find(serviceName, instance))
    LXPCBase::SendMessage(record->handle, values, bWantReply);
}

void LXPCClient::SendMessage(const char* serviceName, unsigned long instance, const LXPCData* values,
                             unsigned long count, bool bWantReply) {
  LList<LXPCDataListable> list;
  for (unsigned long i = 0; i < count; ++i) {
    auto* node = new LXPCDataListable;
    // Assigning through the LXPCData part copies the value's fields into the node and leaves its
    // next link alone.
    static_cast<LXPCData&>(*node) = values[i];
    list.AddTop(node);
  }
  SendMessage(serviceName, instance, list, bWantReply);
}
