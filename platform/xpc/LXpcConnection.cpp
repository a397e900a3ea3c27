#include "platform/xpc/LXpcConnection.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/LXpcService.h"
#include "platform/xpc/LXpcWire.h"

namespace {

// A peer that sends faster than its receiver handles blocks once this much waits to be delivered.
constexpr size_t kMaxQueuedEventBytes = 64u << 20;
constexpr size_t kMaxQueuedEvents = 1024;
constexpr size_t kReadChunk = 1u << 20;

// One connected socket. A client has a new session after each reconnection; the descriptor is
// closed when neither its reader nor the writer uses it any more.
struct Session {
  explicit Session(int socketFd, uint64_t sessionNumber) : fd(socketFd), number(sessionNumber) {}
  ~Session() { close(fd); }
  const int fd;
  const uint64_t number;
};

struct OutgoingItem {
  std::vector<uint8_t> frame;  // header and body
  std::vector<int> fds;        // owned; closed once sent or dropped
  uint64_t requestId = 0;      // a request whose reply is awaited
  std::function<void()> barrier;
};

struct PendingReply {
  xpc_handler_t handler;
  LMainQueue* queue;
  uint64_t sentInSession = 0;  // 0 while still waiting to be written
};

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Reads frames from a socket, collecting the descriptors that arrive beside them.
class FrameReader {
 public:
  explicit FrameReader(int socketFd) : fd(socketFd) {}
  ~FrameReader() { CloseAll(descriptors); }

  // False at the end of the stream or on an error (reason set for a protocol error).
  bool ReadExact(uint8_t* into, size_t count) {
    size_t got = 0;
    while (got < count) {
      struct iovec part = {into + got, count - got};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kLXpcMaxDescriptors)];
      struct msghdr message = {};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t received = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < received; ++i) descriptors.push_back(fds[i]);
      }
      if ((message.msg_flags & MSG_CTRUNC) || descriptors.size() > kLXpcMaxDescriptors) {
        error = "too many descriptors";
        return false;
      }
      got += size_t(n);
    }
    return true;
  }

  std::vector<int> descriptors;
  std::string error;

 private:
  int fd;
};

