#include "platform/xpc/LXpcConnection.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/xpc/LXpcFrameIO.h"
#include "platform/xpc/LXpcMessageBudget.h"
#include "platform/xpc/LXpcService.h"
#include "platform/xpc/LXpcWire.h"

namespace {

// A peer that sends faster than its receiver handles blocks once this much waits to be delivered.
constexpr size_t kMaxQueuedEventBytes = 64u << 20;
constexpr size_t kMaxQueuedEvents = 1024;
// A service stops reading a peer's requests while this much waits to be written to it, so that a
// client that does not read cannot make the service queue without bound.
constexpr size_t kMaxQueuedOutgoingBytes = 64u << 20;
constexpr size_t kMaxQueuedOutgoing = 4096;
// A peer connection that the service cancels still writes what was queued for it before, for at
// most this long.
constexpr std::chrono::seconds kLinger{5};
// Peer connections a service holds, in all and from one process (fewer in all when the process
// may open few descriptors: a quarter of its limit).
constexpr size_t kMaxPeers = 512;
constexpr size_t kMaxPeersPerProcess = 64;

// Whether a service that holds at most `most` peer connections may take one more from process pid.
bool RoomForPeer(pid_t pid, size_t most);
// The most peer connections a service holds: kMaxPeers, or a quarter of the descriptors it may open.
size_t MostPeers();

// Closed descriptors, counted, so that a listener that ran out of them tries again at once.
std::mutex& DescriptorsLock() {
  static auto* descriptorsLock = new std::mutex;
  return *descriptorsLock;
}
std::condition_variable& DescriptorFreed() {
  static auto* freed = new std::condition_variable;
  return *freed;
}
uint64_t gDescriptorsFreed = 0;  // under DescriptorsLock

void NoteDescriptorFreed() {
  {
    std::lock_guard guard(DescriptorsLock());
    ++gDescriptorsFreed;
  }
  DescriptorFreed().notify_all();
}

// Waits until a descriptor of a connection is closed, or for pause.
void WaitForDescriptor(std::chrono::milliseconds pause) {
  std::unique_lock guard(DescriptorsLock());
  uint64_t seen = gDescriptorsFreed;
  DescriptorFreed().wait_for(guard, pause, [seen] { return gDescriptorsFreed != seen; });
}

// One connected socket. A client has a new session after each reconnection; the descriptor is
// closed when neither its reader nor the writer uses it any more.
struct Session {
  explicit Session(int socketFd, uint64_t sessionNumber) : fd(socketFd), number(sessionNumber) {}
  ~Session() {
    close(fd);
    NoteDescriptorFreed();
  }
  const int fd;
  const uint64_t number;
};

struct OutgoingItem {
  LXpcOutgoingFrame frame;
  uint64_t requestId = 0;  // a request whose reply is awaited
  std::function<void()> barrier;
  bool last = false;  // the goodbye: nothing queued after it is sent
};

struct PendingReply {
  xpc_handler_t handler;
  LMainQueue* queue;
  uint64_t sentInSession = 0;  // 0 while still waiting to be written
};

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
    if (role == Role::Listener) return object;
    // Out of threads (a process limit): no connection rather than an uncaught exception.
    try {
      std::thread([state] { state->EventLoop(); }).detach();
    } catch (const std::system_error&) {
      xpc_release(object);
      xpc_release(object);
      return nullptr;
    }
    try {
      std::thread([state] { state->WriterLoop(); }).detach();
    } catch (const std::system_error&) {
      state->Abandon();  // the event loop ends and gives up its reference
      xpc_release(object);
      return nullptr;
    }
    return object;
  }

  // Ends a connection that never ran: nothing is delivered, and the loops that started end.
  void Abandon() {
    {
      std::lock_guard guard(lock);
      cancelled = finished = true;
    }
    changed.notify_all();
  }

  const Role role;
  const std::string serviceName;
  bool launchOnDemand = false;
  LMainQueue* listenerQueue = nullptr;
  size_t mostPeers = kMaxPeers;  // a listener's, fixed when it starts
  LXpcObject* object = nullptr;
  pid_t peerPid = 0;
  int listenFd = -1;
  int instanceLockFd = -1;
  bool socketActivated = false;  // the socket file belongs to the service manager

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
      try {
        std::thread([self] { self->AcceptLoop(); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard guard(lock);
        accepting = false;  // a later resume tries again
      }
    }
  }

  void Suspend() {
    std::lock_guard guard(lock);
    ++suspendCount;
  }

  void Cancel() {
    std::shared_ptr<Session> ended;
    std::map<uint64_t, PendingReply> failed;
    bool linger = false;
    {
      std::unique_lock guard(lock);
      if (cancelled) return;
      // An event being handled on another thread finishes first, so that once this returns only
      // the final "invalid" can still reach the handler.
      changed.wait(guard, [this] { return !delivering || deliveringThread == std::this_thread::get_id(); });
      cancelled = true;
      stopReading = true;
      // A peer still gets what was sent to it before (the answers it is owed) unless that takes
      // longer than kLinger; nothing sent from now on goes out.
      linger = role == Role::Peer && session && (!outgoing.empty() || writing);
      if (linger) {
        lingerUntil = std::chrono::steady_clock::now() + kLinger;
        ended = session;
      } else {
        finished = true;
        ended = std::move(session);
        outgoing.clear();
        outgoingBytes = 0;
      }
      failed.swap(replies);
      DiscardEvents();
      // What is still delivered after the cancellation: the failed replies, then the final error.
      for (auto& [id, pending] : failed)
        events.push_back({nullptr, ReplyAction(pending.handler, XPC_ERROR_CONNECTION_INVALID), 0});
      events.push_back({XPC_ERROR_CONNECTION_INVALID, nullptr, 0});
    }
    if (ended) shutdown(ended->fd, linger ? SHUT_RD : SHUT_RDWR);
    if (role == Role::Peer) LXpcMessageBudget::Service().WakeAll();  // a reader waiting for room stops
    changed.notify_all();
    if (role == Role::Listener) {
      // A running accept loop closes the listener when accept fails (and is waited for, so that
      // the name is free on return); otherwise it is closed here.
      std::unique_lock guard(lock);
      if (accepting) {
        shutdown(listenFd, SHUT_RDWR);
        NoteDescriptorFreed();  // an accept loop pausing for descriptors looks again now
        changed.wait(guard, [this] { return !accepting; });
      } else {
        CloseListener();
      }
      guard.unlock();
      xpc_release(object);  // no event loop to do it
    }
  }

  // Queues a frame or a barrier. When nothing is waiting to be written, a frame is written at once
  // from the caller's thread as far as the socket takes it without waiting, and a barrier runs
  // at once (on the connection's queue); the writer thread does the rest.
  void Enqueue(OutgoingItem item, xpc_handler_t replyHandler = nullptr, LMainQueue* replyQueue = nullptr) {
    std::unique_lock guard(lock);
    if (finished || cancelled || closing || role == Role::Listener) {
      guard.unlock();
      if (replyHandler) RunReplyHandler(PendingReply{std::move(replyHandler), replyQueue, 0}, XPC_ERROR_CONNECTION_INVALID);
      return;
    }
    closing = item.last;
    if (replyHandler) {
      item.requestId = nextRequestId++;
      item.frame.SetId(item.requestId);
      replies[item.requestId] = {std::move(replyHandler), replyQueue, 0};
    }
    bool idle = outgoing.empty() && !writing;
    if (idle && item.barrier) {
      guard.unlock();
      PostEvent({nullptr, std::move(item.barrier), 0}, false);
      return;
    }
    if (!idle || !session) {
      PushOutgoing(std::move(item), false);
      changed.notify_all();
      return;
    }
    std::shared_ptr<Session> current = session;
    MarkSent(item, current->number);
    writing = true;
    guard.unlock();
    LXpcOutgoingFrame::Result result = item.frame.Send(current->fd, true);
    guard.lock();
    writing = false;
    if (result == LXpcOutgoingFrame::Result::WouldBlock) PushOutgoing(std::move(item), true);
    changed.notify_all();
    guard.unlock();
    if (result == LXpcOutgoingFrame::Result::Failed) shutdown(current->fd, SHUT_RDWR);  // the reader ends the session
  }

  // Starts a session on an already connected socket (a peer made by a listener or by a test); false
  // (the socket closed, no session) when its reader cannot be started.
  bool StartSession(int fd) {
    std::shared_ptr<Session> started;
    {
      std::lock_guard guard(lock);
      started = session = std::make_shared<Session>(fd, ++sessionCount);
    }
    auto self = shared_from_this();
    try {
      std::thread([self, started] { self->ReaderLoop(started); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard guard(lock);
      if (session == started) session.reset();
      return false;
    }
    return true;
  }

  // Queues a goodbye to the peer after everything queued so far; nothing queued later is sent.
  void QueueGoodbye() {
    OutgoingItem item;
    std::string ignored;
    xpc_object_t empty = xpc_dictionary_create();
    item.frame.Make(empty, kLXpcFrameGoodbye, 0, ignored);
    item.last = true;
    xpc_release(empty);
    {
      std::lock_guard guard(lock);
      if (!session) return;
    }
    Enqueue(std::move(item));
  }

  // Waits until everything queued has been written (or the connection ended), at most until deadline.
  void WaitWritten(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    changed.wait_until(guard, deadline, [this] { return finished || (outgoing.empty() && !writing); });
  }

  // For the watchdog of peers: a frame that has been arriving for longer than kLXpcMessageTime
  // ends the reading; a cancelled connection whose peer has not taken what it was owed within
  // kLinger is cut off.
  void CheckDeadlines(std::chrono::steady_clock::time_point now) {
    int64_t began = messageClock.load();
    bool stalled = began && now.time_since_epoch().count() - began > std::chrono::nanoseconds(kLXpcMessageTime).count();
    std::shared_ptr<Session> current;
    bool lingerOver;
    {
      std::lock_guard guard(lock);
      current = session;
      lingerOver = cancelled && !finished && now > lingerUntil;
    }
    if (!current) return;
    if (lingerOver)
      shutdown(current->fd, SHUT_RDWR);
    else if (stalled)
      shutdown(current->fd, SHUT_RD);
  }

 private:
  // With the lock held.
  void PushOutgoing(OutgoingItem item, bool first) {
    outgoingBytes += item.frame.Length();
    if (first)
      outgoing.push_front(std::move(item));
    else
      outgoing.push_back(std::move(item));
  }

  // A peer's reader waits before each frame while its client has too much unread (the client's
  // requests then wait in its own socket until it reads what it was sent), and while the messages
  // of all the service's connections that wait to be handled fill their budget.
  void WaitForRoom() {
    if (role != Role::Peer) return;
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [this] {
        return finished || cancelled ||
               (outgoingBytes < kMaxQueuedOutgoingBytes && outgoing.size() < kMaxQueuedOutgoing);
      });
    }
    LXpcMessageBudget::Service().WaitForWaitingRoom([this] { return stopReading.load(); });
  }

  struct Event {
    xpc_object_t message;          // a received dictionary or an error (released after delivery)
    std::function<void()> action;  // a barrier action instead
    size_t bytes;                  // of a received message's storage
  };

  // An event that is done with (delivered, or dropped before it was queued): its message and the
  // memory it counted go.
  void Forget(Event& event) {
    xpc_release(event.message);
    event.message = nullptr;
    if (role == Role::Peer) LXpcMessageBudget::Service().ReleaseWaiting(event.bytes);
    event.bytes = 0;
  }

  // With the lock held: every queued event goes undelivered.
  void DiscardEvents() {
    for (Event& event : events) {
      queuedBytes -= event.bytes;
      Forget(event);
    }
    events.clear();
  }

  void PostEvent(Event event, bool waitForRoom) {
    std::unique_lock guard(lock);
    if (waitForRoom)
      changed.wait(guard, [this] {
        return finished || cancelled || (queuedBytes < kMaxQueuedEventBytes && events.size() < kMaxQueuedEvents);
      });
    if (cancelled) {  // nothing reaches the receiver after the final "invalid"
      Forget(event);
      return;
    }
    queuedBytes += event.bytes;
    events.push_back(std::move(event));
    changed.notify_all();
  }

  // For the reader: delivers the event on this thread when the connection's queue is idle (saving
  // a hand-over per message), otherwise queues it. Either way events stay one at a time, in order.
  void DeliverOrPost(Event event) {
    std::unique_lock guard(lock);
    if (!events.empty() || delivering || suspendCount > 0 || cancelled) {
      guard.unlock();
      PostEvent(std::move(event), true);
      return;
    }
    Deliver(guard, event);
  }

  // Runs one event with the lock released; `delivering` keeps every other event out meanwhile.
  void Deliver(std::unique_lock<std::mutex>& guard, Event& event) {
    xpc_handler_t handler = eventHandler;
    delivering = true;
    deliveringThread = std::this_thread::get_id();
    guard.unlock();
    if (event.action) event.action();
    if (event.message && handler) handler(event.message);
    guard.lock();
    Forget(event);
    delivering = false;
    changed.notify_all();
  }

  void EventLoop() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] {
        return !delivering && ((!events.empty() && (suspendCount == 0 || cancelled)) || (finished && events.empty()));
      });
      if (events.empty()) break;
      Event event = std::move(events.front());
      events.pop_front();
      queuedBytes -= event.bytes;
      Deliver(guard, event);
    }
    guard.unlock();
    xpc_release(object);  // the connection's own reference: it will deliver nothing more
  }

  // With the lock held: a peer whose reading has ended (or that was cancelled) is done once its
  // receiver can send it nothing more that it would still take, and everything is written.
  bool DoneWriting() const {
    if (finished || role != Role::Peer || !outgoing.empty() || writing) return false;
    return cancelled || (readEnded && events.empty() && !delivering);
  }

  void WriterLoop() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return finished || (!outgoing.empty() && !writing) || DoneWriting(); });
      if (finished) break;
      if (DoneWriting()) {
        // The peer has had what it was owed: the connection closes, which it sees as the end.
        finished = true;
        std::shared_ptr<Session> ended = std::move(session);
        guard.unlock();
        if (ended) shutdown(ended->fd, SHUT_RDWR);
        guard.lock();
        changed.notify_all();
        break;
      }
      OutgoingItem item = std::move(outgoing.front());
      outgoing.pop_front();
      outgoingBytes -= item.frame.Length();
      writing = true;
      guard.unlock();
      Write(item);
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
    {
      std::lock_guard guard(lock);
      MarkSent(item, current->number);
    }
    if (item.frame.Send(current->fd, false) != LXpcOutgoingFrame::Result::Done)
      shutdown(current->fd, SHUT_RDWR);  // the reader ends the session
  }

  // With the lock held: a request's reply now belongs to the session it is written on.
  void MarkSent(const OutgoingItem& item, uint64_t sessionNumber) {
    if (!item.requestId) return;
    auto pending = replies.find(item.requestId);
    if (pending != replies.end() && pending->second.sentInSession == 0) pending->second.sentInSession = sessionNumber;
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
    if (!StartSession(fd)) return nullptr;
    std::lock_guard guard(lock);
    return session;
  }

  void ReaderLoop(std::shared_ptr<Session> current) {
    // A service's peers take the memory of their messages from the service's budget; one that
    // is closed to make room stops reading.
    std::optional<LXpcMessageBudget::Reader> budget;
    int fd = current->fd;
    if (role == Role::Peer) budget.emplace(LXpcMessageBudget::Service(), [fd] { shutdown(fd, SHUT_RD); });
    LXpcFrameReader reader(fd, budget ? &*budget : nullptr, &messageClock);
    xpc_object_t ending = role == Role::Client ? XPC_ERROR_CONNECTION_INTERRUPTED : XPC_ERROR_CONNECTION_INVALID;
    for (;;) {
      WaitForRoom();
      LXpcFrameHeader header;
      std::shared_ptr<const uint8_t[]> body;
      std::vector<int> fds;
      std::string error;
      LXpcFrameReader::Result result = reader.Next(header, body, fds, error);
      if (result == LXpcFrameReader::Result::End) break;
      xpc_object_t message = nullptr;
      size_t bytes = 0;
      if (result == LXpcFrameReader::Result::Frame) {
        bytes = budget ? budget->Complete() : header.bodyLength;
        size_t inFiles = 0;
        message = LXpcDecodeDictionary(body, header.bodyLength, fds.data(), fds.size(), error, &inFiles);
        if (message && budget) LXpcMessageBudget::Service().AddWaiting(inFiles);
        if (message) bytes += inFiles;
      }
      if (!message) {
        if (budget) LXpcMessageBudget::Service().ReleaseWaiting(bytes);
        ending = XPC_ERROR_CONNECTION_INVALID;
        break;
      }
      Dispatch(header, {message, nullptr, bytes}, current);
    }
    messageClock = 0;
    EndSession(current, ending);
  }

  void Dispatch(const LXpcFrameHeader& header, Event event, const std::shared_ptr<Session>& current) {
    xpc_object_t message = event.message;
    switch (header.kind) {
      case kLXpcFrameMessage:
      case kLXpcFrameRequest:
        if (!AttachConnection(message)) {
          Forget(event);
          return;
        }
        if (header.kind == kLXpcFrameRequest) message->requestId = header.id;
        DeliverOrPost(std::move(event));
        return;
      case kLXpcFrameReply:
        event.message = nullptr;  // the reply handler owns it from here
        Forget(event);
        DeliverReply(header.id, message, current->number);
        return;
      case kLXpcFrameGoodbye:
        Forget(event);
        PostEvent({XPC_ERROR_TERMINATION_IMMINENT, nullptr, 0}, false);
        return;
    }
  }

  // Makes the connection the message's remote connection; false once the connection is
  // cancelled, when its object may be gone.
  bool AttachConnection(xpc_object_t message) {
    std::lock_guard guard(lock);
    if (cancelled) return false;
    message->remoteConnection = xpc_retain(object);
    return true;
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
    if (!AttachConnection(reply)) {
      xpc_release(reply);
      return;
    }
    RunReplyHandler(std::move(pending), reply);
  }

  static std::function<void()> ReplyAction(xpc_handler_t handler, xpc_object_t reply) {
    return [handler = std::move(handler), reply] {
      handler(reply);
      xpc_release(reply);
    };
  }

  // Replies without a queue of their own run on the connection's queue.
  void RunReplyHandler(PendingReply pending, xpc_object_t reply) {
    if (pending.queue)
      pending.queue->PostTask(ReplyAction(std::move(pending.handler), reply));
    else
      DeliverOrPost({nullptr, ReplyAction(std::move(pending.handler), reply), 0});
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
    for (auto& [id, pending] : failed) RunReplyHandler(std::move(pending), error);
  }

  void EndSession(const std::shared_ptr<Session>& ended, xpc_object_t error) {
    std::map<uint64_t, PendingReply> failed;
    bool peer = role == Role::Peer;
    {
      std::lock_guard guard(lock);
      if (session != ended || cancelled) return;  // cancelled, or already replaced
      // A peer's writing side stays: the receiver still answers the requests that came before the
      // end (a peer may close only its own writing side) until it cancels the connection.
      if (peer)
        readEnded = stopReading = true;
      else
        session.reset();
      for (auto it = replies.begin(); it != replies.end();) {
        if (it->second.sentInSession == ended->number) {
          failed.insert(replies.extract(it++));
        } else {
          ++it;
        }
      }
      // Queued together with the end of the session, in order with what came before it.
      for (auto it = failed.begin(); it != failed.end();) {
        if (it->second.queue) {
          ++it;
          continue;
        }
        events.push_back({nullptr, ReplyAction(std::move(it->second.handler), error), 0});
        it = failed.erase(it);
      }
      events.push_back({error, nullptr, 0});
      changed.notify_all();
    }
    if (!peer) shutdown(ended->fd, SHUT_RDWR);
    FailReplies(failed, error);  // those with a queue of their own
  }

  // The socket file goes before the instance lock, so that a new instance's socket is never removed.
  // A socket the service manager made stays: it listens on for the next start.
  void CloseListener() {
    close(listenFd);
    if (!socketActivated) unlink(LXpcServiceSocketPath(serviceName.c_str()).c_str());
    close(instanceLockFd);
  }

  void AcceptLoop() {
    auto self = shared_from_this();
    constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        bool stopped;
        {
          std::lock_guard guard(lock);
          stopped = cancelled;
        }
        if (!stopped) {
          // Out of descriptors or memory: the peers the service has are served meanwhile, and the
          // next try comes once one of its connections has closed, or after a pause that doubles
          // up to a second.
          WaitForDescriptor(pause);
          pause = std::min(pause * 2, kLongestPause);
          continue;
        }
        CloseListener();
        std::lock_guard guard(lock);
        accepting = false;
        changed.notify_all();
        return;
      }
      pause = kFirstPause;
      uid_t uid;
      pid_t pid;
      // Only processes of this user may connect, and no more of them than the service can hold.
      if (!LXpcPeerCredentials(fd, uid, pid) || uid != getuid() || !RoomForPeer(pid, mostPeers)) {
        close(fd);
        continue;
      }
      // The creation reference is the handler call's: the peer may be gone before it runs.
      xpc_connection_t peer = LXpcConnectionCreateFromSocket(fd, pid);
      if (!peer) continue;  // refused for want of threads: the socket is closed
      listenerQueue->PostTask([self, peer] {
        xpc_handler_t handler;
        {
          std::lock_guard guard(self->lock);
          if (!self->cancelled) handler = self->eventHandler;
        }
        if (handler)
          handler(peer);
        else
          xpc_connection_cancel(peer);  // nobody takes it: it is closed rather than left open
        xpc_release(peer);
      });
    }
  }

  std::mutex lock;
  std::condition_variable changed;
  xpc_handler_t eventHandler;
  int suspendCount = 1;
  bool cancelled = false;
  bool finished = false;  // nothing more is written: cancelled (and, for a peer, done writing)
  bool closing = false;   // the goodbye is queued: nothing after it is sent
  bool readEnded = false;  // a peer's reading side has ended
  std::atomic<bool> stopReading{false};
  std::atomic<int64_t> messageClock{0};  // when the frame being read began to arrive, 0 between frames
  std::chrono::steady_clock::time_point lingerUntil{};  // a cancelled peer's last moment to write
  bool accepting = false;
  bool writing = false;
  bool delivering = false;
  std::thread::id deliveringThread;
  std::deque<Event> events;
  size_t queuedBytes = 0;
  std::deque<OutgoingItem> outgoing;
  size_t outgoingBytes = 0;  // of the frames in outgoing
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
  std::string error;
  if (item.frame.Make(message, kind, id, error)) return true;
  std::fprintf(stderr, "message not sent: %s\n", error.c_str());
  return false;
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

