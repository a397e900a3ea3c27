/*
 * Tests connections built over a connected Unix socket pair, either two library connections
 * (`Pair`) or one library connection fed raw bytes by the test (`RawPeer`). `EventLog` collects
 * what each handler sees so the tests can wait for and compare events. The tests cover message
 * order with barriers and replies, holding events while suspended, cancellation, frames that end
 * only their own connection, a peer that closes its writing side, one-at-a-time events per
 * connection, descriptor passing, and the checks on service socket paths. Connections take an
 * event handler and are resumed before events flow; handlers that capture locals are swapped out
 * before those locals go.
 */
#include "platform/xpc/LXpcConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/LXpcService.h"
#include "platform/xpc/LXpcWire.h"

namespace {

using namespace std::chrono_literals;

// Records what a connection's handler receives: the "text" of dictionaries, or the error kind.
class EventLog {
 public:
  // The returned handler captures `this`, so the log must outlive every connection using it. Each
  // event appends exactly one entry, and waiters are notified while the lock is held.
  xpc_handler_t Handler() {
    return [this](xpc_object_t event) {
      std::lock_guard guard(lock);
      if (xpc_get_type(event) == XPC_TYPE_ERROR)
        entries.push_back("error " + std::to_string(event->integer));
      else if (const char* text = xpc_dictionary_get_string(event, "text"))
        entries.push_back(text);
      else
        entries.push_back("?");
      changed.notify_all();
    };
  }
  // Returns false if fewer than `count` entries exist when `limit` runs out. The predicate form
  // rechecks the size after spurious wakeups. For example, `WaitFor(2)` with one entry blocks
  // until a second arrives or 5 s pass.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return entries.size() >= count; });
  }
  // Returns a copy taken under the lock, so callers can inspect it while handlers keep appending.
  std::vector<std::string> Entries() {
    std::lock_guard guard(lock);
    return entries;
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> entries;
};

// The caller owns the returned dictionary and must release it.
xpc_object_t TextMessage(const char* text) {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_string(message, "text", text);
  return message;
}

// Drops this function's own reference once the message has been handed to the connection.
void Send(xpc_connection_t connection, const char* text) {
  xpc_object_t message = TextMessage(text);
  xpc_connection_send_message(connection, message);
  xpc_release(message);
}

// The encoder appends the body after the reserved header bytes, and the header is then written in
// front with the body's length. Any descriptors collected in `fds` are not sent. `EXPECT_TRUE` is
// used because gtest's `ASSERT_*` cannot appear in a function that returns a value.
std::vector<uint8_t> Frame(xpc_object_t message, uint16_t kind = kLXpcFrameMessage) {
  std::vector<uint8_t> frame(kLXpcHeaderSize);
  std::vector<int> fds;
  std::string error;
  EXPECT_TRUE(LXpcEncodeDictionary(message, frame, fds, error));
  LXpcFrameHeader header;
  header.kind = kind;
  header.bodyLength = uint32_t(frame.size() - kLXpcHeaderSize);
  LXpcWriteHeader(header, frame.data());
  return frame;
}

// The server end is given pid 4242, which the first test reads back through
// `xpc_connection_get_pid`; the client end is given 0.
struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server = LXpcConnectionCreateFromSocket(ends[0], 4242);
    client = LXpcConnectionCreateFromSocket(ends[1], 0);
  }
  ~Pair() {
    // The handlers may use the test's locals, which go before the pair does.
    xpc_connection_set_event_handler(server, [](xpc_object_t) {});
    xpc_connection_set_event_handler(client, [](xpc_object_t) {});
    // Both ends are cancelled before their last references are released.
    xpc_connection_cancel(server);
    xpc_connection_cancel(client);
    xpc_release(server);
    xpc_release(client);
  }
  xpc_connection_t server;
  xpc_connection_t client;
};