bool SendAll(int fd, const std::vector<uint8_t>& frame, const std::vector<int>& fds) {
  size_t sent = 0;
  while (sent < frame.size()) {
    struct iovec part = {const_cast<uint8_t*>(frame.data()) + sent, frame.size() - sent};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kLXpcMaxDescriptors)];
    if (sent == 0 && !fds.empty()) {  // the descriptors travel with the first byte of the frame
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace

class LXpcConnectionState : public std::enable_shared_from_this<LXpcConnectionState> {
 public:
  enum class Role { Peer, Client, Listener };

  LXpcConnectionState(Role connectionRole, std::string name) : role(connectionRole), serviceName(std::move(name)) {}

  // Creates the connection object with two references: the caller's, and the connection's own,
  // which it gives up once it can deliver nothing more.
  static xpc_connection_t Create(Role role, std::string name) {
    auto state = std::make_shared<LXpcConnectionState>(role, std::move(name));
    auto* object = new LXpcObject(XPC_TYPE_CONNECTION);
    object->references = 2;
    object->connection = state;
    state->object = object;
    if (role != Role::Listener) {
      std::thread([state] { state->EventLoop(); }).detach();
      std::thread([state] { state->WriterLoop(); }).detach();
    }
    return object;
  }

  const Role role;
  const std::string serviceName;
  bool launchOnDemand = false;
  LMainQueue* listenerQueue = nullptr;
  LXpcObject* object = nullptr;
  pid_t peerPid = 0;
  int listenFd = -1;

  void SetHandler(xpc_handler_t handler) {
    std::lock_guard guard(lock);
    eventHandler = std::move(handler);
  }

  void Resume() {
    bool startAccepting = false;
    {
      std::lock_guard guard(lock);
      if (suspendCount > 0) --suspendCount;
      startAccepting = role == Role::Listener && suspendCount == 0 && !accepting && !cancelled;
      if (startAccepting) accepting = true;
    }
    changed.notify_all();
    if (startAccepting) {
      auto self = shared_from_this();
      std::thread([self] { self->AcceptLoop(); }).detach();
    }
  }

  void Suspend() {
    std::lock_guard guard(lock);
    ++suspendCount;
  }

  void Cancel() {
    std::shared_ptr<Session> ended;
    std::map<uint64_t, PendingReply> failed;
    {
      std::unique_lock guard(lock);
      if (cancelled) return;
      // An event being handled on another thread finishes first, so that once this returns only
      // the final "invalid" can still reach the handler.
      changed.wait(guard, [this] { return !delivering || deliveringThread == std::this_thread::get_id(); });
      cancelled = finished = true;
      ended = std::move(session);
      failed.swap(replies);
      for (auto& event : events) xpc_release(event.message);
      events.clear();
      for (auto& item : outgoing) CloseAll(item.fds);
      outgoing.clear();
      // What is still delivered after the cancellation: the failed replies, then the final error.
      for (auto& [id, pending] : failed)
        events.push_back({nullptr, ReplyAction(pending.handler, XPC_ERROR_CONNECTION_INVALID), 0});
      events.push_back({XPC_ERROR_CONNECTION_INVALID, nullptr, 0});
    }
    if (ended) shutdown(ended->fd, SHUT_RDWR);
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
    changed.notify_all();
    if (role == Role::Listener) xpc_release(object);  // no event loop to do it
  }

  void Enqueue(OutgoingItem item, xpc_handler_t replyHandler = nullptr, LMainQueue* replyQueue = nullptr) {
    {
      std::lock_guard guard(lock);
      if (finished || role == Role::Listener) {
        CloseAll(item.fds);
        if (!replyHandler) return;
      } else {
        if (replyHandler) {
          item.requestId = nextRequestId++;
          LXpcFrameHeader header;
          std::string ignored;
          LXpcReadHeader(item.frame.data(), header, ignored);
          header.id = item.requestId;
          LXpcWriteHeader(header, item.frame.data());
          replies[item.requestId] = {std::move(replyHandler), replyQueue, 0};
        }
        outgoing.push_back(std::move(item));
        changed.notify_all();
        return;
      }
    }
    std::map<uint64_t, PendingReply> failed = {{0, {std::move(replyHandler), replyQueue, 0}}};
    FailReplies(failed, XPC_ERROR_CONNECTION_INVALID);
  }

  // Starts a session on an already connected socket (a peer made by a listener or by a test).
  void StartSession(int fd) {
    std::shared_ptr<Session> started;
    {
      std::lock_guard guard(lock);
      started = session = std::make_shared<Session>(fd, ++sessionCount);
    }
    auto self = shared_from_this();
    std::thread([self, started] { self->ReaderLoop(started); }).detach();
  }

  // Queues a goodbye to the peer and waits (briefly) until it has been written.
  void SayGoodbye(std::chrono::milliseconds patience) {
    OutgoingItem item;
    item.frame.resize(kLXpcHeaderSize);
    std::vector<uint8_t> body;
    std::vector<int> none;
    std::string ignored;
    xpc_object_t empty = xpc_dictionary_create();
    LXpcEncodeDictionary(empty, body, none, ignored);
    xpc_release(empty);
    LXpcFrameHeader header;
    header.kind = kLXpcFrameGoodbye;
    header.bodyLength = uint32_t(body.size());
    LXpcWriteHeader(header, item.frame.data());
    item.frame.insert(item.frame.end(), body.begin(), body.end());
    std::unique_lock guard(lock);
    if (finished || !session) return;
    outgoing.push_back(std::move(item));
    changed.notify_all();
    changed.wait_for(guard, patience, [this] { return outgoing.empty() && !writing; });
  }

 private:
  struct Event {
    xpc_object_t message;          // a received dictionary or an error (released after delivery)
    std::function<void()> action;  // a barrier action instead
    size_t bytes;
  };

  void PostEvent(Event event, bool waitForRoom) {
    std::unique_lock guard(lock);
    if (waitForRoom)
      changed.wait(guard, [this] {
        return finished || (queuedBytes < kMaxQueuedEventBytes && events.size() < kMaxQueuedEvents);
      });
    if (cancelled) {  // nothing reaches the receiver after the final "invalid"
      xpc_release(event.message);
      return;
    }
    queuedBytes += event.bytes;
    events.push_back(std::move(event));
    changed.notify_all();
  }

  void EventLoop() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return (!events.empty() && (suspendCount == 0 || cancelled)) || (finished && events.empty()); });
      if (events.empty()) break;
      Event event = std::move(events.front());
      events.pop_front();
      queuedBytes -= event.bytes;
      xpc_handler_t handler = eventHandler;
      delivering = true;
      deliveringThread = std::this_thread::get_id();
      changed.notify_all();
      guard.unlock();
      if (event.action) event.action();
      if (event.message && handler) handler(event.message);
      xpc_release(event.message);
      guard.lock();
      delivering = false;
      changed.notify_all();
    }
    guard.unlock();
    xpc_release(object);  // the connection's own reference: it will deliver nothing more
  }

  void WriterLoop() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return finished || !outgoing.empty(); });
      if (finished) break;
      OutgoingItem item = std::move(outgoing.front());
      outgoing.pop_front();
      writing = true;
      guard.unlock();
      Write(item);
      CloseAll(item.fds);
      guard.lock();
      writing = false;
      changed.notify_all();
    }
  }

  void Write(OutgoingItem& item) {
    if (item.barrier) {
      PostEvent({nullptr, std::move(item.barrier), 0}, false);
      return;
    }
    std::shared_ptr<Session> current = CurrentOrNewSession();
    if (!current) {
      // A client that cannot reach its service: the message is lost, as it would be with the
      // service gone, and the receiver learns it.
      if (item.requestId) FailReply(item.requestId);
      PostEvent({XPC_ERROR_CONNECTION_INVALID, nullptr, 0}, false);
      return;
    }
    if (item.requestId) {
      std::lock_guard guard(lock);
      auto pending = replies.find(item.requestId);
      if (pending != replies.end()) pending->second.sentInSession = current->number;
    }
    if (!SendAll(current->fd, item.frame, item.fds)) shutdown(current->fd, SHUT_RDWR);  // the reader ends the session
  }

  std::shared_ptr<Session> CurrentOrNewSession() {
    {
      std::lock_guard guard(lock);
      if (session || role != Role::Client || cancelled) return session;
    }
    pid_t pid = 0;
    int fd = launchOnDemand ? LXpcConnectOrLaunchService(serviceName.c_str(), &pid)
                            : LXpcConnectToService(serviceName.c_str(), &pid);
    if (fd < 0) return nullptr;
    peerPid = pid;
    StartSession(fd);
    std::lock_guard guard(lock);
    return session;
  }

  void ReaderLoop(std::shared_ptr<Session> current) {
    FrameReader reader(current->fd);
    xpc_object_t ending = role == Role::Client ? XPC_ERROR_CONNECTION_INTERRUPTED : XPC_ERROR_CONNECTION_INVALID;
    std::vector<uint8_t> body;
    for (;;) {
      uint8_t headerBytes[kLXpcHeaderSize];
      LXpcFrameHeader header;
      std::string error;
      if (!reader.ReadExact(headerBytes, sizeof headerBytes)) break;
      if (!LXpcReadHeader(headerBytes, header, error)) {
        ending = XPC_ERROR_CONNECTION_INVALID;
        break;
      }
      // Grown as the bytes arrive, so a header that lies about the length costs nothing.
      body.clear();
      bool complete = true;
      while (complete && body.size() < header.bodyLength) {
        size_t at = body.size();
        body.resize(at + std::min(kReadChunk, header.bodyLength - at));
        complete = reader.ReadExact(body.data() + at, body.size() - at);
      }
      if (!complete) break;
      if (reader.descriptors.size() != header.descriptorCount) {
        ending = XPC_ERROR_CONNECTION_INVALID;
        break;
      }
      std::vector<int> fds;
      fds.swap(reader.descriptors);
      xpc_object_t message = LXpcDecodeDictionary(body.data(), body.size(), fds.data(), fds.size(), error);
      if (!message) {
        ending = XPC_ERROR_CONNECTION_INVALID;
        break;
      }
      Dispatch(header, message, current);
    }
    EndSession(current, ending);
  }

  void Dispatch(const LXpcFrameHeader& header, xpc_object_t message, const std::shared_ptr<Session>& current) {
    switch (header.kind) {
      case kLXpcFrameMessage:
      case kLXpcFrameRequest:
        message->remoteConnection = xpc_retain(object);
        if (header.kind == kLXpcFrameRequest) message->requestId = header.id;
        PostEvent({message, nullptr, header.bodyLength + 64}, true);
        return;
      case kLXpcFrameReply:
        DeliverReply(header.id, message, current->number);
        return;
      case kLXpcFrameGoodbye:
        xpc_release(message);
        PostEvent({XPC_ERROR_TERMINATION_IMMINENT, nullptr, 0}, false);
        return;
    }
  }

  void DeliverReply(uint64_t id, xpc_object_t reply, uint64_t sessionNumber) {
    PendingReply pending;
    {
      std::lock_guard guard(lock);
      auto found = replies.find(id);
      if (found == replies.end() || found->second.sentInSession != sessionNumber) {
        xpc_release(reply);  // nobody asked for it
        return;
      }
      pending = std::move(found->second);
      replies.erase(found);
    }
    reply->remoteConnection = xpc_retain(object);
    RunReplyHandler(pending, reply);
  }

  static std::function<void()> ReplyAction(xpc_handler_t handler, xpc_object_t reply) {
    return [handler = std::move(handler), reply] {
      handler(reply);
      xpc_release(reply);
    };
  }

  // Replies without a queue of their own run on the connection's queue.
  void RunReplyHandler(PendingReply& pending, xpc_object_t reply) {
    if (pending.queue)
      pending.queue->PostTask(ReplyAction(std::move(pending.handler), reply));
    else
      PostEvent({nullptr, ReplyAction(std::move(pending.handler), reply), 0}, false);
  }

  void FailReply(uint64_t id) {
    std::map<uint64_t, PendingReply> failed;
    {
      std::lock_guard guard(lock);
      auto found = replies.find(id);
      if (found == replies.end()) return;
      failed.insert(replies.extract(found));
    }
    FailReplies(failed, XPC_ERROR_CONNECTION_INVALID);
  }

  void FailReplies(std::map<uint64_t, PendingReply>& failed, xpc_object_t error) {
    for (auto& [id, pending] : failed) RunReplyHandler(pending, error);
  }

  void EndSession(const std::shared_ptr<Session>& ended, xpc_object_t error) {
    std::map<uint64_t, PendingReply> failed;
    {
      std::lock_guard guard(lock);
      if (session != ended) return;  // cancelled, or already replaced
      session.reset();
      for (auto it = replies.begin(); it != replies.end();) {
        if (it->second.sentInSession == ended->number) {
          failed.insert(replies.extract(it++));
        } else {
          ++it;
        }
      }
      // Queued together with the end of a peer connection, so that the event loop, which stops
      // once a finished connection has nothing queued, still delivers them.
      for (auto it = failed.begin(); it != failed.end();) {
        if (it->second.queue) {
          ++it;
          continue;
        }
        events.push_back({nullptr, ReplyAction(std::move(it->second.handler), error), 0});
        it = failed.erase(it);
      }
      events.push_back({error, nullptr, 0});
      if (role == Role::Peer) finished = true;
      changed.notify_all();
    }
    shutdown(ended->fd, SHUT_RDWR);
    FailReplies(failed, error);  // those with a queue of their own
  }

  void AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // cancelled
      }
      uid_t uid;
      pid_t pid;
      if (!LXpcPeerCredentials(fd, uid, pid) || uid != getuid()) {
        close(fd);  // only processes of this user may connect
        continue;
      }
      // The creation reference is the handler call's: the peer may be gone before it runs.
      xpc_connection_t peer = LXpcConnectionCreateFromSocket(fd, pid);
      listenerQueue->PostTask([self, peer] {
        xpc_handler_t handler;
        {
          std::lock_guard guard(self->lock);
          if (!self->cancelled) handler = self->eventHandler;
        }
        if (handler) handler(peer);
        xpc_release(peer);
      });
    }
  }

  std::mutex lock;
  std::condition_variable changed;
  xpc_handler_t eventHandler;
  int suspendCount = 1;
  bool cancelled = false;
  bool finished = false;  // no more sending: cancelled, or a peer that went away
  bool accepting = false;
  bool writing = false;
  bool delivering = false;
  std::thread::id deliveringThread;
  std::deque<Event> events;
  size_t queuedBytes = 0;
  std::deque<OutgoingItem> outgoing;
  std::shared_ptr<Session> session;
  uint64_t sessionCount = 0;
  std::map<uint64_t, PendingReply> replies;
  uint64_t nextRequestId = 1;
};

