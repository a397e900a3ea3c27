/*
 * Drives one helper connection through the XPC client, with blocking requests answered by
 * EvMessageReceived on the connection's thread. Connect records whether a helper was already
 * serving. Create, Flush, Destroy and ShutdownIfLaunched each send a message and block in
 * WaitForAnswer until the matching reply is queued in answers. SendFrame does not wait for a
 * reply; it only holds back while too many frames are unanswered. Packets and the configuration
 * record go straight to onPacket and onExtraData without the lock. The answers queue, the frame
 * counters, the refusal and connectionLost are guarded by lock, and changed signals each change to
 * them. encoderId, taken from the create reply, is sent with every later encoder request.
 */
#include "tools/vh-encode/LEditorSession.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "foundation/LMediaPacket.h"
#include "helper/LVideoHelper.h"
#include "platform/xpc/LXpcSealedMemory.h"
#include "platform/xpc/LXpcService.h"
#include "xpc/LXPCKeys.h"

namespace {

// The cap SendFrame waits on. With four frames sent and none answered, a fifth call waits until a
// reply brings the count down to three.
constexpr int kMostUnansweredFrames = 4;

// size matters only for data values, whose value is a pointer to size bytes.
void Add(LList<LXPCDataListable>& values, const char* name, LXPCDataType type, long value, uint32_t size = 0) {
  values.AddBottom(CreateXPCData(name, type, value, size));
}

}  // namespace

// The receive tables (Rx) are registered with true and the send tables (Tx) with false, for both
// the general and the encoder parts of the protocol.
LEditorSession::LEditorSession() : client(this) {
  client.AddKeys(arVideoHelperTxKeys, false);
  client.AddKeys(arVideoHelperRxKeys, true);
  client.AddKeys(arVideoHelperEncoderTxKeys, false);
  client.AddKeys(arVideoHelperEncoderRxKeys, true);
}

LEditorSession::~LEditorSession() { client.Disconnect(kVideoHelperServiceName, 0); }

// A failed probe means nothing was serving the name before this session's own connection, which is
// what launchedHelper records for ShutdownIfLaunched. The probe's descriptor is closed at once.
bool LEditorSession::Connect(std::string& error) {
  int probe = LXpcConnectToService(kVideoHelperServiceName, nullptr);
  launchedHelper = probe < 0;
  if (probe >= 0) close(probe);
  if (!client.Connect(kVideoHelperServiceName, 0, false)) {
    error = "cannot reach the helper (is the videohelper program next to vh-encode?)";
    return false;
  }
  return true;
}

void LEditorSession::Send(LList<LXPCDataListable>& values) { client.SendMessage(kVideoHelperServiceName, 0, values, false); }

// Wakes every waiter, so WaitForAnswer and SendFrame fail with "went away" instead of running out
// their deadline.
void LEditorSession::EvConnectionError(long, LXPCErrorType) {
  std::lock_guard<std::mutex> hold(lock);
  connectionLost = true;
  changed.notify_all();
}

