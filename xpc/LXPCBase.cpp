/*
 * Wraps XPC connections and message dictionaries for the rest of the program. LXPCBase builds each
 * outgoing dictionary from its outgoing key list and decodes each incoming one through its
 * incoming key list, passing the results to an LXPCEventNotify. Every XPC callback captures a
 * shared LXPCHandlerGate rather than the base itself. Inside the callback a Pass reaches the base
 * only while the gate is open, and the base's destructor closes the gate and waits for callbacks
 * already inside. The connection list is shared between threads under connectionsLock.
 */
#include "xpc/LXPCBase.h"

#include <thread>

#include "platform/mainqueue/LMainQueue.h"
#include "platform/xpc/xpc.h"

namespace {

xpc_connection_t AsConnection(long handle) { return reinterpret_cast<xpc_connection_t>(handle); }

// Handlers running on this thread inside some gate: a base destroyed from within its own handler
// must not wait for that handler.
thread_local int tHandlersInside = 0;

}  // namespace

// Holds the gate open for one handler call; Base() is null when the gate is closed.
class LXPCHandlerGate::Pass {
 public:
  // The gate's lock is held only while counting, not for the handler call itself.
  explicit Pass(const std::shared_ptr<LXPCHandlerGate>& handlerGate) : gate(handlerGate) {
    std::lock_guard guard(gate->lock);
    owner = gate->base;
    if (owner) {
      ++gate->inside;
      ++tHandlersInside;
    }
  }
  ~Pass() {
    if (!owner) return;
    std::lock_guard guard(gate->lock);
    --gate->inside;
    --tHandlersInside;
    gate->left.notify_all();
  }
  LXPCBase* Base() const { return owner; }

 private:
  std::shared_ptr<LXPCHandlerGate> gate;
  LXPCBase* owner = nullptr;
};

void LXPCHandlerGate::Close() {
  std::unique_lock guard(lock);
  base = nullptr;
  // Handlers already running on this thread cannot leave while it waits. Example: a base deleted
  // from its own handler sees inside 1 and mine 1, so the wait returns at once.
  int mine = tHandlersInside;
  left.wait(guard, [&] { return inside <= mine; });
}

LXPCConnection::~LXPCConnection() {
  if (!IsValid()) return;
  // Resumed first, so the connection is never cancelled and released while suspended.
  if (bSuspended) Resume();
  Cancel();
  Release();
}

void LXPCConnection::Retain() {
  xpc_retain(AsConnection(handle));
  ++nRetainCount;
}

void LXPCConnection::Release() {
  // Only references this object took are released, one per call.
  if (nRetainCount == 0) return;
  xpc_release(AsConnection(handle));
  --nRetainCount;
}

void LXPCConnection::Resume() {
  if (!bSuspended) return;
  // The record is not touched once the connection runs: its first event may be an error whose
  // handling deletes the record.
  bSuspended = false;
  xpc_connection_resume(AsConnection(handle));
}

void LXPCConnection::Suspend() {
  if (bSuspended) return;
  xpc_connection_suspend(AsConnection(handle));
  bSuspended = true;
}

void LXPCConnection::Cancel() {
  if (!IsValid()) return;
  // The empty handler replaces the one holding the gate, so the cancellation event and anything
  // after it reach no base.
  xpc_connection_set_event_handler(AsConnection(handle), [](xpc_object_t) {});
  xpc_connection_cancel(AsConnection(handle));
}

LXPCBase::LXPCBase(LXPCEventNotify* notify) : pNotify(notify), gate(std::make_shared<LXPCHandlerGate>(this)) {}

LXPCBase::~LXPCBase() {
  gate->Close();
  if (pNotify) pNotify->bActive = false;
  pNotify = nullptr;
  lstIncomingKeys.Clear();
  lstOutgoingKeys.Clear();
}

void LXPCBase::AddKey(const LXPCDictionaryKey& key, bool bIncoming) { AddKey(key.szName, key.eType, bIncoming); }

void LXPCBase::AddKey(const char* name, LXPCDataType type, bool bIncoming) {
  auto* key = new LXPCDictionaryKeyListable;
  LStringCopyTruncated(key->szName, name, kLStringShortSize - 1);
  key->eType = type;
  (bIncoming ? lstIncomingKeys : lstOutgoingKeys).AddTop(key);
}

void LXPCBase::AddKeys(const LXPCDictionaryKey* table, bool bIncoming) {
  for (; table && table->szName[0]; ++table) AddKey(*table, bIncoming);
}

void LXPCBase::SendMessage(long connection, const LList<LXPCDataListable>& values, bool bWantReply) {
  xpc_object_t message = xpc_dictionary_create();
  // Values are written under the outgoing keys only.
  SetXPCDictionary(message, lstOutgoingKeys, values);
  std::shared_ptr<LXPCHandlerGate> handlerGate = gate;
  if (bWantReply) {
    // The reply is handled on the main queue.
    xpc_connection_send_message_with_reply(AsConnection(connection), message, &LMainQueue::Main(),
                                           [handlerGate, connection](xpc_object_t reply) {
                                             LXPCHandlerGate::Pass pass(handlerGate);
                                             if (pass.Base()) pass.Base()->HandleEvent(connection, reply, true);
                                           });
  } else {
    xpc_connection_send_message(AsConnection(connection), message);
    // The barrier runs once the message has been sent, and reports it to the notify object.
    xpc_connection_send_barrier(AsConnection(connection), [handlerGate, connection] {
      LXPCHandlerGate::Pass pass(handlerGate);
      if (pass.Base() && pass.Base()->pNotify) pass.Base()->pNotify->EvMessageSent(connection);
    });
  }
  // The send keeps its own reference, so the dictionary is released here.
  xpc_release(message);
}