namespace {

LXpcConnectionState* StateOf(xpc_connection_t connection) {
  return connection && connection->type == XPC_TYPE_CONNECTION ? connection->connection.get() : nullptr;
}

// Encodes a message into a frame; false (message dropped, with a note on standard error) when it
// cannot travel.
bool MakeFrame(xpc_object_t message, LXpcFrameKind kind, uint64_t id, OutgoingItem& item) {
  if (!message || message->type != XPC_TYPE_DICTIONARY) return false;
  std::string error;
  item.frame.resize(kLXpcHeaderSize);
  if (!LXpcEncodeDictionary(message, item.frame, item.fds, error)) {
    std::fprintf(stderr, "message not sent: %s\n", error.c_str());
    return false;
  }
  LXpcFrameHeader header;
  header.kind = kind;
  header.id = id;
  header.bodyLength = uint32_t(item.frame.size() - kLXpcHeaderSize);
  header.descriptorCount = uint32_t(item.fds.size());
  LXpcWriteHeader(header, item.frame.data());
  return true;
}

// Peer connections of this service process, told when it ends. Never destroyed: other threads
// may still use it while the process exits.
std::mutex& PeersLock() {
  static auto* peersLock = new std::mutex;
  return *peersLock;
}
std::vector<std::weak_ptr<LXpcConnectionState>>& Peers() {
  static auto* peers = new std::vector<std::weak_ptr<LXpcConnectionState>>;
  return *peers;
}

void SayGoodbyeToPeers() {
  std::vector<std::shared_ptr<LXpcConnectionState>> live;
  {
    std::lock_guard guard(PeersLock());
    for (auto& peer : Peers())
      if (auto state = peer.lock()) live.push_back(state);
  }
  for (auto& state : live) state->SayGoodbye(std::chrono::milliseconds(200));
}

}  // namespace

