#pragma once
// The encoder service: the receiver of the helper's message server. It reads each request of an
// editor (create, frame, flush, destroy, shut down; LVideoEncoderRequest checks them), keeps the
// registry of live encoders with their identifiers (1, 2, 3… across all connections), answers
// every request, and drops a broken connection's encoders.
//
// Several editors share the helper, and none is trusted:
// - an encoder belongs to the connection that created it: a request of another connection that
//   names it is refused and changes nothing;
// - connections and encoders are bounded per editor process and in all;
// - every request is answered; a refusal is the request's "_REPLY" false with ERROR_REASON, a
//   text saying what was wrong (an editor that does not know the key ignores it), and a message
//   that asks for nothing, or that wants a reply frame, gets ENCODE_ERROR true with ERROR_REASON;
//   a created encoder's answer may carry ENCODE_NOTES, what the encoder decided unasked;
// - SHUTDOWN_HELPER ends the asking connection's work; the helper ends once no connection is left.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "encoderservice/LVideoEncoderRequest.h"
#include "foundation/LImageFormat.h"
#include "foundation/LList.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "settings/LVideoOutputSettings.h"
#include "xpc/LXPCServer.h"

// What the service asks of the application: to end the helper.
class LVideoHelperInterface {
 public:
  virtual ~LVideoHelperInterface() = default;
  virtual void shutdownHelper() = 0;
};

// The key of the text that says why a request was refused, beside the keys of the answers
// (declared in arVideoHelperEncoderRxKeys), and of the notes of a created encoder.
constexpr const char* kLErrorReasonKey = "ERROR_REASON";
constexpr const char* kLEncodeNotesKey = "ENCODE_NOTES";

class LVideoEncoderNotify : public LXPCServerEventNotify {
 public:
  // Per editor process (the process at the other end of a connection).
  static constexpr size_t kMaxConnectionsPerEditor = 32;
  static constexpr size_t kMaxEncodersPerEditor = 32;
  // In all, fewer when the process may open few descriptors (each encoder holds 14).
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxEncoders = 128;

  explicit LVideoEncoderNotify(LVideoHelperInterface* helperDelegate);
  ~LVideoEncoderNotify() override;

  void EvConnectionError(long connection, LXPCErrorType error) override;
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) override;
  void EvUnreadMessageReceived(long connection, long message) override;
  void EvReplyReceived(long, const LList<LXPCDataListable>&) override {}
  void EvInvalidConnectionAttempt() override {}

  // Each returns whether the request was done; when it was not, problem (if given) says why.
  // connection is the asking connection: only its own encoders are reached. options: what a
  // create's optional keys asked (LVideoEncoderRequest reads them).
  bool CreateEncoder(int settingsType, const LVideoOutputSettings::tagCodecData& codecData, LVideoFormat& videoFormat,
                     long connection, std::string* problem = nullptr, const LVideoEncoderOptions& options = {});
  // pixelValue, when given, is the received value that holds the pixels: the encoder keeps a
  // reference to it and reads them where they are instead of copying them.
  bool EncodeFrame(const void* pixels, const LImageFormat& imageFormat, unsigned long pixelBytes, int position,
                   bool forceKeyFrame, unsigned long encoderId, long connection, std::string* problem = nullptr,
                   void* pixelValue = nullptr);
  bool FlushEncoder(unsigned long encoderId, long connection, std::string* problem = nullptr);
  bool DestroyEncoder(unsigned long encoderId, long connection, std::string* problem = nullptr);
  static LVideoOutputSettings::tagQTV& CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& destination,
                                                            const LVideoOutputSettings::tagQTV& source);

  // The helper is ending: from now on no request is served or answered, no encoder sends, and
  // every encoder's thread is told to stop, so that a frame waiting for a slot, a gap being filled
  // or a flush gives up at once. Returns at once; the encoders go with the service.
  void EndSending();
  bool HasEncoders();
  size_t EncoderLimit() const { return encoderLimit; }
  size_t ConnectionLimit() const { return connectionLimit; }

  LVideoHelperInterface* delegate;
  LXPCServerBase* xpcServer = nullptr;  // null until the server runs and once the helper ends
  LList<LVideoEncoderQuickTime> encoders;   // newest first
  uint32_t lastEncoderId = 0;

 private:
  // A connection that has sent a request: the editor process behind it, when known.
  struct ConnectionRecord {
    pid_t editor = 0;  // 0 when not known
  };

  LVideoEncoderQuickTime* Find(unsigned long encoderId);
  // Finds the connection's own encoder and marks it in use, so that it stays while a request
  // works with it outside the registry lock; Release gives it back. Null with the reason in problem.
  LVideoEncoderQuickTime* Acquire(unsigned long encoderId, long connection, std::string* problem);
  void Release(LVideoEncoderQuickTime* encoder);
  // With the registry locked: unlinks the encoder, stops its sending and its thread, and moves it
  // to doomed; WaitUnused then waits until no request uses any doomed encoder.
  void UnlinkAndStop(LVideoEncoderQuickTime* encoder, LList<LVideoEncoderQuickTime>& doomed);
  void WaitUnused(std::unique_lock<std::mutex>& hold, const LList<LVideoEncoderQuickTime>& doomed);
  // Deletes the doomed encoders (outside the registry lock: each waits for its thread).
  void Dispose(LList<LVideoEncoderQuickTime>& doomed);
  // Ends every encoder of the connection and forgets the connection; with goodbye, the editor is
  // told the helper has ended for it, and the connection closes once its answers are written.
  void EndConnection(long connection, bool goodbye);
  // With the registry locked: the editor process of a connection, or (when it is not known) a
  // stand-in of the connection's own, so that it counts as an editor by itself.
  int64_t EditorOf(long connection);
  // Takes a connection in at its first request; false (with the reason) beyond the bounds.
  bool Admit(long connection, std::string& problem);
  // After a SHUTDOWN_HELPER, the helper ends once no connection is left.
  void EndIfShutDownAndUnused();
  bool IsEnding();
  void Answer(long connection, const char* replyKey, bool result, const std::string& problem = "");
  void AnswerLocked(long connection, const char* replyKey, bool result, const std::string& problem);
  // An answer to a message that asked for nothing the helper does: ENCODE_ERROR true and the
  // reason, as the reply frame of a message that wants one.
  void AnswerError(long connection, long message, const std::string& problem);
  void ServeRequest(long connection, const LVideoEncoderRequest& request);

  // Guards the list, the identifiers, the users, the connections and the server pointer. It is
  // held only for short steps, never while an encoder waits, so one editor's slow encoder stalls
  // nobody else.
  std::mutex registryLock;
  std::condition_variable released;  // an encoder's last user let it go
  std::unordered_map<LVideoEncoderQuickTime*, int> users;
  std::unordered_map<long, ConnectionRecord> connections;
  std::mutex createLock;
  bool ending = false;
  bool shutdownRequested = false;
  size_t encoderLimit;
  size_t connectionLimit;
};
