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
#include <mutex>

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

  bool CreateEncoder(int settingsType, const LVideoOutputSettings::tagCodecData& codecData, LVideoFormat& videoFormat,
                     long connection);
  bool EncodeFrame(const void* pixels, const LImageFormat& imageFormat, unsigned long pixelBytes, int position,
                   bool forceKeyFrame, unsigned long encoderId);
  bool FlushEncoder(unsigned long encoderId);
  bool DestroyEncoder(unsigned long encoderId);
  static LVideoOutputSettings::tagQTV& CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& destination,
                                                            const LVideoOutputSettings::tagQTV& source);

  LVideoHelperInterface* delegate;
  LXPCServerBase* xpcServer = nullptr;  // null until the server runs
  LList<LVideoEncoderQuickTime> encoders;   // newest first
  uint32_t lastEncoderId = 0;

 private:
  LVideoEncoderQuickTime* Find(unsigned long encoderId);
  void Answer(long connection, const char* replyKey, bool result);
  void Unlink(LVideoEncoderQuickTime* encoder);
  // Requests of several connections may arrive at once; each is handled whole under this lock.
  std::recursive_mutex registryLock;
};