xpc_connection_t LXpcConnectionCreateFromSocket(int fd, pid_t peerPid) {
  xpc_connection_t connection = LXpcConnectionState::Create(LXpcConnectionState::Role::Peer, "");
  LXpcConnectionState* state = StateOf(connection);
  state->peerPid = peerPid;
  state->StartSession(fd);
  std::lock_guard guard(PeersLock());
  auto& peers = Peers();
  std::erase_if(peers, [](const std::weak_ptr<LXpcConnectionState>& peer) { return peer.expired(); });
  peers.push_back(connection->connection);
  return connection;
}

xpc_connection_t xpc_connection_create(const char* name, LMainQueue*) {
  if (!LXpcIsValidServiceName(name)) return nullptr;
  xpc_connection_t connection = LXpcConnectionState::Create(LXpcConnectionState::Role::Client, name);
  StateOf(connection)->launchOnDemand = true;
  return connection;
}

xpc_connection_t xpc_connection_create_mach_service(const char* name, LMainQueue* targetQueue, uint64_t flags) {
  if (!LXpcIsValidServiceName(name)) return nullptr;
  if (!(flags & XPC_CONNECTION_MACH_SERVICE_LISTENER))
    return LXpcConnectionState::Create(LXpcConnectionState::Role::Client, name);
  int listenFd = LXpcListenAsService(name);
  if (listenFd < 0) return nullptr;
  xpc_connection_t listener = LXpcConnectionState::Create(LXpcConnectionState::Role::Listener, name);
  LXpcConnectionState* state = StateOf(listener);
  state->listenFd = listenFd;
  state->listenerQueue = targetQueue ? targetQueue : &LMainQueue::Main();
  return listener;
}

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler) {
  if (auto* state = StateOf(connection)) state->SetHandler(std::move(handler));
}

