// A client in this process and the echo service in its own, started on demand.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/xpc/XPCEchoKeys.h"
#include "tests/xpc/XPCTestReceiver.h"
#include "xpc/LXPCClient.h"

namespace {

constexpr const char* kService = "vhtest.echo";

// Same helper as in the other tests, with an optional size for data values.
void Add(LList<LXPCDataListable>& values, const char* name, LXPCDataType type, long value, unsigned long size = 0) {
  values.AddBottom(CreateXPCData(name, type, value, size));
}

// Searches the copied values of a recorded event and returns the first one with this name, or
// nullptr.
const LXPCData* Find(const ReceivedEvent& event, const char* name) {
  for (const LXPCData& value : event.values)
    if (std::strcmp(value.szName, name) == 0) return &value;
  return nullptr;
}

// The client lives in this process, while the echo service is started from
// VIDEOHELPER_SERVICE_PATH in a separate process.
class LXPCServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id only; TearDown removes it after each test.
    folder = std::filesystem::temp_directory_path() / ("vh-service-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("VIDEOHELPER_SERVICE_PATH", VH_TEST_SERVICE_DIR, 1);
    client.AddKeys(kEchoKeys, true);
    client.AddKeys(kEchoKeys, false);
  }
  void TearDown() override {
    // Kills each service process whose pid came back in a reply, so no service is left running
    // after the test.
    for (pid_t pid : launched) kill(pid, SIGKILL);
    std::filesystem::remove_all(folder);
  }

  // Sends a message that asks for the service's process id; returns the reply (waiting at most
  // milliseconds: a relaunch on a loaded machine starts a whole new process).
  ReceivedEvent Ask(unsigned long instance, size_t repliesBefore, int milliseconds = 10000) {
    LList<LXPCDataListable> values;
    // BOOL is enough to get an echo, and every echo also carries PID and INVALID_SEEN.
    Add(values, "BOOL", LXPCDataTypeBool, 1);
    client.SendMessage(kService, instance, values, true);
    // repliesBefore is the number of replies already recorded; it is passed as the skip, so an
    // older reply is never mistaken for this one.
    ReceivedEvent reply = events.WaitFor("reply", repliesBefore, milliseconds);
    if (const LXPCData* pid = Find(reply, "PID")) launched.push_back(pid_t(pid->nValue));
    return reply;
  }

  std::filesystem::path folder;
  XPCTestReceiver events;
  LXPCClient client{&events};
  std::vector<pid_t> launched;
};

