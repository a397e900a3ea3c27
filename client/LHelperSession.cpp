#include "client/LHelperSession.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/LHelperClient.h"
#include "foundation/LMediaPacket.h"
#include "helper/LVideoHelper.h"
#include "platform/xpc/LXpcConnection.h"
#include "settings/LVideoOutputSettings.h"

namespace {

// The helper would refuse the next flush and drop the frame: nothing follows the end of a stream.
constexpr const char* kFlushedEncoder = "the encoder was flushed: it takes no more frames (create another encoder)";

// The settings a caller compiled against the first version of the header hold every field up
// to the preset.
constexpr size_t kFirstSettingsSize = offsetof(videohelper_settings, preset) + sizeof(const char*);

const char* const kReplyKeys[] = {"ENCODE_CREATE_REPLY", "ENCODE_FRAME_REPLY", "ENCODE_FLUSH_REPLY",
                                  "ENCODE_DESTROY_REPLY", "SHUTDOWN_HELPER_REPLY"};

bool IsSentPixelFormat(int32_t format) {
  return format == VIDEOHELPER_PIXEL_BGRA || format == VIDEOHELPER_PIXEL_BGR24 || format == VIDEOHELPER_PIXEL_YUYV422 ||
         format == VIDEOHELPER_PIXEL_YUV420P;
}

// What is wrong with settings that the library needs itself ("" when nothing); the helper checks
// every range (the output type, the size, the rates) and says what it refuses.
std::string SettingsProblem(const videohelper_settings& settings) {
  if (settings.struct_size < kFirstSettingsSize) return "the settings were not made by videohelper_settings_init";
  if (!IsSentPixelFormat(settings.pixel_format))
    return "pixel_format " + std::to_string(settings.pixel_format) + " is not one of BGRA, BGR24, YUYV422, YUV420P";
  // The helper says what it refuses of a size (odd, too small, too large); a size that is no size
  // at all gives no frame size to check frames against.
  if (settings.width <= 0 || settings.height <= 0)
    return "the picture is " + std::to_string(settings.width) + " x " + std::to_string(settings.height);
  bool fraction = settings.frame_rate_num > 0 && settings.frame_rate_den > 0;
  if ((settings.frame_rate_num != 0 || settings.frame_rate_den != 0) && !fraction)
    return "frame_rate_num and frame_rate_den must both be positive, or both 0";
  if (!std::isfinite(settings.frame_rate) || settings.frame_rate < 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", settings.frame_rate);
    return std::string("frame_rate ") + rate + (settings.frame_rate < 0 ? " is negative" : " is not a number") +
           ": it is frames per second, or 0 to give the rate as frame_rate_num / frame_rate_den";
  }
  if (!fraction && settings.frame_rate == 0) return "no frame rate: set frame_rate or frame_rate_num and frame_rate_den";
  if (settings.quality != VIDEOHELPER_UNSET && (settings.quality < 0 || settings.quality > 1024))
    return "quality " + std::to_string(settings.quality) + " is out of range (0 to 1024)";
  if (settings.average_kbps < VIDEOHELPER_UNSET) return "average_kbps must be positive, 0 (off) or VIDEOHELPER_UNSET";
  if (settings.keyframe_interval < VIDEOHELPER_UNSET)
    return "keyframe_interval must be positive, 0 (off) or VIDEOHELPER_UNSET";
  return "";
}

// The codec block as an editor makes it: the saved settings of the output type, with what the
// caller changes.
LVideoOutputSettings::tagCodecData CodecDataFor(const videohelper_settings& settings) {
  LVideoOutputSettings saved;
  saved.Load(settings.output_type, "VideoOutput");
  LVideoOutputSettings::tagCodecData codecData{};
  saved.GetFFMPEGCodecData(codecData);
  LVideoOutputSettings::tagQTV& qtv = codecData.qtv;
  // A quality or an exact rate asked for replaces the saved average.
  if (settings.quality != VIDEOHELPER_UNSET || settings.bitrate_kbps > 0) qtv.useAverageBitrate = false;
  if (settings.quality != VIDEOHELPER_UNSET) qtv.quality = settings.quality;
  if (settings.average_kbps == 0) qtv.useAverageBitrate = false;
  if (settings.average_kbps > 0) qtv.useAverageBitrate = true, qtv.averageBitrate = settings.average_kbps;
  if (settings.keyframe_interval == 0) qtv.useKeyFrameInterval = false;
  if (settings.keyframe_interval > 0) qtv.useKeyFrameInterval = true, qtv.maxKeyFrameInterval = settings.keyframe_interval;
  return codecData;
}

// The helper's reason for refusing an encoder names the message's keys, which the caller never
// saw: the settings fields they come from are named instead. The helper's own wording stays
// as it is for the peers that read it.
std::string InSettingsTerms(std::string reason) {
  static const struct {
    const char* key;
    const char* field;
  } kFields[] = {{"VIDEO_FORMAT's picture size", "the picture size (width x height)"},
                 {"VIDEO_FORMAT's frame rate", "the frame rate"},  // frame_rate, or the fraction's
                 {"CODEC_SETTINGS_TYPE", "output_type"},
                 {"VIDEO_FRAME_RATE_NUM", "frame_rate_num"},
                 {"VIDEO_FRAME_RATE_DEN", "frame_rate_den"},
                 {"VIDEO_BITRATE", "bitrate_kbps"},
                 {"VIDEO_MAX_BITRATE", "max_bitrate_kbps"},
                 {"VIDEO_BUFFER_SIZE", "buffer_kbit"},
                 {"VIDEO_MAX_LEVEL", "max_level"},
                 {"VIDEO_BFRAMES", "bframes"},
                 {"VIDEO_COLOR_PRIMARIES", "color_primaries"},
                 {"VIDEO_COLOR_TRANSFER", "color_transfer"},
                 {"VIDEO_COLOR_MATRIX", "color_matrix"},
                 {"VIDEO_COLOR_RANGE", "color_range"},
                 {"VIDEO_PRESET", "preset"}};
  for (const auto& name : kFields) {
    size_t length = std::strlen(name.key);
    for (size_t at = reason.find(name.key); at != std::string::npos; at = reason.find(name.key, at)) {
      reason.replace(at, length, name.field);
      at += std::strlen(name.field);
    }
  }
  return reason;
}

void SetData(xpc_object_t message, const char* key, const uint8_t* bytes, size_t size) {
  xpc_dictionary_set_data(message, key, bytes, size);
}

}  // namespace