void xpc_connection_resume(xpc_connection_t connection) {
  if (auto* state = StateOf(connection)) state->Resume();
}

void xpc_connection_suspend(xpc_connection_t connection) {
  if (auto* state = StateOf(connection)) state->Suspend();
}

void xpc_connection_cancel(xpc_connection_t connection) {
  if (auto* state = StateOf(connection)) state->Cancel();
}

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message) {
  LXpcConnectionState* state = StateOf(connection);
  OutgoingItem item;
  if (!state || !message) return;
  if (!MakeFrame(message, message->replyTo ? kLXpcFrameReply : kLXpcFrameMessage, message->replyTo, item)) return;
  state->Enqueue(std::move(item));
}

void xpc_connection_send_barrier(xpc_connection_t connection, std::function<void()> barrier) {
  LXpcConnectionState* state = StateOf(connection);
  if (!state || !barrier) return;
  OutgoingItem item;
  item.barrier = std::move(barrier);
  state->Enqueue(std::move(item));
}

void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            LMainQueue* replyQueue, xpc_handler_t handler) {
  LXpcConnectionState* state = StateOf(connection);
  OutgoingItem item;
  if (!state || !handler) return;
  // The id is given when the request is queued.
  if (!MakeFrame(message, kLXpcFrameRequest, 1, item)) {
    replyQueue ? replyQueue->PostTask([handler] { handler(XPC_ERROR_CONNECTION_INVALID); })
               : handler(XPC_ERROR_CONNECTION_INVALID);
    return;
  }
  state->Enqueue(std::move(item), std::move(handler), replyQueue);
}