TEST(LXpcConnection, MessagesRepliesAndBarriersArriveInOrder) {
  Pair pair;
  EventLog serverLog;
  xpc_handler_t record = serverLog.Handler();
  xpc_connection_set_event_handler(pair.server, [&, record](xpc_object_t event) {
    record(event);  // before the reply, so that the log is complete when the reply arrives
    // A reply object is only made for messages sent expecting one, so only "three" is answered
    // here.
    if (xpc_object_t reply = xpc_dictionary_create_reply(event)) {
      xpc_dictionary_set_string(reply, "text", (std::string("re: ") + xpc_dictionary_get_string(event, "text")).c_str());
      xpc_connection_send_message(xpc_dictionary_get_remote_connection(event), reply);
      xpc_release(reply);
    }
  });
  xpc_connection_resume(pair.server);
  xpc_connection_set_event_handler(pair.client, [](xpc_object_t) {});
  xpc_connection_resume(pair.client);
  // The pid is the one passed to `LXpcConnectionCreateFromSocket`, not one taken from the socket.
  EXPECT_EQ(xpc_connection_get_pid(pair.server), 4242);

  std::atomic<bool> barrierRan{false};
  Send(pair.client, "one");
  Send(pair.client, "two");
  // The barrier is queued between "two" and "three". Because the reply to "three" is awaited, the
  // barrier must already have run by then.
  xpc_connection_send_barrier(pair.client, [&] { barrierRan = true; });
  EventLog replies;
  xpc_object_t question = TextMessage("three");
  // The null queue argument is passed as is; the reply reaches `replies` through its handler.
  xpc_connection_send_message_with_reply(pair.client, question, nullptr, replies.Handler());
  xpc_release(question);
  ASSERT_TRUE(replies.WaitFor(1));
  EXPECT_EQ(replies.Entries()[0], "re: three");
  EXPECT_TRUE(barrierRan);
  EXPECT_EQ(serverLog.Entries(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LXpcConnection, SuspendedConnectionsHoldTheirEventsUntilResumed) {
  Pair pair;
  EventLog log;
  xpc_connection_set_event_handler(pair.server, log.Handler());
  Send(pair.client, "early");  // the server connection has not been resumed yet
  xpc_connection_resume(pair.client);
  // The pause gives a delivery time to happen, so an empty log shows the suspended server held
  // "early" back.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Entries().empty());
  xpc_connection_resume(pair.server);
  ASSERT_TRUE(log.WaitFor(1));
  // Suspended after the first event, so "while suspended" must stay queued until the second
  // resume.
  xpc_connection_suspend(pair.server);
  Send(pair.client, "while suspended");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Entries().size(), 1u);
  xpc_connection_resume(pair.server);
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Entries()[1], "while suspended");
}

TEST(LXpcConnection, CancelEndsBothSidesWithInvalidAndFailsPendingReplies) {
  Pair pair;
  EventLog serverLog, clientLog, replies;
  xpc_connection_set_event_handler(pair.server, serverLog.Handler());  // never replies
  xpc_connection_set_event_handler(pair.client, clientLog.Handler());
  xpc_connection_resume(pair.server);
  xpc_connection_resume(pair.client);
  xpc_object_t question = TextMessage("unanswered");
  xpc_connection_send_message_with_reply(pair.client, question, nullptr, replies.Handler());
  xpc_release(question);
  ASSERT_TRUE(serverLog.WaitFor(1));
  // Only the client is cancelled; the server learns of it as a lost peer.
  xpc_connection_cancel(pair.client);
  ASSERT_TRUE(replies.WaitFor(1));
  EXPECT_EQ(replies.Entries()[0], "error 1");
  ASSERT_TRUE(clientLog.WaitFor(1));
  EXPECT_EQ(clientLog.Entries().back(), "error 1");
  ASSERT_TRUE(serverLog.WaitFor(2));  // the peer went away
  EXPECT_EQ(serverLog.Entries().back(), "error 1");
  Send(pair.client, "after cancel");  // dropped without harm
  std::this_thread::sleep_for(20ms);
  // The client still has only its cancellation error; the dropped send produced no event.
  EXPECT_EQ(clientLog.Entries().size(), 1u);
}

