/*
 * These tests run a server and a client in one process and check messages, replies, errors and
 * connection records between them. Each test gets its own XDG_RUNTIME_DIR folder, and
 * XPCTestReceiver records what each side's receiver is told. WaitFor runs the main queue until the
 * awaited event appears, so the calls below depend on that loop to make progress. Beyond message
 * exchange, the tests cover the server's connection list (lstConnections), its client pid check
 * and what destroying the server does to open connections.
 */
#include "xpc/LXPCServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/xpc/xpc.h"
#include "tests/xpc/XPCTestReceiver.h"
#include "xpc/LXPCClient.h"

namespace {

using namespace std::chrono_literals;

// Both sides declare this table, and the empty-named entry ends it. Its order, TEXT then NUMBER
// then ASK, is the delivery order the array test checks.
const LXPCDictionaryKey kKeys[] = {{"TEXT", LXPCDataTypeString},
                                   {"NUMBER", LXPCDataTypeInt64},
                                   {"ASK", LXPCDataTypeBool},
                                   {"", LXPCDataTypeNone}};

// Uses the CreateXPCData overload that takes the name and type directly, with no key record.
void Add(LList<LXPCDataListable>& values, const char* name, LXPCDataType type, long value) {
  values.AddBottom(CreateXPCData(name, type, value));
}

// Counts the connection records the server currently holds, one per accepted client connection.
size_t CountRecords(LXPCBase& base) {
  size_t count = 0;
  for (auto it = base.lstConnections.Begin(); it; ++it) ++count;
  return count;
}

// Every test gets a private service folder.
class LXPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and the test name, so parallel runs and separate
    // tests never share a service folder.
    folder = std::filesystem::temp_directory_path() / ("vh-xpc-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    // Runs queued main-queue work until none is left, so nothing still pending touches the folder
    // after it is removed.
    while (LMainQueue::Main().RunOnce(0)) {
    }
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
};

TEST_F(LXPCServerTest, AClientAndAServerExchangeMessagesRepliesAndErrors) {
  XPCTestReceiver serverEvents, clientEvents;
  LXPCMachServer server(&serverEvents);
  server.bCheckClientPid = false;  // this process's identifier may be above 99999
  server.AddKeys(kKeys, true);
  server.AddKeys(kKeys, false);
  // The handler replies only when the message carries ASK, and it replies from inside the receive
  // callback with that message's id.
  serverEvents.onMessage = [&](long connection, long message, const LList<LXPCDataListable>& values) {
    for (auto it = values.Begin(); it; ++it)
      if (std::strcmp(it->szName, "ASK") == 0) {
        LList<LXPCDataListable> answer;
        Add(answer, "NUMBER", LXPCDataTypeInt64, 42);
        server.SendReply(connection, message, answer);
      }
  };
  // Listening also sets the global pServer to this server, as the next line checks.
  ASSERT_TRUE(server.Listen("vhtest.inproc"));
  EXPECT_EQ(pServer, &server);

  LXPCClient client(&clientEvents);
  client.AddKeys(kKeys, true);
  client.AddKeys(kKeys, false);
  ASSERT_TRUE(client.Connect("vhtest.inproc", 0, true));
  EXPECT_FALSE(client.Connect("VHTEST.INPROC", 0, true));  // the same name in another letter case
  ASSERT_TRUE(client.Connect("vhtest.inproc", 1, true));   // another instance

  LList<LXPCDataListable> hello;
  Add(hello, "TEXT", LXPCDataTypeString, reinterpret_cast<long>("hello"));
  // UNKNOWN is not a declared key, so the server receives only TEXT, and the values size is 1.
  Add(hello, "UNKNOWN", LXPCDataTypeBool, 1);
  client.SendMessage("vhtest.inproc", 0, hello, false);
  ReceivedEvent received = serverEvents.WaitFor("message");
  ASSERT_EQ(received.kind, "message");
  EXPECT_EQ(received.texts, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(received.values.size(), 1u);
  EXPECT_EQ(clientEvents.WaitFor("sent").kind, "sent");

  // Only undeclared keys: nothing is delivered.
  LList<LXPCDataListable> undeclared;
  Add(undeclared, "UNKNOWN", LXPCDataTypeBool, 1);
  client.SendMessage("vhtest.inproc", 0, undeclared, false);

  // The array form of SendMessage is used here: one LXPCData built in place, a count of 1, and a
  // reply wanted.
  const LXPCData ask[] = {[] {
    LXPCData data;
    data.SetName("ASK");
    data.eType = LXPCDataTypeBool;
    data.nValue = 1;
    return data;
  }()};
  client.SendMessage("vhtest.inproc", 0, ask, 1, true);
  ReceivedEvent reply = clientEvents.WaitFor("reply");
  ASSERT_EQ(reply.kind, "reply");
  ASSERT_EQ(reply.values.size(), 1u);
  EXPECT_EQ(reply.values[0].nValue, 42);
  // Both the hello message and the ASK message were counted, but the undeclared-only one was not.
  EXPECT_EQ(serverEvents.Count("message"), 2u);  // the undeclared-only message never arrived
  client.SendMessage("vhtest.inproc", 1, hello, false);  // connections are made on the first send
  // A skip of 2 waits for the third message, the one sent on instance 1.
  EXPECT_EQ(serverEvents.WaitFor("message", 2).kind, "message");

  // A client going away gives the server "invalid" for exactly that connection.
  EXPECT_EQ(CountRecords(server), 2u);
  long first = received.connection;
  client.Disconnect("vhtest.inproc", 0);
  ReceivedEvent error = serverEvents.WaitFor("error");
  EXPECT_EQ(error.error, LXPCErrorTypeInvalid);
  EXPECT_EQ(error.connection, first);
  // Only the server's own Disconnect drops the record; the "invalid" error alone left it in place.
  server.Disconnect(first);
  server.Disconnect(12345);  // unknown: nothing happens
  EXPECT_EQ(CountRecords(server), 1u);
}

// With bDeliverAsArray set, the server's receiver gets the array overload of EvMessageReceived
// instead of the list one.
TEST_F(LXPCServerTest, ArrayDeliveryKeepsTableOrderAndADisconnectedPeerIsSilent) {
  XPCTestReceiver serverEvents, clientEvents;
  serverEvents.bDeliverAsArray = true;
  LXPCMachServer server(&serverEvents);
  server.bCheckClientPid = false;
  server.AddKeys(kKeys, true);
  ASSERT_TRUE(server.Listen("vhtest.array"));
  LXPCClient client(&clientEvents);
  client.AddKeys(kKeys, false);
  ASSERT_TRUE(client.Connect("vhtest.array", 0, true));
  LList<LXPCDataListable> values;
  Add(values, "NUMBER", LXPCDataTypeInt64, 7);
  Add(values, "TEXT", LXPCDataTypeString, reinterpret_cast<long>("t"));
  client.SendMessage("vhtest.array", 0, values, false);
  ReceivedEvent array = serverEvents.WaitFor("array");
  ASSERT_EQ(array.values.size(), 2u);
  EXPECT_STREQ(array.values[0].szName, "TEXT");  // table order, not sending order
  EXPECT_STREQ(array.values[1].szName, "NUMBER");

  size_t serverEventsBefore = serverEvents.Count("error") + serverEvents.Count("array");
  // Disconnecting from the server side removes the record at once, and the client sees its service
  // end as "interrupted".
  server.Disconnect(array.connection);
  EXPECT_EQ(CountRecords(server), 0u);
  EXPECT_EQ(clientEvents.WaitFor("error").error, LXPCErrorTypeInterrupted);  // its service end went away
  std::this_thread::sleep_for(100ms);
  // Silent: the ended connection's own end (its "invalid") never reaches the server's receiver.
  EXPECT_EQ(serverEvents.Count("error") + serverEvents.Count("array"), serverEventsBefore);
  client.SendMessage("vhtest.array", 0, values, false);  // reconnects: a new connection
  // A skip of 1 waits for the second array, which arrived on the new connection.
  ReceivedEvent again = serverEvents.WaitFor("array", 1);
  EXPECT_EQ(again.kind, "array");
  EXPECT_EQ(CountRecords(server), 1u);
}

// Connections are built straight from a socket pair with a chosen peer pid and handed to
// NewConnectionHandler, so no real client is needed.
TEST_F(LXPCServerTest, ThePidCheckAdmitsOnly1To99999) {
  XPCTestReceiver events;
  LXPCMachServer server(&events);
  EXPECT_TRUE(server.bCheckClientPid);
  struct Case {
    pid_t pid;
    bool admitted;
  };
  // The edge values 0, 1, 99999 and 100000 each sit on one side of the admitted range.
  const Case cases[] = {{0, false}, {1, true}, {99999, true}, {100000, false}};
  size_t expectedRecords = 0, expectedRefusals = 0;
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    xpc_connection_t connection = LXpcConnectionCreateFromSocket(ends[0], c.pid);
    server.NewConnectionHandler(reinterpret_cast<long>(connection));
    c.admitted ? ++expectedRecords : ++expectedRefusals;
    EXPECT_EQ(CountRecords(server), expectedRecords) << "pid " << c.pid;
    EXPECT_EQ(events.Count("refused"), expectedRefusals) << "pid " << c.pid;
    // Only refused connections are cancelled here; admitted ones stay with the server's records.
    if (!c.admitted) xpc_connection_cancel(connection);
    xpc_release(connection);
    close(ends[1]);
  }
  // A zero handle adds no record and reports no refusal.
  server.NewConnectionHandler(0);  // ignored
  EXPECT_EQ(CountRecords(server), expectedRecords);
}

// The server lives in an inner scope, so its destructor runs while the client still holds a
// connection to it.
TEST_F(LXPCServerTest, DestroyingTheServerEndsItsConnectionsSuspendedOrNot) {
  XPCTestReceiver clientEvents, serverEvents;
  LXPCClient client(&clientEvents);
  client.AddKeys(kKeys, false);
  {
    LXPCMachServer server(&serverEvents);
    server.bCheckClientPid = false;
    server.AddKeys(kKeys, true);
    ASSERT_TRUE(server.Listen("vhtest.destroy"));
    ASSERT_TRUE(client.Connect("vhtest.destroy", 0, true));
    LList<LXPCDataListable> values;
    Add(values, "NUMBER", LXPCDataTypeInt64, 1);
    client.SendMessage("vhtest.destroy", 0, values, false);
    ASSERT_EQ(serverEvents.WaitFor("message").kind, "message");
    // Suspending the only record holds further incoming messages back without ending the
    // connection.
    server.lstConnections.head->Suspend();
    client.SendMessage("vhtest.destroy", 0, values, false);  // held while suspended
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(serverEvents.Count("message"), 1u);
    // Destroying the server resumes, cancels and releases the record; its receiver hears no more.
    EXPECT_EQ(clientEvents.Count("error"), 0u);
  }
  // Once the server is destroyed, pServer no longer points at it.
  EXPECT_EQ(pServer, nullptr);
  EXPECT_EQ(clientEvents.WaitFor("error").error, LXPCErrorTypeInterrupted) << "the client saw its service end";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(serverEvents.Count("message"), 1u) << "the held message was not delivered to a server that is gone";
  EXPECT_EQ(serverEvents.Count("error"), 0u);
  XPCTestReceiver again;
  LXPCMachServer next(&again);
  // A new server can listen on the same name, so the destroyed one gave that name up.
  EXPECT_TRUE(next.Listen("vhtest.destroy"));  // the name was given up
}

}  // namespace
