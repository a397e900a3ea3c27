#include "encoderservice/LVideoEncoderNotify.h"

#include <malloc.h>

#include <cstring>
#include <string>

namespace {

// One received request, as the value walk leaves it.
struct Request {
  unsigned long encoderId = 0;
  int settingsType = -1;
  int position = 0;
  bool forceKeyFrame = false;
  const void* pixels = nullptr;
  unsigned long pixelBytes = 0;
  LVideoFormat videoFormat;
  LImageFormat imageFormat;
  LVideoOutputSettings::tagCodecData codecData{};
  bool hasCodecData = false;
  bool malformed = false;  // a payload longer than its record
  bool create = false, frame = false, flush = false, destroy = false, shutdown = false;
};

// Copies a payload into a record image of its fixed size: a shorter payload leaves the rest as
// the defaults, a longer one is refused.
bool CopyPayload(const LXPCDataListable& value, uint8_t* image, size_t imageSize) {
  if (value.nSize > imageSize || !value.nValue) return value.nSize <= imageSize;
  std::memcpy(image, reinterpret_cast<const void*>(value.nValue), value.nSize);
  return true;
}

Request Decode(const LList<LXPCDataListable>& values) {
  Request request;
  request.videoFormat.frameRate = 30.0;
  request.videoFormat.aspectRatio = {0, 0};
  for (auto it = values.Begin(); it; ++it) {
    const LXPCDataListable& value = *it;
    const std::string name = value.szName;
    if (name == "ENCODER_ID") {
      request.encoderId = uint32_t(value.nValue);  // numbers carry 32 bits
    } else if (name == "ENCODE_CREATE") {
      request.create = true;
    } else if (name == "CODEC_SETTINGS_TYPE") {
      request.settingsType = int32_t(value.nValue);
    } else if (name == "FFMPEG_CODEC_DATA") {
      uint8_t image[LVideoOutputSettings::tagCodecData::kWireSize] = {};
      request.hasCodecData = value.nSize == sizeof image && value.nValue;
      if (!CopyPayload(value, image, sizeof image)) request.malformed = true;
      if (request.hasCodecData) request.codecData = LCodecDataFromWire(image);
    } else if (name == "VIDEO_FORMAT") {
      uint8_t image[LVideoFormat::kWireSize];
      LVideoFormatToWire(request.videoFormat, image);
      if (!CopyPayload(value, image, sizeof image)) request.malformed = true;
      request.videoFormat = LVideoFormatFromWire(image);
    } else if (name == "ENCODE_FRAME") {
      request.frame = true;
    } else if (name == "VIDEO_POSITION") {
      request.position = int32_t(value.nValue);
    } else if (name == "IMAGE_BUFFER_DATA") {
      request.pixels = reinterpret_cast<const void*>(value.nValue);
      request.pixelBytes = value.nSize;
    } else if (name == "ENCODE_FORCE_KEYFRAME") {
      request.forceKeyFrame = value.nValue != 0;
    } else if (name == "IMAGE_FORMAT") {
      uint8_t image[LImageFormat::kWireSize];
      LImageFormatToWire(request.imageFormat, image);
      if (!CopyPayload(value, image, sizeof image)) request.malformed = true;
      request.imageFormat = LImageFormatFromWire(image);
      request.imageFormat.planePointers = 0;  // the pixels always come as contiguous planes
    } else if (name == "ENCODE_FLUSH") {
      request.flush = true;
    } else if (name == "ENCODE_DESTROY") {
      request.destroy = true;
    } else if (name == "SHUTDOWN_HELPER") {
      request.shutdown = true;
    }
  }
  return request;
}

// The optional keys of a creation (arVideoHelperEncoderTxKeys); an editor that sends none of them
// gets the encoder its output settings make.
LVideoEncoderOptions ReadEncoderOptions(const LList<LXPCDataListable>& values) {
  LVideoEncoderOptions options;
  const struct {
    const char* name;
    int32_t LVideoEncoderOptions::*field;
  } kNumbers[] = {{"VIDEO_BITRATE", &LVideoEncoderOptions::bitrateKbps},
                  {"VIDEO_MAX_BITRATE", &LVideoEncoderOptions::peakKbps},
                  {"VIDEO_BUFFER_SIZE", &LVideoEncoderOptions::bufferKbit},
                  {"VIDEO_MAX_LEVEL", &LVideoEncoderOptions::maxLevel},
                  {"VIDEO_BFRAMES", &LVideoEncoderOptions::bFrames},
                  {"VIDEO_COLOR_PRIMARIES", &LVideoEncoderOptions::colorPrimaries},
                  {"VIDEO_COLOR_TRANSFER", &LVideoEncoderOptions::colorTransfer},
                  {"VIDEO_COLOR_MATRIX", &LVideoEncoderOptions::colorMatrix},
                  {"VIDEO_COLOR_RANGE", &LVideoEncoderOptions::colorRange}};
  for (auto it = values.Begin(); it; ++it) {
    const char* name = it->szName;
    for (const auto& number : kNumbers)
      if (!std::strcmp(name, number.name)) options.*number.field = int32_t(it->nValue);
    if (!std::strcmp(name, "VIDEO_FRAME_RATE_NUM")) options.frameRate.num = int32_t(it->nValue);
    if (!std::strcmp(name, "VIDEO_FRAME_RATE_DEN")) options.frameRate.den = int32_t(it->nValue);
    if (!std::strcmp(name, "VIDEO_PRESET") && it->nValue)
      options.preset = std::string(reinterpret_cast<const char*>(it->nValue)).substr(0, 32);
  }
  return options;
}

}  // namespace

