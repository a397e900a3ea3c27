#pragma once
// A receiver that records what the message layer delivers, for tests on both sides.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mainqueue/LMainQueue.h"
#include "xpc/LXPCBase.h"

struct ReceivedEvent {
  std::string kind;  // "message", "reply", "error", "sent", "refused"
  long connection = 0;
  long message = 0;
  int error = -1;
  std::vector<LXPCData> values;  // addresses valid only during the call
  std::vector<std::string> texts;  // data, UUID and string values copied, in value order
};

class XPCTestReceiver : public LXPCServerEventNotify {
 public:
  // Called during EvMessageReceived (on the connection's queue), e.g. to reply.
  std::function<void(long connection, long message, const LList<LXPCDataListable>& values)> onMessage;

  void EvConnectionError(long connection, LXPCErrorType error) override {
    ReceivedEvent event{"error", connection, 0, int(error), {}, {}};
    Record(std::move(event));
  }
  void EvMessageSent(long connection) override { Record({"sent", connection, 0, -1, {}, {}}); }
  void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) override {
    Record(FromList("message", connection, message, values));  // before any answer can arrive
    if (onMessage) onMessage(connection, message, values);
  }
  void EvReplyReceived(long connection, const LList<LXPCDataListable>& values) override {
    Record(FromList("reply", connection, 0, values));
  }
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override {
    ReceivedEvent event{"array", connection, message, -1, std::vector<LXPCData>(values, values + count), {}};
    Record(std::move(event));
  }
  void EvInvalidConnectionAttempt() override { Record({"refused", 0, 0, -1, {}, {}}); }

  // Runs the main queue (where replies and new connections arrive) until an event of `kind`
  // beyond the first `skip` of that kind has come; returns it, or an empty event on time-out.
  ReceivedEvent WaitFor(const std::string& kind, size_t skip = 0, int milliseconds = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(lock);
        size_t seen = 0;
        for (const ReceivedEvent& event : events)
          if (event.kind == kind && seen++ == skip) return event;
      }
      LMainQueue::Main().RunOnce(5);
    }
    return {};
  }
  size_t Count(const std::string& kind) {
    std::lock_guard guard(lock);
    size_t count = 0;
    for (const ReceivedEvent& event : events) count += event.kind == kind;
    return count;
  }

 private:
  static ReceivedEvent FromList(const char* kind, long connection, long message, const LList<LXPCDataListable>& values) {
    ReceivedEvent event{kind, connection, message, -1, {}, {}};
    for (auto it = values.Begin(); it; ++it) {
      event.values.push_back(*it);
      const char* bytes = reinterpret_cast<const char*>(it->nValue);
      if (it->eType == LXPCDataTypeData && bytes)
        event.texts.emplace_back(bytes, it->nSize);
      else if (it->eType == LXPCDataTypeString && bytes)
        event.texts.emplace_back(bytes);
      else if (it->eType == LXPCDataTypeUUID && bytes)
        event.texts.emplace_back(bytes, 16);
    }
    return event;
  }
  void Record(ReceivedEvent event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
  }

  std::mutex lock;
  std::vector<ReceivedEvent> events;
};