// One message carries a value of each declared kind to a service that is not running yet; the
// first send has to launch it.
TEST_F(LXPCServiceProcess, EveryValueKindCrossesToAServiceStartedOnDemand) {
  ASSERT_TRUE(client.Connect(kService, 0, false));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The service reads from the descriptor it receives, so these 16 bytes come back as FD_CONTENT.
  ASSERT_EQ(write(ends[1], "through the pipe", 16), 16);
  const char bytes[] = {'\0', '\1', '\xFF'};
  const unsigned char uuid[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  LList<LXPCDataListable> values;
  Add(values, "BOOL", LXPCDataTypeBool, 1);
  Add(values, "INT64", LXPCDataTypeInt64, -7);
  Add(values, "UINT64", LXPCDataTypeUInt64, 123456);
  Add(values, "DOUBLE", LXPCDataTypeDouble, -3);
  Add(values, "DATE", LXPCDataTypeDate, 1700000000);
  Add(values, "DATA", LXPCDataTypeData, reinterpret_cast<long>(bytes), sizeof bytes);
  Add(values, "UUID", LXPCDataTypeUUID, reinterpret_cast<long>(uuid));
  Add(values, "STRING", LXPCDataTypeString, reinterpret_cast<long>("h\xC3\xA9llo"));
  Add(values, "FD", LXPCDataTypeFileDescriptor, ends[0]);
  client.SendMessage(kService, 0, values, true);
  ReceivedEvent reply = events.WaitFor("reply");
  ASSERT_EQ(reply.kind, "reply") << "no reply from the service";
  if (const LXPCData* pid = Find(reply, "PID")) launched.push_back(pid_t(pid->nValue));

  struct Expected {
    const char* name;
    long value;
  };
  // DOUBLE went out as -3 and comes back as -3, and the other numbers also survive both
  // conversions.
  for (Expected e : {Expected{"BOOL", 1}, {"INT64", -7}, {"UINT64", 123456}, {"DOUBLE", -3}, {"DATE", 1700000000}}) {
    const LXPCData* value = Find(reply, e.name);
    ASSERT_NE(value, nullptr) << e.name;
    EXPECT_EQ(value->nValue, e.value) << e.name;
  }
  // Data, UUID, string and what the service read from the descriptor, in table order.
  EXPECT_EQ(reply.texts, (std::vector<std::string>{std::string(bytes, 3), std::string(reinterpret_cast<const char*>(uuid), 16),
                                                   "h\xC3\xA9llo", "through the pipe"}));
  // This process keeps both of its own pipe ends and closes them here.
  close(ends[0]);
  close(ends[1]);
}

TEST_F(LXPCServiceProcess, AKilledServiceInterruptsItsClientsAndIsRelaunchedOnTheNextSend) {
  ASSERT_TRUE(client.Connect(kService, 0, false));
  ReceivedEvent first = Ask(0, 0);
  ASSERT_EQ(first.kind, "reply");
  pid_t firstPid = pid_t(Find(first, "PID")->nValue);
  ASSERT_EQ(kill(firstPid, SIGKILL), 0);
  ReceivedEvent error = events.WaitFor("error");
  EXPECT_EQ(error.error, LXPCErrorTypeInterrupted);
  // The error is reported on the same connection the client still holds for instance 0.
  EXPECT_EQ(error.connection, client.GetConnection(kService, 0));

  // A skip of 1 passes over the first reply. The longer wait allows for a whole new service
  // process to start.
  ReceivedEvent second = Ask(0, 1, 30000);
  ASSERT_EQ(second.kind, "reply") << "the service was not relaunched";
  EXPECT_NE(Find(second, "PID")->nValue, firstPid);
}

TEST_F(LXPCServiceProcess, AClientGoingAwayIsInvalidForThatConnectionOnly) {
  ASSERT_TRUE(client.Connect(kService, 0, false));
  ASSERT_TRUE(client.Connect(kService, 1, false));
  ASSERT_EQ(Ask(0, 0).kind, "reply");
  // Each instance has its own connection to the same service process.
  ASSERT_EQ(Ask(1, 1).kind, "reply");
  client.Disconnect(kService, 1);
  // The service learns it when its side of the connection ends: ask until it has (or 10 s passed).
  long seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each Ask adds one reply, so the skip count rises with every attempt. The loop stops once
  // INVALID_SEEN is nonzero or the deadline passes.
  for (size_t asked = 2; seen == 0 && std::chrono::steady_clock::now() < deadline; ++asked) {
    ReceivedEvent reply = Ask(0, asked);
    const LXPCData* value = Find(reply, "INVALID_SEEN");
    ASSERT_NE(value, nullptr);
    seen = value->nValue;
    if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(LXPCServiceProcess, AServiceThatEndsSaysSoFirst) {
  ASSERT_TRUE(client.Connect(kService, 0, false));
  ASSERT_EQ(Ask(0, 0).kind, "reply");
  LList<LXPCDataListable> exit;
  Add(exit, "EXIT", LXPCDataTypeBool, 1);
  client.SendMessage(kService, 0, exit, false);
  EXPECT_EQ(events.WaitFor("error").error, LXPCErrorTypeTerminationImminent);
  // On EXIT, "termination imminent" comes first and "interrupted" second, as the error skip of 1
  // shows.
  EXPECT_EQ(events.WaitFor("error", 1).error, LXPCErrorTypeInterrupted);
}

}  // namespace