LVideoEncoderNotify::~LVideoEncoderNotify() {
  while (LVideoEncoderQuickTime* encoder = encoders.head) {
    encoders.head = encoder->next;
    delete encoder;
  }
}

LVideoOutputSettings::tagQTV& LVideoEncoderNotify::CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& destination,
                                                                        const LVideoOutputSettings::tagQTV& source) {
  ::CopyQuickTimeSettings(destination, source);
  return destination;
}

void LVideoEncoderNotify::AnswerLocked(long connection, const char* replyKey, bool result) {
  if (!xpcServer) return;
  LList<LXPCDataListable> values;
  values.AddBottom(CreateXPCData(replyKey, LXPCDataTypeBool, result ? 1 : 0));
  xpcServer->SendMessage(connection, values, false);
}

void LVideoEncoderNotify::Answer(long connection, const char* replyKey, bool result) {
  std::lock_guard<std::mutex> hold(registryLock);
  AnswerLocked(connection, replyKey, result);
}

LVideoEncoderQuickTime* LVideoEncoderNotify::Find(unsigned long encoderId) {
  for (LVideoEncoderQuickTime* encoder = encoders.head; encoder; encoder = encoder->next)
    if (encoder->encoderId == encoderId) return encoder;
  return nullptr;
}

LVideoEncoderQuickTime* LVideoEncoderNotify::Acquire(unsigned long encoderId) {
  std::lock_guard<std::mutex> hold(registryLock);
  LVideoEncoderQuickTime* encoder = ending ? nullptr : Find(encoderId);
  if (encoder) ++users[encoder];
  return encoder;
}

void LVideoEncoderNotify::Release(LVideoEncoderQuickTime* encoder) {
  {
    std::lock_guard<std::mutex> hold(registryLock);
    auto found = users.find(encoder);
    if (found != users.end() && --found->second == 0) users.erase(found);
  }
  released.notify_all();
}

void LVideoEncoderNotify::UnlinkAndStop(LVideoEncoderQuickTime* encoder, LList<LVideoEncoderQuickTime>& doomed) {
  LVideoEncoderQuickTime* previous = nullptr;
  LListUnlink(encoders.head, encoder, previous);
  encoder->DisableSending();
  encoder->StopThreadSoon();  // a frame waiting for a slot, a gap being filled or a flush gives up
  encoder->next = doomed.head;
  doomed.head = encoder;
}

void LVideoEncoderNotify::WaitUnused(std::unique_lock<std::mutex>& hold, const LList<LVideoEncoderQuickTime>& doomed) {
  released.wait(hold, [&] {
    for (LVideoEncoderQuickTime* encoder = doomed.head; encoder; encoder = encoder->next)
      if (users.count(encoder)) return false;
    return true;
  });
}

void LVideoEncoderNotify::Dispose(LList<LVideoEncoderQuickTime>& doomed) {
  if (!doomed.head) return;
  while (LVideoEncoderQuickTime* encoder = doomed.head) {
    doomed.head = encoder->next;
    delete encoder;  // waits for its thread: outside the registry lock
  }
  // Freed pictures are kept in the heap while encoders run (LKeepFreedPicturesMapped); with none
  // left they go back to the system, so an idle helper stays small.
  if (!HasEncoders()) malloc_trim(0);
}

