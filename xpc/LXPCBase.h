#pragma once
// The program's layer over the message channel: connection records, sending value lists as
// dictionaries, and turning every incoming event into a call on an event receiver. Servers
// (LXPCServer.h) and clients (LXPCClient.h) share LXPCBase.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/LList.h"
#include "xpc/LXPCData.h"

enum LXPCErrorType : int32_t {
  LXPCErrorTypeOther = 0,
  LXPCErrorTypeInvalid = 1,
  LXPCErrorTypeInterrupted = 2,
  LXPCErrorTypeTerminationImminent = 3,
};

// Receives the events of connections; `connection` identifies a connection by its handle, a
// received `message` by its handle (valid during the call, for SendReply).
class LXPCEventNotify {
 public:
  virtual ~LXPCEventNotify() = default;
  virtual void EvConnectionError(long connection, LXPCErrorType error) = 0;
  // A message sent without a reply request has been handed over.
  virtual void EvMessageSent(long connection) = 0;
  virtual void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) = 0;
  virtual void EvReplyReceived(long connection, const LList<LXPCDataListable>& values) = 0;
  // The forms used when bDeliverAsArray is set.
  virtual void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) {
    (void)connection, (void)message, (void)values, (void)count;
  }
  virtual void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) {
    (void)connection, (void)values, (void)count;
  }
  // A message that carried none of the declared keys (the Ev*Received calls are not made for it).
  virtual void EvUnreadMessageReceived(long connection, long message) { (void)connection, (void)message; }

  bool bDeliverAsArray = false;
  std::atomic<bool> bActive{true};
};

class LXPCServerEventNotify : public LXPCEventNotify {
 public:
  // A server refused a connecting process.
  virtual void EvInvalidConnectionAttempt() = 0;
};

// One connection: a handle of the channel (all bits set for none) and the references owned.
class LXPCConnection {
 public:
  static constexpr long kNoConnection = -1;

  explicit LXPCConnection(long connectionHandle = kNoConnection) : handle(connectionHandle) {}
  LXPCConnection(const LXPCConnection&) = delete;
  LXPCConnection& operator=(const LXPCConnection&) = delete;
  virtual ~LXPCConnection();

  bool IsValid() const { return handle != kNoConnection; }
  void Retain();
  void Release();
  void Resume();
  void Suspend();
  // Silences the connection's events, then ends it.
  void Cancel();

  LXPCConnection* next = nullptr;
  long handle;
  bool bSuspended = true;  // as a new channel connection is
  unsigned int nRetainCount = 0;
};

// Shared between an LXPCBase and the event handlers it installed, so that a handler running on a
// connection's queue never reaches a base that is gone: the base's destructor closes the gate and
// waits for handlers inside it (other than one on its own thread).
class LXPCHandlerGate {
 public:
  class Pass;
  explicit LXPCHandlerGate(class LXPCBase* owner) : base(owner) {}
  void Close();

 private:
  friend class Pass;
  std::mutex lock;
  std::condition_variable left;
  class LXPCBase* base;
  int inside = 0;
};

class LXPCBase {
 public:
  explicit LXPCBase(LXPCEventNotify* notify);
  LXPCBase(const LXPCBase&) = delete;
  LXPCBase& operator=(const LXPCBase&) = delete;
  virtual ~LXPCBase();

  void AddKey(const LXPCDictionaryKey& key, bool bIncoming);
  void AddKey(const char* name, LXPCDataType type, bool bIncoming);
  void AddKeys(const LXPCDictionaryKey* table, bool bIncoming);

  // Never blocks; failures show up through the receiver only.
  void SendMessage(long connection, const LList<LXPCDataListable>& values, bool bWantReply);
  // Answers a received message that asked for a reply; nothing happens for one that did not.
  void SendReply(long connection, long message, const LList<LXPCDataListable>& values);
  // Whether a received message (valid during its receiver's call) asked for a reply.
  static bool WantsReply(long message);
  void SetupConnectionHandlerAndResume(LXPCConnection& connection);
  size_t ConnectionCount();

  LXPCEventNotify* pNotify;
  LList<LXPCDictionaryKeyListable> lstOutgoingKeys;
  LList<LXPCDictionaryKeyListable> lstIncomingKeys;
  LList<LXPCConnection> lstConnections;  // newest first; under connectionsLock

 protected:
  // Delivers one message or reply (isReply) to the receiver; errors go to ErrorHandler.
  void HandleEvent(long connection, void* event, bool isReply);
  void AddConnection(LXPCConnection* connection);
  // Unlinks the record for handle (or null), under connectionsLock.
  LXPCConnection* DetachConnection(long handle);
  // Destroys every record, newest first.
  void DestroyConnections();

  std::mutex connectionsLock;  // the records are added and removed from different queues
  std::shared_ptr<LXPCHandlerGate> gate;
};

// Maps an error event to its kind and reports it to the receiver.
void ErrorHandler(void* error, long connection, LXPCEventNotify* notify);