// Packet messages are handled first and without the lock, and they return before the reply scan.
// The configuration record is passed on from within the first loop.
void LEditorSession::EvMessageReceived(long, long, const LList<LXPCDataListable>& values) {
  const LXPCDataListable* packet = nullptr;
  const LXPCDataListable* packetData = nullptr;
  for (auto it = values.Begin(); it; ++it) {
    const char* name = it->szName;
    if (!std::strcmp(name, "MEDIA_PACKET")) packet = &*it;
    if (!std::strcmp(name, "MEDIA_PACKET_DATA")) packetData = &*it;
    if (!std::strcmp(name, "ENCODE_EXTRA_DATA") && onExtraData && it->nValue)
      onExtraData(std::string(reinterpret_cast<const char*>(it->nValue), it->nSize));
  }
  // A packet needs its header to be exactly kWireSize bytes and a data entry beside it. Anything
  // else falls through to the reply handling below.
  if (packet && packetData && packet->nSize == LMediaPacket::kWireSize && packet->nValue) {
    LMediaPacket header;
    LMediaPacketFromWire(reinterpret_cast<const uint8_t*>(packet->nValue), header);
    if (onPacket && packetData->nValue)
      onPacket(std::string(reinterpret_cast<const char*>(packetData->nValue), packetData->nSize), header.pts, header.dts,
               header.flags);
    return;
  }
  std::lock_guard<std::mutex> hold(lock);
  // The reason of a refusal (ERROR_REASON) and the notes of a created encoder (ENCODE_NOTES).
  std::string reason, notes;
  for (auto it = values.Begin(); it; ++it) {
    if (it->eSentType != LXPCDataTypeString || !it->nValue) continue;
    if (!std::strcmp(it->szName, "ERROR_REASON")) reason = reinterpret_cast<const char*>(it->nValue);
    if (!std::strcmp(it->szName, "ENCODE_NOTES")) notes = reinterpret_cast<const char*>(it->nValue);
  }
  for (auto it = values.Begin(); it; ++it) {
    std::string name = it->szName;
    // Only names ending in _REPLY are answers. The size test must come first: for a name shorter
    // than 6 characters, size() - 6 wraps around and compare would throw.
    if (name.size() < 6 || name.compare(name.size() - 6, 6, "_REPLY") != 0) continue;
    // The create reply also falls to the else branch below and is queued. Create copies
    // createdFormat out under the lock after its wait returns.
    if (name == "ENCODE_CREATE_REPLY") {
      for (auto other = values.Begin(); other; ++other) {
        if (!std::strcmp(other->szName, "ENCODER_ID")) encoderId = uint32_t(other->nValue);
        if (!std::strcmp(other->szName, "VIDEO_FORMAT") && other->nSize == LVideoFormat::kWireSize && other->nValue)
          createdFormat = LVideoFormatFromWire(reinterpret_cast<const uint8_t*>(other->nValue));
      }
    }
    if (name == "ENCODE_FRAME_REPLY") {
      // A frame is answered true when accepted, and false once more if the encoder refused it.
      if (it->nValue) --unansweredFrames;
      // Only the first refusal is kept. The comma sets both the flag and the reason that belonged
      // to this message.
      if (!it->nValue && !refusedFrame) refusedFrame = true, frameRefusal = reason;
      // A false answer lowers the count only while it is above zero, so the count never goes
      // negative.
      if (!it->nValue && unansweredFrames > 0) --unansweredFrames;
    } else {
      // Each answer carries the notes on success and ERROR_REASON on refusal. For example,
      // ENCODE_FLUSH_REPLY false with reason "busy" is queued as {key, false, "busy"}.
      answers.push_back({name, it->nValue != 0, it->nValue ? notes : reason});
    }
  }
  changed.notify_all();
}

// The deadline is fixed at entry, so wake-ups caused by other messages do not extend it. A queued
// answer is checked before connectionLost, so a reply that arrived just before the loss still
// counts. Answers for other keys stay queued in order.
bool LEditorSession::WaitForAnswer(const char* key, int seconds, std::string& error, std::string* text) {
  std::unique_lock<std::mutex> hold(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    for (auto it = answers.begin(); it != answers.end(); ++it) {
      if (it->key != key) continue;
      bool result = it->result;
      if (text) *text = it->text;
      if (!result) {
        // For example, key ENCODE_FLUSH_REPLY with text "busy" gives "the helper refused the
        // request (ENCODE_FLUSH_REPLY false): busy".
        std::string request = !std::strcmp(key, "ENCODE_CREATE_REPLY") ? "the encoder" : std::string("the request (") + key + " false)";
        error = "the helper refused " + request + (it->text.empty() ? "" : ": " + it->text);
      }
      answers.erase(it);
      return result;
    }
    if (connectionLost) {
      error = "the helper went away";
      return false;
    }
    if (changed.wait_until(hold, deadline) == std::cv_status::timeout) {
      error = std::string("no answer from the helper (") + key + ")";
      return false;
    }
  }
}