LHelperSession::LHelperSession(std::shared_ptr<LHelperClient> owner) : client(std::move(owner)) {}

LHelperSession::~LHelperSession() { Close(); }

videohelper_status LHelperSession::Fail(videohelper_status status, std::string message) {
  error = std::move(message);
  return status;
}

videohelper_status LHelperSession::Open() {
  connection = xpc_connection_create_mach_service(kVideoHelperServiceName, nullptr, 0);
  if (!connection) return Fail(VIDEOHELPER_ERROR_MEMORY, "cannot make a connection");
  // The connection may deliver its last event after the handle has gone.
  std::weak_ptr<LHelperSession> self = shared_from_this();
  xpc_connection_set_event_handler(connection, [self](xpc_object_t event) {
    if (auto session = self.lock()) session->Receive(event);
  });
  xpc_connection_resume(connection);
  return VIDEOHELPER_OK;
}

void LHelperSession::Close() {
  if (!connection) return;
  {
    // The end of a connection we close says nothing of the helper.
    std::lock_guard hold(client->lock);
    closing = true;
  }
  xpc_connection_cancel(connection);
  xpc_release(connection);
  connection = nullptr;
}

void LHelperSession::Send(xpc_object_t message) {
  xpc_connection_send_message(connection, message);
  xpc_release(message);
}