bool LVideoEncoderNotify::HasEncoders() {
  std::lock_guard<std::mutex> hold(registryLock);
  return encoders.head != nullptr;
}

bool LVideoEncoderNotify::IsEnding() {
  std::lock_guard<std::mutex> hold(registryLock);
  return ending;
}

void LVideoEncoderNotify::EndSending() {
  std::lock_guard<std::mutex> hold(registryLock);
  ending = true;
  xpcServer = nullptr;
  for (LVideoEncoderQuickTime* encoder = encoders.head; encoder; encoder = encoder->next) {
    encoder->DisableSending();
    encoder->StopThreadSoon();
  }
}

void LVideoEncoderNotify::EvMessageReceived(long connection, long, const LList<LXPCDataListable>& values) {
  Request request = Decode(values);
  if (IsEnding()) return;  // the helper is going: nothing more is served or answered
  if (request.create) {
    std::string problem = request.malformed      ? "a payload is longer than its record"
                          : !request.hasCodecData ? "no FFMPEG_CODEC_DATA of 68 bytes"
                                                  : "";
    bool created = problem.empty() && CreateEncoder(request.settingsType, request.codecData, request.videoFormat,
                                                    connection, ReadEncoderOptions(values), &problem);
    if (!created) AnswerRefusedCreate(connection, problem);
  } else if (request.frame && request.pixels) {
    if (request.malformed || !EncodeFrame(request.pixels, request.imageFormat, request.pixelBytes, request.position,
                                          request.forceKeyFrame, request.encoderId))
      Answer(connection, "ENCODE_FRAME_REPLY", false);
  } else if (request.flush) {
    if (!FlushEncoder(request.encoderId)) Answer(connection, "ENCODE_FLUSH_REPLY", false);
  } else if (request.destroy) {
    if (!DestroyEncoder(request.encoderId)) Answer(connection, "ENCODE_DESTROY_REPLY", false);
  } else if (request.shutdown) {
    Answer(connection, "SHUTDOWN_HELPER_REPLY", true);
  }
  if (request.shutdown && delegate) delegate->shutdownHelper();
}

void LVideoEncoderNotify::AnswerRefusedCreate(long connection, const std::string& problem) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (!xpcServer) return;
  LList<LXPCDataListable> values;
  values.AddBottom(CreateXPCData("ENCODE_CREATE_REPLY", LXPCDataTypeBool, 0));
  if (!problem.empty()) values.AddBottom(CreateXPCData("ENCODE_ERROR_TEXT", LXPCDataTypeString, long(problem.c_str())));
  xpcServer->SendMessage(connection, values, false);
}

bool LVideoEncoderNotify::CreateEncoder(int settingsType, const LVideoOutputSettings::tagCodecData& codecData,
                                        LVideoFormat& videoFormat, long connection, const LVideoEncoderOptions& options,
                                        std::string* problem) {
  auto refuse = [problem](const std::string& why) {
    if (problem) *problem = why;
    return false;
  };
  // Creates run one at a time, so that identifiers are given in order and a failed create can give
  // its number back; the registry stays free meanwhile for the other editors' frames.
  std::lock_guard<std::mutex> serialise(createLock);
  LVideoOutputSettings settings;
  settings.Load(settingsType, "VideoOutput");
  LVideoOutputSettings::tagQTV* qtv = LVideoEncoderQuickTime::QuickTimeSettingsFor(settings);
  if (!qtv) return refuse("settings type " + std::to_string(settingsType) + " is not served (0, 4, 5, 6, 13, 15 are)");
  CopyQuickTimeSettings(*qtv, codecData.qtv);
  // Sizes the encoder could not take are refused before anything is built.
  if (videoFormat.width <= 0 || videoFormat.height <= 0 || videoFormat.width > 16384 || videoFormat.height > 16384)
    return refuse("a picture of " + std::to_string(videoFormat.width) + "x" + std::to_string(videoFormat.height) +
                  " cannot be encoded (2 to 16384 pixels each way)");
  uint32_t identifier;
  LXPCServerBase* server;
  {
    std::lock_guard<std::mutex> hold(registryLock);
    if (ending) return refuse("the helper is ending");
    identifier = ++lastEncoderId;
    server = xpcServer;
  }
  auto* encoder = new LVideoEncoderQuickTime(settings, videoFormat, server, connection, identifier, options);
  std::unique_lock<std::mutex> hold(registryLock);
  if (encoder->hasError || ending) {
    std::string why = ending ? "the helper is ending" : encoder->problem;
    --lastEncoderId;
    hold.unlock();
    delete encoder;
    return refuse(why);
  }
  encoder->next = encoders.head;
  encoders.head = encoder;
  if (xpcServer) {
    uint8_t format[LVideoFormat::kWireSize];
    LVideoFormatToWire(videoFormat, format);
    LList<LXPCDataListable> values;
    values.AddBottom(CreateXPCData("ENCODE_CREATE_REPLY", LXPCDataTypeBool, 1));
    values.AddBottom(CreateXPCData("ENCODER_ID", LXPCDataTypeUInt64, long(identifier)));
    values.AddBottom(CreateXPCData("VIDEO_FORMAT", LXPCDataTypeData, long(format), sizeof format));
    std::string notes;
    for (const std::string& note : encoder->notes) notes += note + "\n";
    if (!notes.empty()) values.AddBottom(CreateXPCData("ENCODE_NOTES", LXPCDataTypeString, long(notes.c_str())));
    xpcServer->SendMessage(connection, values, false);
  }
  return true;
}