// The codec block and format are serialised into stack arrays whose addresses go into the message,
// so those arrays must live until Send returns. Only options that differ from a default
// LVideoEncoderOptions are sent. On success, format is replaced by the one the helper created.
bool LEditorSession::Create(int settingsType, const LVideoOutputSettings::tagCodecData& codecData, LVideoFormat& format,
                            const LVideoEncoderOptions& options, std::string& notes, std::string& error) {
  uint8_t codecImage[LVideoOutputSettings::tagCodecData::kWireSize];
  LCodecDataToWire(codecData, codecImage);
  uint8_t formatImage[LVideoFormat::kWireSize];
  LVideoFormatToWire(format, formatImage);
  LList<LXPCDataListable> values;
  Add(values, "ENCODE_CREATE", LXPCDataTypeBool, 1);
  Add(values, "CODEC_SETTINGS_TYPE", LXPCDataTypeInt64, settingsType);
  Add(values, "FFMPEG_CODEC_DATA", LXPCDataTypeData, long(codecImage), sizeof codecImage);
  Add(values, "VIDEO_FORMAT", LXPCDataTypeData, long(formatImage), sizeof formatImage);
  const LVideoEncoderOptions defaults;
  const struct {
    const char* name;
    int32_t value, unset;
  } kNumbers[] = {{"VIDEO_FRAME_RATE_NUM", options.frameRate.num, defaults.frameRate.num},
                  {"VIDEO_FRAME_RATE_DEN", options.frameRate.den, defaults.frameRate.den},
                  {"VIDEO_BITRATE", options.bitrateKbps, defaults.bitrateKbps},
                  {"VIDEO_MAX_BITRATE", options.peakKbps, defaults.peakKbps},
                  {"VIDEO_BUFFER_SIZE", options.bufferKbit, defaults.bufferKbit},
                  {"VIDEO_MAX_LEVEL", options.maxLevel, defaults.maxLevel},
                  {"VIDEO_BFRAMES", options.bFrames, defaults.bFrames},
                  {"VIDEO_COLOR_PRIMARIES", options.colorPrimaries, defaults.colorPrimaries},
                  {"VIDEO_COLOR_TRANSFER", options.colorTransfer, defaults.colorTransfer},
                  {"VIDEO_COLOR_MATRIX", options.colorMatrix, defaults.colorMatrix},
                  {"VIDEO_COLOR_RANGE", options.colorRange, defaults.colorRange}};
  for (const auto& number : kNumbers)
    if (number.value != number.unset) Add(values, number.name, LXPCDataTypeInt64, number.value);
  if (!options.preset.empty()) Add(values, "VIDEO_PRESET", LXPCDataTypeString, long(options.preset.c_str()));
  Send(values);
  if (!WaitForAnswer("ENCODE_CREATE_REPLY", 30, error, &notes)) return false;
  std::lock_guard<std::mutex> hold(lock);
  format = createdFormat;
  return true;
}