void SayGoodbyeToPeers() { LXpcFinishPeers(std::chrono::milliseconds(200)); }

std::vector<std::shared_ptr<LXpcConnectionState>> LivePeers() {
  std::vector<std::shared_ptr<LXpcConnectionState>> live;
  std::lock_guard guard(PeersLock());
  for (auto& peer : Peers())
    if (auto state = peer.lock()) live.push_back(state);
  return live;
}

// One thread of a service process looks at the deadlines of its peers once a second while it has
// any (LXpcConnectionState::CheckDeadlines), and sleeps while it has none.
std::condition_variable& PeersAdded() {
  static auto* added = new std::condition_variable;
  return *added;
}

void WatchPeers() {
  for (;;) {
    {
      std::unique_lock guard(PeersLock());
      PeersAdded().wait(guard, [] { return !Peers().empty(); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto now = std::chrono::steady_clock::now();
    for (auto& state : LivePeers()) state->CheckDeadlines(now);
    std::lock_guard guard(PeersLock());
    std::erase_if(Peers(), [](const std::weak_ptr<LXpcConnectionState>& peer) { return peer.expired(); });
  }
}

size_t MostPeers() {
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return kMaxPeers;
  return std::clamp<size_t>(descriptors.rlim_cur / 4, 1, kMaxPeers);
}

bool RoomForPeer(pid_t pid, size_t most) {
  size_t all = 0, fromProcess = 0;
  for (auto& state : LivePeers()) {
    ++all;
    fromProcess += state->peerPid == pid;
  }
  return all < most && fromProcess < kMaxPeersPerProcess;
}

}  // namespace

void LXpcFinishPeers(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<std::shared_ptr<LXpcConnectionState>> live = LivePeers();
  for (auto& state : live) state->QueueGoodbye();
  for (auto& state : live) state->WaitWritten(deadline);
}

xpc_connection_t LXpcConnectionCreateFromSocket(int fd, pid_t peerPid) {
  xpc_connection_t connection = LXpcConnectionState::Create(LXpcConnectionState::Role::Peer, "");
  if (!connection) {
    close(fd);
    return nullptr;
  }
  LXpcConnectionState* state = StateOf(connection);
  state->peerPid = peerPid;
  if (!state->StartSession(fd)) {
    xpc_connection_cancel(connection);
    xpc_release(connection);
    return nullptr;
  }
  static std::once_flag watching;
  std::call_once(watching, [] {
    try {
      std::thread(WatchPeers).detach();
    } catch (const std::system_error&) {
      // Out of threads: the peers go unwatched (their deadlines are not kept) rather than refused.
    }
  });
  {
    std::lock_guard guard(PeersLock());
    auto& peers = Peers();
    std::erase_if(peers, [](const std::weak_ptr<LXpcConnectionState>& peer) { return peer.expired(); });
    peers.push_back(connection->connection);
  }
  PeersAdded().notify_all();
  return connection;
}

void LXpcConnectionSayGoodbye(xpc_connection_t connection) {
  if (connection && connection->type == XPC_TYPE_CONNECTION) connection->connection->QueueGoodbye();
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
  int instanceLock = -1;
  bool activated = false;
  int listenFd = LXpcListenAsService(name, &instanceLock, &activated);
  if (listenFd < 0) return nullptr;
  xpc_connection_t listener = LXpcConnectionState::Create(LXpcConnectionState::Role::Listener, name);
  LXpcConnectionState* state = StateOf(listener);
  state->listenFd = listenFd;
  state->socketActivated = activated;
  state->instanceLockFd = instanceLock;
  state->listenerQueue = targetQueue ? targetQueue : &LMainQueue::Main();
  state->mostPeers = MostPeers();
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
    if (errno == EADDRINUSE) std::exit(0);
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