void LXPCBase::SendReply(long connection, long message, const LList<LXPCDataListable>& values) {
  xpc_object_t reply = xpc_dictionary_create_reply(reinterpret_cast<xpc_object_t>(message));
  // A null reply means the message asked for none, and nothing is sent.
  if (!reply) return;
  SetXPCDictionary(reply, lstOutgoingKeys, values);
  xpc_connection_send_message(AsConnection(connection), reply);
  std::shared_ptr<LXPCHandlerGate> handlerGate = gate;
  xpc_connection_send_barrier(AsConnection(connection), [handlerGate, connection] {
    LXPCHandlerGate::Pass pass(handlerGate);
    if (pass.Base() && pass.Base()->pNotify) pass.Base()->pNotify->EvMessageSent(connection);
  });
  xpc_release(reply);
}

// True when a reply could be created for the message, that is, when the sender asked for one.
bool LXPCBase::WantsReply(long message) {
  xpc_object_t reply = xpc_dictionary_create_reply(reinterpret_cast<xpc_object_t>(message));
  xpc_release(reply);
  return reply != nullptr;
}

void LXPCBase::SetupConnectionHandlerAndResume(LXPCConnection& connection) {
  std::shared_ptr<LXPCHandlerGate> handlerGate = gate;
  long handle = connection.handle;
  // The handle is captured, not the connection record, because the record may be deleted while
  // events still arrive. The handler is set before the connection is resumed.
  xpc_connection_set_event_handler(AsConnection(handle), [handlerGate, handle](xpc_object_t event) {
    LXPCHandlerGate::Pass pass(handlerGate);
    if (pass.Base()) pass.Base()->HandleEvent(handle, event, false);
  });
  connection.Resume();
}

void LXPCBase::HandleEvent(long connection, void* eventObject, bool isReply) {
  // Read once, so the whole event goes to one notify object.
  LXPCEventNotify* notify = pNotify;
  if (!notify || !notify->bActive) return;
  auto* event = static_cast<xpc_object_t>(eventObject);
  if (xpc_get_type(event) == XPC_TYPE_ERROR) {
    ErrorHandler(event, connection, notify);
    return;
  }
  if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return;
  LList<LXPCDataListable> values;
  GetXPCDictionary(event, lstIncomingKeys, values);
  // A message with none of the incoming keys goes through undecoded; such a reply is dropped.
  if (values.IsEmpty()) {
    if (!isReply) notify->EvUnreadMessageReceived(connection, reinterpret_cast<long>(event));
    return;
  }
  // The list is copied into an array for receivers that take a count and a pointer.
  if (notify->bDeliverAsArray) {
    unsigned long count = 0;
    for (auto it = values.Begin(); it; ++it) ++count;
    LArray<LXPCData> array;
    array.SetArraySize(count);
    unsigned long index = 0;
    for (auto it = values.Begin(); it; ++it) array[index++] = static_cast<const LXPCData&>(*it);
    if (isReply)
      notify->EvReplyReceived(connection, array.array, count);
    else
      notify->EvMessageReceived(connection, reinterpret_cast<long>(event), array.array, count);
  } else if (isReply) {
    notify->EvReplyReceived(connection, values);
  } else {
    notify->EvMessageReceived(connection, reinterpret_cast<long>(event), values);
  }
}

void LXPCBase::AddConnection(LXPCConnection* connection) {
  std::lock_guard guard(connectionsLock);
  lstConnections.AddTop(connection);
}

LXPCConnection* LXPCBase::DetachConnection(long handle) {
  std::lock_guard guard(connectionsLock);
  for (LListIterator<LXPCConnection> it = lstConnections.Begin(); it; ++it)
    if (it->handle == handle) return lstConnections.Detach(it);
  return nullptr;
}

size_t LXPCBase::ConnectionCount() {
  std::lock_guard guard(connectionsLock);
  size_t count = 0;
  for (auto it = lstConnections.Begin(); it; ++it) ++count;
  return count;
}

void LXPCBase::DestroyConnections() {
  for (;;) {
    LXPCConnection* connection;
    {
      std::lock_guard guard(connectionsLock);
      LListIterator<LXPCConnection> first = lstConnections.Begin();
      // Detaching from an empty list gives null, which ends the loop.
      connection = lstConnections.Detach(first);
    }
    if (!connection) return;
    // Deleted with the lock released, so anything the deletion reaches that takes connectionsLock
    // does not block on it.
    delete connection;
  }
}

void ErrorHandler(void* error, long connection, LXPCEventNotify* notify) {
  LXPCErrorType type = LXPCErrorTypeOther;
  // The error is one of the well-known XPC error objects, compared by identity. Any other error is
  // reported as Other.
  if (error == XPC_ERROR_CONNECTION_INVALID)
    type = LXPCErrorTypeInvalid;
  else if (error == XPC_ERROR_CONNECTION_INTERRUPTED)
    type = LXPCErrorTypeInterrupted;
  else if (error == XPC_ERROR_TERMINATION_IMMINENT)
    type = LXPCErrorTypeTerminationImminent;
  if (notify) notify->EvConnectionError(connection, type);
}
