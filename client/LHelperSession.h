#pragma once
// One connection to the helper, with at most one encoder on it: the helper's packets and answers
// name no encoder, so a connection of its own is what tells one encoder's output from another's.
// Requests go out as messages; answers are kept by their key until a caller waits for them;
// the configuration record and the packets go to the client's queue, to be delivered by dispatch.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "client/include/videohelper/client.h"
#include "foundation/LImageFormat.h"
#include "foundation/LRational.h"
#include "platform/xpc/LXpcObject.h"
#include "client/LFramePool.h"

class LHelperClient;

class LHelperSession : public std::enable_shared_from_this<LHelperSession> {
 public:
  // The helper answers a frame when it takes it and then holds up to three more in its hand-off to
  // the encoder, which keeps x264 fed; frames beyond that would only hold memory.
  static constexpr int kMostUnansweredFrames = 2;

  explicit LHelperSession(std::shared_ptr<LHelperClient> client);
  ~LHelperSession();

  // Opens the connection (without starting a helper: a lost helper is not replaced behind the
  // caller's back). False with a status and message when it cannot be made.
  videohelper_status Open();
  videohelper_status Create(const videohelper_settings& settings);
  videohelper_status SendFrame(const void* pixels, size_t size, int64_t positionMs, unsigned flags);
  // Memory for the next frame, built in place and sent by SendFrameBuffer; null (with the reason
  // in Error) when there is none or the stream has ended.
  uint8_t* FrameBuffer();
  videohelper_status SendFrameBuffer(int64_t positionMs, unsigned flags);
  videohelper_status Flush();
  videohelper_status Destroy();
  // SHUTDOWN_HELPER on this connection; waits for its answer.
  videohelper_status Shutdown();
  // Ends the connection; nothing more arrives from it.
  void Close();

  size_t FrameSize() const { return frameSize; }
  int PixelFormat() const { return sendFormat.format; }
  const std::string& Notes() const { return notes; }
  const std::string& Error() const { return error; }
  // Why the encoder can do no more ("" while it can).
  std::string EndReason() const;
  // The caller's handle, given to the callback; set and cleared under the client's lock.
  videohelper_encoder* handle = nullptr;
  videohelper_output_callback callback = nullptr;
  void* user = nullptr;

 private:
  struct Answer {
    std::string key;
    bool result = false;
    std::string text;  // a refusal's ERROR_REASON, or a creation's ENCODE_NOTES
  };

  void Receive(xpc_object_t event);
  void ReceiveAnswer(xpc_object_t message);
  void Send(xpc_object_t message);
  // Waits for the answer with this key (answers of other requests are kept), delivering output
  // meanwhile when deliver is set.
  videohelper_status WaitForAnswer(const char* key, int seconds, bool deliver, std::string* text = nullptr);
  videohelper_status Fail(videohelper_status status, std::string message);
  // Checks a frame's position, waits for room among the unanswered frames and sends the value
  // makeValue gives (a reference it hands over; null when there is no memory).
  videohelper_status SendPicture(int64_t positionMs, unsigned flags, const std::function<xpc_object_t()>& makeValue);
  // ENCODE_FLUSH, and waits until everything before it has been delivered.
  videohelper_status FlushStream();
  // The failure that ends the encoder's work (with the client's lock held), or OK.
  videohelper_status Ended(std::string& message) const;

  std::shared_ptr<LHelperClient> client;
  xpc_connection_t connection = nullptr;
  uint32_t encoderId = 0;
  // The helper places each frame on the frame time nearest its position, and drops, without a
  // word, a frame whose frame time is not after the last one's.
  LRational frameDuration{1, 30};
  int64_t lastFrameIndex = -1;
  int64_t lastPositionMs = -1;
  // A stream ends once: the outcome of the flush is kept for a flush asked for again.
  bool flushed = false;
  videohelper_status flushStatus = VIDEOHELPER_OK;
  std::string flushError;
  LImageFormat sendFormat;
  size_t frameSize = 0;
  std::unique_ptr<LFramePool> frames;  // made once the frame size is known
  std::string notes;
  std::string error;

  // Guarded by the client's lock: written by the connection's thread.
  std::deque<Answer> answers;
  LVideoFormat createdFormat;
  uint32_t createdId = 0;
  int unansweredFrames = 0;
  bool lost = false;
  bool closing = false;
  bool refusedFrame = false;
  std::string frameRefusal;
};