// A peer connection over a socket whose other end the test writes raw bytes into.
struct RawPeer {
  // The handler is set and the connection resumed here, so bytes the test writes are delivered at
  // once. A test may swap the handler afterwards.
  RawPeer() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    connection = LXpcConnectionCreateFromSocket(ends[0], 1);
    raw = ends[1];
    xpc_connection_set_event_handler(connection, log.Handler());
    xpc_connection_resume(connection);
  }
  ~RawPeer() {
    xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
    xpc_connection_cancel(connection);
    xpc_release(connection);
    close(raw);
  }
  // `ASSERT_EQ` is allowed here because the function returns void; a short write aborts only this
  // helper.
  void Write(const std::vector<uint8_t>& bytes) { ASSERT_EQ(write(raw, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  xpc_connection_t connection;
  int raw;
  EventLog log;
};

TEST(LXpcConnection, ABadFrameEndsOnlyTheConnectionThatSentIt) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  xpc_object_t message = TextMessage("fine");
  std::vector<uint8_t> good = Frame(message);
  xpc_release(message);
  // Each bad case is a copy of the good frame with one byte changed, except `garbage`, which is 40
  // bytes of 0xAB.
  std::vector<uint8_t> hugeLength = good, wrongDescriptors = good, garbage(40, 0xAB), badBody = good;
  hugeLength[19] = 0x20;         // 512 MiB declared
  wrongDescriptors[20] = 1;      // one descriptor announced, none sent
  badBody[kLXpcHeaderSize + 4] = 0xFF;  // key length beyond the frame
  const Case cases[] = {{"garbage", garbage},
                        {"frame over 256 MiB", hugeLength},
                        {"descriptor count that does not match", wrongDescriptors},
                        {"malformed dictionary", badBody}};
  // The bystander lives across every case and gets one good frame per case, which is why four
  // entries are awaited at the end.
  RawPeer bystander;
  for (const Case& c : cases) {
    RawPeer peer;
    peer.Write(good);
    peer.Write(c.bytes);
    // The result is not asserted; the comparison below reports a timeout along with the case.
    peer.log.WaitFor(2);
    EXPECT_EQ(peer.log.Entries(), (std::vector<std::string>{"fine", "error 1"})) << c.what;
    char byte;
    // `read` returns 0 at end of file or -1 on error. Either shows that the library closed its end
    // of the socket after the bad frame.
    EXPECT_LE(read(peer.raw, &byte, 1), 0) << c.what << ": the connection was not closed";
    bystander.Write(good);  // the others are still served
  }
  ASSERT_TRUE(bystander.log.WaitFor(4));
  EXPECT_EQ(bystander.log.Entries().back(), "fine");
}

TEST(LXpcConnection, ATruncatedFrameEndsTheConnectionWhenThePeerGoes) {
  RawPeer peer;
  xpc_object_t message = TextMessage("cut short");
  std::vector<uint8_t> frame = Frame(message);
  xpc_release(message);
  // Dropping the last three bytes leaves the body shorter than the header's length. The connection
  // then waits for more until `shutdown` sends end of file.
  frame.erase(frame.end() - 3, frame.end());
  peer.Write(frame);
  shutdown(peer.raw, SHUT_WR);
  ASSERT_TRUE(peer.log.WaitFor(1));
  EXPECT_EQ(peer.log.Entries(), (std::vector<std::string>{"error 1"}));
}

// A peer that closes its writing side after its last request still gets every answer sent to it,
// also those sent after the end of its requests was seen and after the receiver cancelled the
// connection; then the connection closes.
TEST(LXpcConnection, APeerThatClosesItsWritingSideGetsWhatItIsOwed) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  xpc_connection_t connection = LXpcConnectionCreateFromSocket(ends[0], 1);
  int raw = ends[1];
  std::atomic<int> errors{0};
  xpc_connection_set_event_handler(connection, [&](xpc_object_t event) {
    xpc_connection_t from = xpc_dictionary_get_remote_connection(event);
    if (xpc_get_type(event) == XPC_TYPE_ERROR) {
      // Cancelling inside the handler must still let the two answers queued earlier reach the
      // peer.
      if (errors++ == 0) xpc_connection_cancel(connection);  // as a service drops a connection whose peer went
      return;
    }
    for (const char* answer : {"first answer", "second answer"}) Send(from, answer);
  });
  // The question and the end of the requests are both read before the question is handled.
  xpc_object_t question = TextMessage("question");
  std::vector<uint8_t> frame = Frame(question);
  xpc_release(question);
  ASSERT_EQ(write(raw, frame.data(), frame.size()), ssize_t(frame.size()));
  shutdown(raw, SHUT_WR);
  // The pause lets the question and the end of file both be read before `resume` lets the handler
  // run.
  std::this_thread::sleep_for(100ms);
  xpc_connection_resume(connection);

  std::vector<uint8_t> received;
  uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(raw, buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  std::vector<std::string> texts;
  // Frames are parsed back to back. For example, a 30-byte body puts the next frame at
  // `kLXpcHeaderSize` + 30.
  for (size_t at = 0; at + kLXpcHeaderSize <= received.size();) {
    LXpcFrameHeader header;
    std::string error;
    ASSERT_TRUE(LXpcReadHeader(received.data() + at, header, error)) << error;
    // No descriptors are passed, since the answers carry none.
    xpc_object_t message = LXpcDecodeDictionary(received.data() + at + kLXpcHeaderSize, header.bodyLength, nullptr, 0, error);
    ASSERT_TRUE(message) << error;
    texts.push_back(xpc_dictionary_get_string(message, "text"));
    xpc_release(message);
    at += kLXpcHeaderSize + header.bodyLength;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first answer", "second answer"}));
  // The end of the peer's requests, then the cancellation's last event (which may come after the
  // peer has seen the end).
  for (int i = 0; i < 500 && errors < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(errors, 2);
  // Cancellation already happened in the handler; only the reference is dropped here.
  xpc_release(connection);
  close(raw);
}

// Events of one connection never overlap, while two connections are served at the same time.
TEST(LXpcConnection, EventsOfOneConnectionNeverOverlap) {
  constexpr int kMessages = 150;
  struct Watched {
    RawPeer peer;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> handled{0};
  } connections[2];
  std::atomic<int> concurrent{0}, maxConcurrent{0}, started{0};
  for (Watched& watched : connections) {
    xpc_connection_set_event_handler(watched.peer.connection, [&](xpc_object_t event) {
      if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return;
      // A nonzero value before the increment means another event of the same connection is still
      // inside the handler.
      if (watched.inside.fetch_add(1) != 0) ++watched.overlaps;
      if (watched.handled == 0) {  // each connection's first event waits for the other's to begin
        ++started;
        // Waits up to about 2 s for the other connection's first event. This makes the two
        // connections' handlers overlap, so `maxConcurrent` reaches 2.
        for (int i = 0; i < 2000 && started < 2; ++i) std::this_thread::sleep_for(1ms);
      }
      int now = ++concurrent;
      int seen = maxConcurrent;
      // A compare-and-swap loop raises `maxConcurrent` to `now` unless another thread has already
      // stored a value at least as large.
      while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(200us);
      --concurrent;
      watched.inside.fetch_sub(1);
      ++watched.handled;
    });
  }
  xpc_object_t message = TextMessage("burst");
  std::vector<uint8_t> frame = Frame(message);
  xpc_release(message);
  std::vector<std::thread> writers;
  for (Watched& watched : connections)
    writers.emplace_back([&] {
      for (int i = 0; i < kMessages; ++i) watched.peer.Write(frame);
    });
  for (auto& writer : writers) writer.join();
  for (Watched& watched : connections) {
    for (int i = 0; i < 500 && watched.handled < kMessages; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watched.handled, kMessages);
    EXPECT_EQ(watched.overlaps, 0);
  }
  EXPECT_EQ(maxConcurrent, 2);  // the two connections did run side by side
}

TEST(LXpcConnection, DescriptorsTravelBetweenProcessesSides) {
  Pair pair;
  EventLog log;
  std::atomic<int> received{-1};
  xpc_connection_set_event_handler(pair.server, [&](xpc_object_t event) {
    // `received` stays -1 until a dictionary arrives, and the poll below relies on that.
    if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) received = xpc_dictionary_dup_fd(event, "fd");
  });
  xpc_connection_resume(pair.server);
  xpc_connection_resume(pair.client);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_fd(message, "fd", ends[1]);
  xpc_connection_send_message(pair.client, message);
  xpc_release(message);
  // The sender's copy is closed after sending, and the receiver's duplicate must still work.
  close(ends[1]);
  for (int i = 0; i < 500 && received < 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(received.load(), 0);
  ASSERT_EQ(write(received, "z", 1), 1);
  close(received);
  char byte = 0;
  // The byte written through the received descriptor appears on the test's read end, which shows
  // it is the same pipe.
  ASSERT_EQ(read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
  close(ends[0]);
}

}  // namespace

namespace {

TEST(LXpcService, ServicesLiveInAPrivateFolderAndNamesAreChecked) {
  std::filesystem::path runtime = std::filesystem::temp_directory_path() / ("vh-folder-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  // Points `XDG_RUNTIME_DIR` at a per-process temporary folder, so the service folder is created
  // under it.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string path = LXpcServiceSocketPath("vh.test-name_1");
  EXPECT_EQ(path, (runtime / "videohelper" / "vh.test-name_1.sock").string());
  struct stat info;
  ASSERT_EQ(stat((runtime / "videohelper").c_str(), &info), 0);
  // Only the owner may read, write or enter the service folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Names that are empty, contain a slash, are "..", contain a space, use non-ASCII bytes or are
  // overly long all give an empty path.
  for (const char* bad : {"", "a/b", "..", "name with space", "\xC3\xA9", "x-123456789-123456789-123456789-123456789-123456789-123456789-1234"})
    EXPECT_EQ(LXpcServiceSocketPath(bad), "") << bad;
  // Connection creation refuses the same bad names and returns null.
  EXPECT_EQ(xpc_connection_create("a/b", nullptr), nullptr);

  // A folder others may read is not used.
  chmod((runtime / "videohelper").c_str(), 0755);
  EXPECT_EQ(LXpcServiceSocketPath("vh.test"), "");
  std::filesystem::remove_all(runtime);
}

}  // namespace
