// A service program for the tests, started on demand by its clients. It answers every message
// with the values it received, plus what it read from a received descriptor, its process id and
// how many connections it has seen end with "invalid". A message carrying EXIT ends it.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/xpc/XPCEchoKeys.h"
#include "xpc/LXPCServer.h"

namespace {

class EchoService : public LXPCServerEventNotify {
 public:
  void EvConnectionError(long connection, LXPCErrorType error) override {
    if (error == LXPCErrorTypeInvalid) ++invalidSeen;
    if (error != LXPCErrorTypeInterrupted) pServer->Disconnect(connection);
  }
  void EvMessageSent(long) override {}
  void EvReplyReceived(long, const LList<LXPCDataListable>&) override {}
  void EvInvalidConnectionAttempt() override {}

  void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) override {
    LList<LXPCDataListable> answer;
    char content[64];
    for (auto it = values.Begin(); it; ++it) {
      if (std::strcmp(it->szName, "EXIT") == 0) std::exit(0);
      auto* copy = new LXPCDataListable;
      static_cast<LXPCData&>(*copy) = *it;
      answer.AddBottom(copy);
      if (it->eType == LXPCDataTypeFileDescriptor && it->nValue >= 0) {
        ssize_t got = read(int(it->nValue), content, sizeof content);
        Add(answer, "FD_CONTENT", LXPCDataTypeData, reinterpret_cast<long>(content), got > 0 ? got : 0);
      }
    }
    Add(answer, "PID", LXPCDataTypeInt64, getpid());
    Add(answer, "INVALID_SEEN", LXPCDataTypeInt64, invalidSeen.load());
    // Answered with a reply, unless the client asks for a message of its own.
    bool asMessage = false;
    for (auto it = values.Begin(); it; ++it) asMessage |= std::strcmp(it->szName, "ANSWER_AS_MESSAGE") == 0;
    if (asMessage)
      pServer->SendMessage(connection, answer, false);
    else
      pServer->SendReply(connection, message, answer);
    for (auto it = values.Begin(); it; ++it)
      if (it->eType == LXPCDataTypeFileDescriptor && it->nValue >= 0) close(int(it->nValue));
  }

 private:
  static void Add(LList<LXPCDataListable>& list, const char* name, LXPCDataType type, long value, unsigned long size = 0) {
    list.AddBottom(CreateXPCData(name, type, value, size));
  }
  std::atomic<int> invalidSeen{0};  // counted on one connection's queue, read on another's
};

}  // namespace

int main() {
  // A test that dies leaves no service behind for long.
  std::thread([] {
    sleep(120);
    std::_Exit(0);
  }).detach();
  static EchoService service;
  static LXPCServer server(&service);
  server.AddKeys(kEchoKeys, true);
  server.AddKeys(kEchoKeys, false);
  server.Start();
}