void LHelperSession::Receive(xpc_object_t event) {
  if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) {
    bool tell;
    {
      std::lock_guard hold(client->lock);
      if (closing) return;
      tell = !lost && handle;
      lost = true;
      client->NoteHelperLost();
    }
    // An encoder whose connection ends can do no more: a watcher of the descriptor hears of it.
    if (tell) {
      LHelperClient::Output ended;
      ended.session = shared_from_this();
      ended.output.kind = VIDEOHELPER_OUTPUT_FAILED;
      client->Queue(std::move(ended));
    } else {
      client->Wake();
    }
    return;
  }
  size_t recordSize = 0;
  const void* record = xpc_dictionary_get_data(event, "ENCODE_EXTRA_DATA", &recordSize);
  if (record) {
    LHelperClient::Output output;
    output.session = shared_from_this();
    output.output.kind = VIDEOHELPER_OUTPUT_CONFIGURATION;
    output.output.data = static_cast<const uint8_t*>(record);
    output.output.size = recordSize;
    output.message = xpc_retain(event);
    client->Queue(std::move(output));
  }
  size_t headerSize = 0, packetSize = 0;
  const void* header = xpc_dictionary_get_data(event, "MEDIA_PACKET", &headerSize);
  const void* packet = xpc_dictionary_get_data(event, "MEDIA_PACKET_DATA", &packetSize);
  if (header && packet && headerSize == LMediaPacket::kWireSize) {
    LMediaPacket fields;
    LMediaPacketFromWire(static_cast<const uint8_t*>(header), fields);
    LHelperClient::Output output;
    output.session = shared_from_this();
    output.output = {VIDEOHELPER_OUTPUT_PACKET, static_cast<const uint8_t*>(packet), packetSize, fields.pts, fields.dts,
                     fields.timeBase.num, fields.timeBase.den, uint32_t(fields.flags) & VIDEOHELPER_PACKET_KEY_FRAME};
    output.message = xpc_retain(event);
    client->Queue(std::move(output));
    return;
  }
  ReceiveAnswer(event);
}

void LHelperSession::ReceiveAnswer(xpc_object_t message) {
  auto text = [message](const char* key) {
    const char* value = xpc_dictionary_get_string(message, key);
    return std::string(value ? value : "");
  };
  std::string reason = text("ERROR_REASON"), createdNotes = text("ENCODE_NOTES");
  {
    std::lock_guard hold(client->lock);
    for (const char* key : kReplyKeys) {
      xpc_object_t value = xpc_dictionary_get_value(message, key);
      if (!value || xpc_get_type(value) != XPC_TYPE_BOOL) continue;
      bool result = xpc_dictionary_get_bool(message, key);
      if (!std::strcmp(key, "ENCODE_CREATE_REPLY") && result) {
        createdId = uint32_t(xpc_dictionary_get_uint64(message, "ENCODER_ID"));
        size_t size = 0;
        const void* format = xpc_dictionary_get_data(message, "VIDEO_FORMAT", &size);
        if (format && size == LVideoFormat::kWireSize) createdFormat = LVideoFormatFromWire(static_cast<const uint8_t*>(format));
      }
      if (!std::strcmp(key, "ENCODE_FRAME_REPLY")) {
        // A frame is answered true when accepted, and false once more if the encoder refused it.
        // A true answer is the first for its frame, which the helper has read by then: its memory
        // may take the next frame. A false one may follow a true one for the same frame, so it
        // frees nothing; after it no frame is sent.
        if (result) --unansweredFrames;
        if (result && frames) frames->Answered();
        if (!result && !refusedFrame) refusedFrame = true, frameRefusal = reason;
        if (!result && unansweredFrames > 0) --unansweredFrames;
      } else {
        // A flush or destroy comes after every frame: its answer says all of them were read.
        if (frames && (!std::strcmp(key, "ENCODE_FLUSH_REPLY") || !std::strcmp(key, "ENCODE_DESTROY_REPLY")))
          frames->AllAnswered();
        answers.push_back({key, result, result ? createdNotes : reason});
      }
    }
  }
  client->Wake();
}

videohelper_status LHelperSession::Ended(std::string& message) const {
  if (lost) {
    message = "the helper went away";
    return VIDEOHELPER_ERROR_GONE;
  }
  if (refusedFrame) {
    message = "the helper refused a frame (ENCODE_FRAME_REPLY false)" + (frameRefusal.empty() ? "" : ": " + frameRefusal);
    return VIDEOHELPER_ERROR_REFUSED;
  }
  return VIDEOHELPER_OK;
}

