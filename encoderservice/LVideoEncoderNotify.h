#pragma once
// The encoder service: the receiver of the helper's message server. It decodes each request of
// the editor (create, frame, flush, destroy, shut down), keeps the registry of live encoders with
// their identifiers (1, 2, 3… across all connections), answers every request it recognises, and
// drops a broken connection's encoders.
//
// Payloads come from another process and are not trusted: a record longer than its fixed size,
// a create request without the 68 bytes of codec data, and a frame whose format does not describe
// its bytes exactly are refused.

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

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

class LVideoEncoderNotify : public LXPCServerEventNotify {
 public:
  explicit LVideoEncoderNotify(LVideoHelperInterface* helperDelegate) : delegate(helperDelegate) {}
  ~LVideoEncoderNotify() override;

  void EvConnectionError(long connection, LXPCErrorType error) override;
  void EvMessageSent(long) override {}
  void EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) override;
  void EvReplyReceived(long, const LList<LXPCDataListable>&) override {}
  void EvInvalidConnectionAttempt() override {}

  // options: what the request's optional keys asked; problem (when given) receives why a
  // creation failed.
  bool CreateEncoder(int settingsType, const LVideoOutputSettings::tagCodecData& codecData, LVideoFormat& videoFormat,
                     long connection, const LVideoEncoderOptions& options = {}, std::string* problem = nullptr);
  bool EncodeFrame(const void* pixels, const LImageFormat& imageFormat, unsigned long pixelBytes, int position,
                   bool forceKeyFrame, unsigned long encoderId);
  bool FlushEncoder(unsigned long encoderId);
  bool DestroyEncoder(unsigned long encoderId);
  static LVideoOutputSettings::tagQTV& CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& destination,
                                                            const LVideoOutputSettings::tagQTV& source);

  // The helper is ending: from now on no request is served or answered, no encoder sends, and
  // every encoder's thread is told to stop, so that a frame waiting for a slot, a gap being filled
  // or a flush gives up at once. Returns at once; the encoders go with the service.
  void EndSending();
  bool HasEncoders();

  LVideoHelperInterface* delegate;
  LXPCServerBase* xpcServer = nullptr;  // null until the server runs and once the helper ends
  LList<LVideoEncoderQuickTime> encoders;   // newest first
  uint32_t lastEncoderId = 0;

 private:
  LVideoEncoderQuickTime* Find(unsigned long encoderId);
  // Finds an encoder and marks it in use, so that it stays while a request works with it outside
  // the registry lock; Release gives it back.
  LVideoEncoderQuickTime* Acquire(unsigned long encoderId);
  void Release(LVideoEncoderQuickTime* encoder);
  // With the registry locked: unlinks the encoder, stops its sending and its thread, and moves it
  // to doomed; WaitUnused then waits until no request uses any doomed encoder.
  void UnlinkAndStop(LVideoEncoderQuickTime* encoder, LList<LVideoEncoderQuickTime>& doomed);
  void WaitUnused(std::unique_lock<std::mutex>& hold, const LList<LVideoEncoderQuickTime>& doomed);
  // Deletes the doomed encoders (outside the registry lock: each waits for its thread).
  void Dispose(LList<LVideoEncoderQuickTime>& doomed);
  bool IsEnding();
  void Answer(long connection, const char* replyKey, bool result);
  void AnswerLocked(long connection, const char* replyKey, bool result);
  // "ENCODE_CREATE_REPLY" false, with the reason when there is one.
  void AnswerRefusedCreate(long connection, const std::string& problem);

  // Guards the list, the identifiers, the users and the server pointer. It is held only for
  // short steps, never while an encoder waits, so one editor's slow encoder stalls nobody else.
  std::mutex registryLock;
  std::condition_variable released;  // an encoder's last user let it go
  std::unordered_map<LVideoEncoderQuickTime*, int> users;
  std::mutex createLock;
  bool ending = false;
};