bool LVideoEncoderNotify::EncodeFrame(const void* pixels, const LImageFormat& imageFormat, unsigned long pixelBytes,
                                      int position, bool forceKeyFrame, unsigned long encoderId) {
  if (!pixels) return false;
  LImageFormat format = imageFormat;
  format.planePointers = 0;
  if (format.format == PF_NONE || format.width < 1 || format.height < 1 || format.stride == 0) return false;
  bool planar = format.format == PF_YUV420P || format.format == PF_YUVJ420P;
  if (planar && (format.strideU == 0 || format.strideV == 0)) return false;
  // Rows and planes must fit their pitches, and the bytes must be exactly what the format describes.
  if (!format.IsConsistent() || format.CalculateBufferSize64() != uint64_t(pixelBytes)) return false;
  LVideoEncoderQuickTime* encoder = Acquire(encoderId);
  if (!encoder) return false;
  Answer(encoder->connection, "ENCODE_FRAME_REPLY", true);
  // The encoder copies (or converts) the picture into a buffer of its own at once, so it reads the
  // message's bytes where they are instead of through one more copy. Its wait for a free slot
  // holds no lock of the registry.
  LVideoFrame frame;
  frame.SetFormat(format);
  frame.position = position;
  frame.store.Assign(new LImageBufferStoreBorrowed(static_cast<uint8_t*>(const_cast<void*>(pixels)), pixelBytes));
  bool encoded = encoder->Encode(frame, forceKeyFrame);
  frame.ReleaseStorage();
  Release(encoder);
  return encoded;
}

bool LVideoEncoderNotify::FlushEncoder(unsigned long encoderId) {
  LVideoEncoderQuickTime* encoder = Acquire(encoderId);
  if (!encoder) return false;
  bool flushed = encoder->Flush();
  if (flushed) Answer(encoder->connection, "ENCODE_FLUSH_REPLY", true);
  Release(encoder);
  return flushed;
}

bool LVideoEncoderNotify::DestroyEncoder(unsigned long encoderId) {
  LList<LVideoEncoderQuickTime> doomed;
  {
    std::unique_lock<std::mutex> hold(registryLock);
    LVideoEncoderQuickTime* encoder = ending ? nullptr : Find(encoderId);
    if (!encoder) return false;
    UnlinkAndStop(encoder, doomed);
    AnswerLocked(encoder->connection, "ENCODE_DESTROY_REPLY", true);  // the last message about this encoder
    WaitUnused(hold, doomed);
  }
  Dispose(doomed);
  return true;
}

void LVideoEncoderNotify::EvConnectionError(long connection, LXPCErrorType error) {
  if (error == LXPCErrorTypeInterrupted) return;  // the connection stays, and so do its encoders
  LList<LVideoEncoderQuickTime> doomed;
  {
    std::unique_lock<std::mutex> hold(registryLock);
    if (xpcServer) xpcServer->Disconnect(connection);
    for (LVideoEncoderQuickTime* encoder = encoders.head; encoder;) {
      LVideoEncoderQuickTime* following = encoder->next;
      if (encoder->connection == connection) UnlinkAndStop(encoder, doomed);
      encoder = following;
    }
    WaitUnused(hold, doomed);
  }
  Dispose(doomed);
}