std::string LHelperSession::EndReason() const {
  std::lock_guard hold(client->lock);
  std::string reason;
  Ended(reason);
  return reason;
}

videohelper_status LHelperSession::WaitForAnswer(const char* key, int seconds, bool deliver, std::string* text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (deliver) client->Dispatch();
    std::unique_lock hold(client->lock);
    for (auto it = answers.begin(); it != answers.end(); ++it) {
      if (it->key != key) continue;
      Answer answer = std::move(*it);
      answers.erase(it);
      hold.unlock();
      if (text) *text = answer.text;
      if (answer.result) return VIDEOHELPER_OK;
      bool create = !std::strcmp(key, "ENCODE_CREATE_REPLY");
      std::string request = create ? "the encoder" : std::string("the request (") + key + " false)";
      std::string reason = create ? InSettingsTerms(answer.text) : answer.text;
      return Fail(VIDEOHELPER_ERROR_REFUSED, "the helper refused " + request + (reason.empty() ? "" : ": " + reason));
    }
    if (lost) {
      hold.unlock();
      return Fail(VIDEOHELPER_ERROR_GONE, "the helper went away");
    }
    if (!client->WaitForChange(hold, deadline, deliver)) {
      hold.unlock();
      return Fail(VIDEOHELPER_ERROR_TIMEOUT, std::string("no answer from the helper (") + key + ")");
    }
  }
}

videohelper_status LHelperSession::Create(const videohelper_settings& settings) {
  std::string problem = SettingsProblem(settings);
  if (!problem.empty()) return Fail(VIDEOHELPER_ERROR_ARGUMENT, problem);
  LVideoOutputSettings::tagCodecData codecData = CodecDataFor(settings);
  uint8_t codecImage[LVideoOutputSettings::tagCodecData::kWireSize];
  LCodecDataToWire(codecData, codecImage);
  LVideoFormat format;
  static_cast<LImageFormat&>(format) =
      LImageFormat::WithDefaultPitches(pixelformat_t(settings.pixel_format), settings.width, settings.height);
  bool fraction = settings.frame_rate_num > 0 && settings.frame_rate_den > 0;
  format.frameRate = settings.frame_rate > 0 ? settings.frame_rate : double(settings.frame_rate_num) / settings.frame_rate_den;
  format.aspectRatio = {settings.aspect_num, settings.aspect_den};
  uint8_t formatImage[LVideoFormat::kWireSize];
  LVideoFormatToWire(format, formatImage);

  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "ENCODE_CREATE", true);
  xpc_dictionary_set_int64(message, "CODEC_SETTINGS_TYPE", settings.output_type);
  SetData(message, "FFMPEG_CODEC_DATA", codecImage, sizeof codecImage);
  SetData(message, "VIDEO_FORMAT", formatImage, sizeof formatImage);
  // The optional keys go only when they say something.
  const struct {
    const char* name;
    int32_t value, unset;
  } kNumbers[] = {{"VIDEO_FRAME_RATE_NUM", fraction ? settings.frame_rate_num : 0, 0},
                  {"VIDEO_FRAME_RATE_DEN", fraction ? settings.frame_rate_den : 0, 0},
                  {"VIDEO_BITRATE", settings.bitrate_kbps, 0},
                  {"VIDEO_MAX_BITRATE", settings.max_bitrate_kbps, 0},
                  {"VIDEO_BUFFER_SIZE", settings.buffer_kbit, 0},
                  {"VIDEO_MAX_LEVEL", settings.max_level, 0},
                  {"VIDEO_BFRAMES", settings.bframes, 0},
                  {"VIDEO_COLOR_PRIMARIES", settings.color_primaries, VIDEOHELPER_UNSET},
                  {"VIDEO_COLOR_TRANSFER", settings.color_transfer, VIDEOHELPER_UNSET},
                  {"VIDEO_COLOR_MATRIX", settings.color_matrix, VIDEOHELPER_UNSET},
                  {"VIDEO_COLOR_RANGE", settings.color_range, VIDEOHELPER_UNSET}};
  for (const auto& number : kNumbers)
    if (number.value != number.unset) xpc_dictionary_set_int64(message, number.name, number.value);
  if (settings.preset && settings.preset[0]) xpc_dictionary_set_string(message, "VIDEO_PRESET", settings.preset);
  Send(message);
  videohelper_status status = WaitForAnswer("ENCODE_CREATE_REPLY", 30, false, &notes);
  if (status != VIDEOHELPER_OK) return status;
  std::lock_guard hold(client->lock);
  encoderId = createdId;
  pixelformat_t pixels = createdFormat.format == PF_NONE ? format.format : createdFormat.format;
  sendFormat = LImageFormat::WithDefaultPitches(pixels, settings.width, settings.height);
  frameSize = size_t(sendFormat.CalculateBufferSize64());
  frames = std::make_unique<LFramePool>(frameSize);
  frameDuration = LFrameDurationFor(format.frameRate, fraction ? LRational{settings.frame_rate_num, settings.frame_rate_den}
                                                                : LRational{0, 0});
  return VIDEOHELPER_OK;
}