pid_t xpc_connection_get_pid(xpc_connection_t connection) {
  LXpcConnectionState* state = StateOf(connection);
  return state ? state->peerPid : 0;
}

void dispatch_main() {
  LMainQueue::Main().Run();
  std::exit(0);
}

void xpc_main(void (*handler)(xpc_connection_t)) {
  const char* name = std::getenv("VIDEOHELPER_SERVICE_NAME");
  if (!LXpcIsValidServiceName(name)) {
    std::fprintf(stderr, "xpc_main: VIDEOHELPER_SERVICE_NAME does not name a service; start the program through a client\n");
    std::exit(1);
  }
  xpc_connection_t listener = xpc_connection_create_mach_service(name, &LMainQueue::Main(), XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (!listener) {
    // Another instance already serves the name (a launch raced with it): nothing to do here.
    if (LXpcListenAsService(name) == -2) std::exit(0);
    std::fprintf(stderr, "xpc_main: cannot listen as %s\n", name);
    std::exit(1);
  }
  std::atexit(&SayGoodbyeToPeers);
  xpc_connection_set_event_handler(listener, [handler](xpc_object_t peer) {
    if (xpc_get_type(peer) == XPC_TYPE_CONNECTION) handler(peer);
  });
  xpc_connection_resume(listener);
  dispatch_main();
}