// The unanswered count is raised before the message leaves, so a fast reply cannot lower it first.
// The wait is bounded at 30 s; connectionLost or a refusal also ends it and is reported before any
// frame is sent.
bool LEditorSession::SendFrame(const LImageFormat& format, const uint8_t* pixels, size_t size, int positionMs,
                               bool forceKeyFrame, std::string& error) {
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!changed.wait_for(hold, std::chrono::seconds(30),
                          [&] { return unansweredFrames < kMostUnansweredFrames || connectionLost || refusedFrame; })) {
      error = "no answer from the helper (ENCODE_FRAME_REPLY)";
      return false;
    }
    if (connectionLost) {
      error = "the helper went away";
      return false;
    }
    if (refusedFrame) {
      error = FrameRefusal();
      return false;
    }
    ++unansweredFrames;
  }
  uint8_t formatImage[LImageFormat::kWireSize];
  LImageFormatToWire(format, formatImage);
  LList<LXPCDataListable> values;
  Add(values, "ENCODE_FRAME", LXPCDataTypeBool, 1);
  Add(values, "ENCODER_ID", LXPCDataTypeUInt64, long(encoderId));
  Add(values, "IMAGE_FORMAT", LXPCDataTypeData, long(formatImage), sizeof formatImage);
  // The picture goes in a sealed memory file, which the helper maps instead of reading it through
  // the socket (in the frame where memory files cannot be made, or when it is small).
  xpc_object_t picture = LXpcSealedDataCreate(pixels, size);
  // Returns before anything is sent when the sealed copy cannot be made.
  if (!picture) {
    error = "not enough memory for a picture";
    return false;
  }
  // The entry carries the pixel pointer and size, with pValue holding the sealed object. That
  // object is released only after Send.
  LXPCDataListable* pictureData = CreateXPCData("IMAGE_BUFFER_DATA", LXPCDataTypeData, long(pixels), uint32_t(size));
  pictureData->pValue = picture;
  values.AddBottom(pictureData);
  Add(values, "VIDEO_POSITION", LXPCDataTypeInt64, positionMs);
  Add(values, "ENCODE_FORCE_KEYFRAME", LXPCDataTypeBool, forceKeyFrame ? 1 : 0);
  Send(values);
  xpc_release(picture);
  return true;
}

// Waits up to 90 s. A frame refusal that arrived before the flush reply is reported even when the
// flush itself was accepted.
bool LEditorSession::Flush(std::string& error) {
  LList<LXPCDataListable> values;
  Add(values, "ENCODE_FLUSH", LXPCDataTypeBool, 1);
  Add(values, "ENCODER_ID", LXPCDataTypeUInt64, long(encoderId));
  Send(values);
  if (!WaitForAnswer("ENCODE_FLUSH_REPLY", 90, error)) return false;
  std::lock_guard<std::mutex> hold(lock);
  if (refusedFrame) {
    error = FrameRefusal();
    return false;
  }
  return true;
}

// Reads frameRefusal, so the caller must hold lock.
std::string LEditorSession::FrameRefusal() const {
  return "the helper refused a frame (ENCODE_FRAME_REPLY false)" + (frameRefusal.empty() ? "" : ": " + frameRefusal);
}

// Waits up to 30 s for the destroy reply; its result is this call's result.
bool LEditorSession::Destroy(std::string& error) {
  LList<LXPCDataListable> values;
  Add(values, "ENCODE_DESTROY", LXPCDataTypeBool, 1);
  Add(values, "ENCODER_ID", LXPCDataTypeUInt64, long(encoderId));
  Send(values);
  return WaitForAnswer("ENCODE_DESTROY_REPLY", 30, error);
}

// Does nothing unless this session launched the helper. The reply to the shutdown request is
// waited for up to 5 s and its outcome is ignored.
void LEditorSession::ShutdownIfLaunched() {
  {
    // A helper that went away is not sent anything: the send would start a new one.
    std::lock_guard<std::mutex> hold(lock);
    if (!launchedHelper || connectionLost) return;
  }
  LList<LXPCDataListable> values;
  Add(values, "SHUTDOWN_HELPER", LXPCDataTypeBool, 1);
  Send(values);
  std::string ignored;
  WaitForAnswer("SHUTDOWN_HELPER_REPLY", 5, ignored);
  // Returns once the helper no longer serves, so that a next editor starts a new one instead of
  // reaching this one as it ends.
  for (int waited = 0; waited < 5000; waited += 10) {
    // The probe runs every 10 ms, up to 500 times (about 5 s), and returns as soon as a connection
    // is refused. Each probe that succeeds is closed again.
    int probe = LXpcConnectToService(kVideoHelperServiceName, nullptr);
    if (probe < 0) return;
    close(probe);
    usleep(10000);
  }
}