videohelper_status LHelperSession::SendFrame(const void* pixels, size_t size, int64_t positionMs, unsigned flags) {
  if (flushed) return Fail(VIDEOHELPER_ERROR_STATE, kFlushedEncoder);
  if (!pixels) return Fail(VIDEOHELPER_ERROR_ARGUMENT, "no pixels");
  if (size != frameSize)
    return Fail(VIDEOHELPER_ERROR_FRAME_SIZE, "a frame of " + std::to_string(size) + " bytes; the encoder takes " +
                                                  std::to_string(frameSize));
  // The picture is copied into a memory file of the pool, which the helper reads from instead of
  // through the socket (in the message when it is small or memory files cannot be made).
  return SendPicture(positionMs, flags, [&] { return frames->SendCopy(pixels); });
}

uint8_t* LHelperSession::FrameBuffer() {
  if (flushed) {
    Fail(VIDEOHELPER_ERROR_STATE, kFlushedEncoder);
    return nullptr;
  }
  if (uint8_t* bytes = frames->HandOut()) return bytes;
  Fail(VIDEOHELPER_ERROR_MEMORY, "not enough memory for a picture");
  return nullptr;
}

videohelper_status LHelperSession::SendFrameBuffer(int64_t positionMs, unsigned flags) {
  if (flushed) return Fail(VIDEOHELPER_ERROR_STATE, kFlushedEncoder);
  if (!frames->HasHandedOut())
    return Fail(VIDEOHELPER_ERROR_ARGUMENT, "no frame buffer to send (videohelper_encoder_frame_buffer gives one)");
  // Given up only once the frame goes: a refusal before that leaves the buffer to the caller.
  return SendPicture(positionMs, flags, [&] { return frames->SendHandedOut(); });
}

