#pragma once
// The editor's side of the helper protocol: connect (starting the helper when nobody serves it),
// create an encoder, send frames, collect the configuration record and the packets, flush,
// destroy, and shut the helper down when this session started it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/LImageFormat.h"
#include "quicktime/LVideoEncoderOptions.h"
#include "settings/LVideoOutputSettings.h"
#include "xpc/LXPCClient.h"

class LEditorSession : public LXPCEventNotify {
 public:
  // Called on the connection's thread, in order: the configuration record, then each packet.
  std::function<void(const std::string& record)> onExtraData;
  std::function<void(const std::string& bytes, int64_t pts, int64_t dts, int32_t flags)> onPacket;

  LEditorSession();
  ~LEditorSession() override;

  // Each returns false with a one-line reason in error.
  bool Connect(std::string& error);
  // Sends the options that differ from their defaults; notes receives what the helper decided
  // that was not asked for, one line each.
  bool Create(int settingsType, const LVideoOutputSettings::tagCodecData& codecData, LVideoFormat& format,
              const LVideoEncoderOptions& options, std::string& notes, std::string& error);
  // Sends one frame; waits only when too many frames are unanswered (the helper takes them one at
  // a time, so this keeps both sides' memory bounded).
  bool SendFrame(const LImageFormat& format, const uint8_t* pixels, size_t size, int positionMs, bool forceKeyFrame,
                 std::string& error);
  bool Flush(std::string& error);
  bool Destroy(std::string& error);
  // Asks the helper to end when this session started it.
  void ShutdownIfLaunched();

  bool launchedHelper = false;

  void EvConnectionError(long connection, LXPCErrorType error) override;
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) override;
  void EvReplyReceived(long, const LList<LXPCDataListable>&) override {}

 private:
  struct Answer {
    std::string key;
    bool result = false;
    std::string text;  // the reason of a refusal (ERROR_REASON), or the notes of a creation (ENCODE_NOTES)
  };
  void Send(LList<LXPCDataListable>& values);
  // Waits for the answer with this key (answers of other requests are kept in order).
  bool WaitForAnswer(const char* key, int seconds, std::string& error, std::string* text = nullptr);
  // What to say of the first refused frame (under lock).
  std::string FrameRefusal() const;

  LXPCClient client;
  uint32_t encoderId = 0;
  LVideoFormat createdFormat;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Answer> answers;
  int unansweredFrames = 0;
  bool connectionLost = false;
  bool refusedFrame = false;
  std::string frameRefusal;  // the first refused frame's ERROR_REASON
};