videohelper_status LHelperSession::SendPicture(int64_t positionMs, unsigned flags,
                                               const std::function<xpc_object_t()>& makeValue) {
  // The helper drops, without a word, a frame before 0 or one whose frame time is not after the
  // previous frame's: such a frame is refused here, where the caller hears of it.
  if (positionMs < 0 || positionMs > INT32_MAX)
    return Fail(VIDEOHELPER_ERROR_ARGUMENT, "position " + std::to_string(positionMs) +
                                                " ms is out of range: positions are milliseconds from 0, below 2^31");
  int64_t frameIndex = LRescaleRational(positionMs, LRational{1, 1000}, frameDuration, kLRoundNearest);
  if (positionMs <= lastPositionMs)
    return Fail(VIDEOHELPER_ERROR_ARGUMENT, "position " + std::to_string(positionMs) +
                                                " ms does not come after the previous frame's, " +
                                                std::to_string(lastPositionMs) + " ms: positions must rise strictly");
  if (frameIndex <= lastFrameIndex)
    return Fail(VIDEOHELPER_ERROR_ARGUMENT,
                "position " + std::to_string(positionMs) + " ms falls on the frame time of the previous frame's, " +
                    std::to_string(lastPositionMs) + " ms (" + std::to_string(frameDuration.num) + "/" +
                    std::to_string(frameDuration.den) + " s a frame): positions must rise by about a frame");
  // The helper takes frames one at a time: a few unanswered frames keep both sides' memory bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (!(flags & VIDEOHELPER_FRAME_NONBLOCK)) client->Dispatch();
    std::unique_lock hold(client->lock);
    std::string message;
    videohelper_status ended = Ended(message);
    if (ended != VIDEOHELPER_OK) {
      hold.unlock();
      return Fail(ended, message);
    }
    if (unansweredFrames < kMostUnansweredFrames) {
      ++unansweredFrames;
      break;
    }
    if (flags & VIDEOHELPER_FRAME_NONBLOCK) {
      hold.unlock();
      return Fail(VIDEOHELPER_ERROR_AGAIN, "two frames are waiting for the helper's answer");
    }
    if (!client->WaitForChange(hold, deadline, true)) {
      hold.unlock();
      return Fail(VIDEOHELPER_ERROR_TIMEOUT, "no answer from the helper (ENCODE_FRAME_REPLY)");
    }
  }
  uint8_t formatImage[LImageFormat::kWireSize];
  LImageFormatToWire(sendFormat, formatImage);
  xpc_object_t picture = makeValue();
  if (!picture) {
    std::lock_guard hold(client->lock);
    --unansweredFrames;
    return Fail(VIDEOHELPER_ERROR_MEMORY, "not enough memory for a picture");
  }
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "ENCODE_FRAME", true);
  xpc_dictionary_set_uint64(message, "ENCODER_ID", encoderId);
  SetData(message, "IMAGE_FORMAT", formatImage, sizeof formatImage);
  xpc_dictionary_set_value(message, "IMAGE_BUFFER_DATA", picture);
  xpc_release(picture);
  xpc_dictionary_set_int64(message, "VIDEO_POSITION", positionMs);
  xpc_dictionary_set_bool(message, "ENCODE_FORCE_KEYFRAME", (flags & VIDEOHELPER_FRAME_KEY_FRAME) != 0);
  Send(message);
  lastPositionMs = positionMs;
  lastFrameIndex = frameIndex;
  return VIDEOHELPER_OK;
}

videohelper_status LHelperSession::Flush() {
  if (flushed) return flushStatus == VIDEOHELPER_OK ? VIDEOHELPER_OK : Fail(flushStatus, flushError);
  flushed = true;
  flushStatus = FlushStream();
  if (flushStatus != VIDEOHELPER_OK) flushError = error;
  return flushStatus;
}

videohelper_status LHelperSession::FlushStream() {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "ENCODE_FLUSH", true);
  xpc_dictionary_set_uint64(message, "ENCODER_ID", encoderId);
  Send(message);
  videohelper_status status = WaitForAnswer("ENCODE_FLUSH_REPLY", 90, true);
  if (status != VIDEOHELPER_OK) return status;
  // Every packet of the flushed frames came before the answer.
  client->Dispatch();
  std::lock_guard hold(client->lock);
  std::string reason;
  videohelper_status ended = Ended(reason);
  return ended == VIDEOHELPER_OK ? VIDEOHELPER_OK : Fail(ended, reason);
}

videohelper_status LHelperSession::Destroy() {
  {
    std::lock_guard hold(client->lock);
    if (lost) return Fail(VIDEOHELPER_ERROR_GONE, "the helper went away");
  }
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "ENCODE_DESTROY", true);
  xpc_dictionary_set_uint64(message, "ENCODER_ID", encoderId);
  Send(message);
  videohelper_status status = WaitForAnswer("ENCODE_DESTROY_REPLY", 30, true);
  client->Dispatch();
  return status;
}

videohelper_status LHelperSession::Shutdown() {
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "SHUTDOWN_HELPER", true);
  Send(message);
  return WaitForAnswer("SHUTDOWN_HELPER_REPLY", 5, false);
}
