/*
 * Reads one editor message into an LVideoEncoderRequest, and holds the checks the service applies
 * again before it acts. LReadEncoderRequest picks the request kind from its flags. A per-kind
 * reader then pulls that kind's keys through Reader, which looks values up by name, checks their
 * kind and range, and keeps only the first problem in request.problem. Readers stop at the first
 * failure, so later fields keep their defaults; the service serves a request only when that
 * problem is empty.
 */
#include "encoderservice/LVideoEncoderRequest.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "quicktime/LVideoEncoderQuickTime.h"

namespace {

// Text longer than the 255 characters the buffer holds is cut off by snprintf.
std::string Format(const char* layout, auto... arguments) {
  char text[256];
  std::snprintf(text, sizeof text, layout, arguments...);
  return text;
}

// Names a value's kind for problem texts; kinds without a case read "a value of another kind".
const char* TypeName(LXPCDataType type) {
  switch (type) {
    case LXPCDataTypeBool: return "a bool";
    case LXPCDataTypeInt64: return "an int64";
    case LXPCDataTypeUInt64: return "a uint64";
    case LXPCDataTypeDouble: return "a double";
    case LXPCDataTypeDate: return "a date";
    case LXPCDataTypeData: return "data";
    case LXPCDataTypeUUID: return "a UUID";
    case LXPCDataTypeString: return "a string";
    case LXPCDataTypeFileDescriptor: return "a file descriptor";
    default: return "a value of another kind";
  }
}

// The values of one message by name, and the first problem found with them: every read after a
// failed one leaves the problem as it is.
class Reader {
 public:
  // problem refers to the caller's string (the request's problem), so every Fail writes there.
  explicit Reader(const LList<LXPCDataListable>& values, std::string& firstProblem) : list(values), problem(firstProblem) {}

  // Linear search; when a key appears twice, the first value is the one read.
  const LXPCDataListable* Find(const char* key) const {
    for (auto it = list.Begin(); it; ++it)
      if (!std::strcmp(it->szName, key)) return &*it;
    return nullptr;
  }

  // Only the first failure is kept, and false is always returned, so callers can write return
  // reader.Fail(...).
  bool Fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
    return false;
  }

  // A value of the given kind, or a problem naming the kind it has.
  const LXPCDataListable* OfType(const char* key, LXPCDataType type) {
    // An absent key gives null with no problem; only a value of the wrong kind is a failure.
    const LXPCDataListable* value = Find(key);
    if (!value || value->eSentType == type) return value;
    Fail(Format("%s must be %s; it is %s", key, TypeName(type), TypeName(value->eSentType)));
    return nullptr;
  }

  // A signed number within [lowest, highest]; an absent one leaves number as it is.
  bool Signed(const char* key, int64_t lowest, int64_t highest, int64_t& number) {
    // number keeps its earlier value when the key is absent. For example, VIDEO_BFRAMES sent as
    // int64 20 against 0 to 16 fails with "VIDEO_BFRAMES 20 is out of range (0 to 16)", and number
    // is untouched.
    if (!Find(key)) return true;
    const LXPCDataListable* value = OfType(key, LXPCDataTypeInt64);
    if (!value) return false;
    if (value->nSentValue < lowest || value->nSentValue > highest)
      return Fail(Format("%s %lld is out of range (%lld to %lld)", key, (long long)value->nSentValue,
                         (long long)lowest, (long long)highest));
    number = value->nSentValue;
    return true;
  }

  // A text of at most longest bytes; an absent one leaves text as it is.
  bool Text(const char* key, size_t longest, std::string& text) {
    if (!Find(key)) return true;
    const LXPCDataListable* value = OfType(key, LXPCDataTypeString);
    if (!value) return false;
    const char* characters = reinterpret_cast<const char*>(value->nValue);
    if (!characters) return Fail(Format("%s is not a text", key));
    // strnlen looks at no more than longest + 1 bytes, which is enough to spot a text that is too
    // long: with longest 32, a 40-character text stops at 33 and is refused.
    size_t length = strnlen(characters, longest + 1);
    if (length > longest) return Fail(Format("%s is longer than %zu characters", key, longest));
    text.assign(characters, length);
    return true;
  }

  // An identifier: a uint64 that fits 32 bits. Required.
  bool Identifier(const char* key, uint32_t& identifier) {
    // Unlike the other readers, an absent identifier is a failure. The uint64 is checked against
    // 32 bits before it is narrowed, so 4294967296 is refused rather than read as 0.
    if (!Find(key)) return Fail(Format("%s is missing", key));
    const LXPCDataListable* value = OfType(key, LXPCDataTypeUInt64);
    if (!value) return false;
    uint64_t number = uint64_t(value->nSentValue);
    if (number > 0xFFFFFFFFu) return Fail(Format("%s %llu is out of range (at most 4294967295)", key, (unsigned long long)number));
    identifier = uint32_t(number);
    return true;
  }

  // A record image of a fixed size: a shorter payload leaves the rest of image as it was, a longer
  // one is refused. required: it must be there, whole.
  bool Record(const char* key, uint8_t* image, size_t size, bool required) {
    // Callers fill image with the current field values first, so a shorter payload keeps the
    // defaults for the bytes it leaves out. Any payload longer than size is refused before the
    // copy, which keeps memcpy within image; a required one must match size exactly.
    if (!Find(key)) return required ? Fail(Format("%s is missing", key)) : true;
    const LXPCDataListable* value = OfType(key, LXPCDataTypeData);
    if (!value) return false;
    if (value->nSize > size) return Fail(Format("%s is %u bytes, longer than its %zu-byte record", key, value->nSize, size));
    if (required && value->nSize != size) return Fail(Format("%s is %u bytes; it must be %zu", key, value->nSize, size));
    if (value->nSize && value->nValue) std::memcpy(image, reinterpret_cast<const void*>(value->nValue), value->nSize);
    return true;
  }

  // A flag asks for its request only when it is a bool and true.
  enum class Flag { Absent, Off, On, WrongType };
  // Tells a wrong kind apart from false, so callers can refuse the first and ignore the second.
  Flag ReadFlag(const char* key) const {
    const LXPCDataListable* value = Find(key);
    if (!value) return Flag::Absent;
    if (value->eSentType != LXPCDataTypeBool) return Flag::WrongType;
    return value->nSentValue ? Flag::On : Flag::Off;
  }

 private:
  const LList<LXPCDataListable>& list;
  std::string& problem;
};

// The optional keys of a create: what the editor asks of the encoder beyond its output settings.
// Each is checked on its own here, and all of them together against the output type.
void ReadEncoderOptions(Reader& reader, LVideoEncoderRequest& request) {
  // Each numeric option starts from its current value, so an absent key keeps the default; the
  // first key that fails stops the reading.
  LVideoEncoderOptions& options = request.options;
  constexpr int64_t kMostKbps = LVideoEncoderQuickTime::kMostKbps;
  // Each row names a key, its allowed range and the int32 field it fills through a pointer to
  // member.
  const struct {
    const char* key;
    int64_t lowest, highest;
    int32_t LVideoEncoderOptions::*field;
  } kNumbers[] = {{"VIDEO_BITRATE", 1, kMostKbps, &LVideoEncoderOptions::bitrateKbps},
                  {"VIDEO_MAX_BITRATE", 1, kMostKbps, &LVideoEncoderOptions::peakKbps},
                  {"VIDEO_BUFFER_SIZE", 1, kMostKbps, &LVideoEncoderOptions::bufferKbit},
                  {"VIDEO_MAX_LEVEL", 9, 62, &LVideoEncoderOptions::maxLevel},  // level_idc: 1b (9) to 6.2
                  {"VIDEO_BFRAMES", 0, 16, &LVideoEncoderOptions::bFrames},
                  {"VIDEO_COLOR_PRIMARIES", 0, 255, &LVideoEncoderOptions::colorPrimaries},
                  {"VIDEO_COLOR_TRANSFER", 0, 255, &LVideoEncoderOptions::colorTransfer},
                  {"VIDEO_COLOR_MATRIX", 0, 255, &LVideoEncoderOptions::colorMatrix},
                  {"VIDEO_COLOR_RANGE", 0, 1, &LVideoEncoderOptions::colorRange}};
  for (const auto& number : kNumbers) {
    int64_t value = options.*number.field;
    if (!reader.Signed(number.key, number.lowest, number.highest, value)) return;
    options.*number.field = int32_t(value);
  }
  // The frame rate as a fraction: both terms or neither, and a rate the encoder is made for.
  bool hasNum = reader.Find("VIDEO_FRAME_RATE_NUM"), hasDen = reader.Find("VIDEO_FRAME_RATE_DEN");
  // One term without the other is refused before either is read.
  if (hasNum != hasDen) {
    reader.Fail(hasNum ? "VIDEO_FRAME_RATE_NUM needs VIDEO_FRAME_RATE_DEN" : "VIDEO_FRAME_RATE_DEN needs VIDEO_FRAME_RATE_NUM");
    return;
  }
  if (hasNum) {
    int64_t num = 0, den = 0;
    // A range starting at 1 keeps both terms positive and den from being zero. For example,
    // 30000/1001 gives about 29.97 frames per second, which is then checked against the encoder's
    // bounds.
    if (!reader.Signed("VIDEO_FRAME_RATE_NUM", 1, INT32_MAX, num) || !reader.Signed("VIDEO_FRAME_RATE_DEN", 1, INT32_MAX, den))
      return;
    double rate = double(num) / double(den);
    if (rate < kLEncoderMinFrameRate || rate > kLEncoderMaxFrameRate) {
      reader.Fail(Format("VIDEO_FRAME_RATE_NUM/VIDEO_FRAME_RATE_DEN %lld/%lld is outside %g to %g frames per second",
                         (long long)num, (long long)den, kLEncoderMinFrameRate, kLEncoderMaxFrameRate));
      return;
    }
    options.frameRate = {int32_t(num), int32_t(den)};
  }
  // The preset may be at most 32 bytes. The combined check against the output type runs only once
  // every option has been read without a problem.
  if (!reader.Text("VIDEO_PRESET", 32, options.preset)) return;
  std::string problem = LVideoEncoderQuickTime::OptionsProblem(options, request.settingsType);
  if (!problem.empty()) reader.Fail(problem);
}

void ReadCreate(Reader& reader, LVideoEncoderRequest& request) {
  // type starts at -1. Signed succeeds on an absent key, so the key's presence is checked right
  // after.
  int64_t type = -1;
  if (!reader.Signed("CODEC_SETTINGS_TYPE", INT32_MIN, INT32_MAX, type)) return;
  if (!reader.Find("CODEC_SETTINGS_TYPE")) {
    reader.Fail("CODEC_SETTINGS_TYPE is missing");
    return;
  }
  request.settingsType = int32_t(type);
  std::string problem = LEncoderSettingsTypeProblem(request.settingsType);
  if (!problem.empty()) {
    reader.Fail(problem);
    return;
  }
  // Without the codec data the QuickTime settings would be undefined.
  uint8_t codec[LVideoOutputSettings::tagCodecData::kWireSize] = {};
  // The buffer is zero-filled, and the record is required, so FFMPEG_CODEC_DATA must be exactly
  // kWireSize bytes.
  if (!reader.Record("FFMPEG_CODEC_DATA", codec, sizeof codec, true)) return;
  request.codecData = LCodecDataFromWire(codec);
  uint8_t format[LVideoFormat::kWireSize];
  // The buffer starts as the wire form of the defaults LReadEncoderRequest set (30 frames per
  // second, aspect 0:0), so an absent or short VIDEO_FORMAT keeps them.
  LVideoFormatToWire(request.videoFormat, format);
  if (!reader.Record("VIDEO_FORMAT", format, sizeof format, false)) return;
  request.videoFormat = LVideoFormatFromWire(format);
  // An impossible size or rate is refused at read time; CreateEncoder checks the format again.
  problem = LEncoderVideoFormatProblem(request.videoFormat);
  if (!problem.empty()) {
    reader.Fail(problem);
    return;
  }
  ReadEncoderOptions(reader, request);
}

void ReadFrame(Reader& reader, LVideoEncoderRequest& request) {
  // Missing pixels are reported first, with a message of their own, before the identifier is read.
  if (!reader.Find("IMAGE_BUFFER_DATA")) {
    reader.Fail("ENCODE_FRAME without IMAGE_BUFFER_DATA: there are no pixels to encode");
    return;
  }
  if (!reader.Identifier("ENCODER_ID", request.encoderId)) return;
  uint8_t format[LImageFormat::kWireSize];
  // Filled with the defaults, as in ReadCreate, because IMAGE_FORMAT may be absent or short.
  LImageFormatToWire(request.imageFormat, format);
  if (!reader.Record("IMAGE_FORMAT", format, sizeof format, false)) return;
  request.imageFormat = LImageFormatFromWire(format);
  request.imageFormat.planePointers = 0;  // the pixels always come as contiguous planes
  const LXPCDataListable* pixels = reader.OfType("IMAGE_BUFFER_DATA", LXPCDataTypeData);
  if (!pixels) return;
  // pixels points into the message's value; pixelValue keeps that value, so the service can hold a
  // reference to it instead of copying.
  request.pixels = reinterpret_cast<const void*>(pixels->nValue);
  request.pixelBytes = pixels->nSize;
  request.pixelValue = pixels->pValue;
  // An absent VIDEO_POSITION reads as 0.
  int64_t position = 0;
  if (!reader.Signed("VIDEO_POSITION", INT32_MIN, INT32_MAX, position)) return;
  request.position = int32_t(position);
  Reader::Flag force = reader.ReadFlag("ENCODE_FORCE_KEYFRAME");
  // A flag of the wrong kind goes through OfType only to record the problem that names its kind.
  if (force == Reader::Flag::WrongType) {
    reader.OfType("ENCODE_FORCE_KEYFRAME", LXPCDataTypeBool);
    return;
  }
  request.forceKeyFrame = force == Reader::Flag::On;
  // Last, the byte count must match what the image format describes.
  std::string problem = LEncoderFrameProblem(request.imageFormat, request.pixelBytes);
  if (!problem.empty()) reader.Fail(problem);
}

}  // namespace

// Kind None has no reply key, which makes the service answer with ENCODE_ERROR.
const char* LVideoEncoderRequest::ReplyKey() const {
  switch (kind) {
    case LEncoderRequestKind::Create: return "ENCODE_CREATE_REPLY";
    case LEncoderRequestKind::Frame: return "ENCODE_FRAME_REPLY";
    case LEncoderRequestKind::Flush: return "ENCODE_FLUSH_REPLY";
    case LEncoderRequestKind::Destroy: return "ENCODE_DESTROY_REPLY";
    case LEncoderRequestKind::Shutdown: return "SHUTDOWN_HELPER_REPLY";
    default: return nullptr;
  }
}

LVideoEncoderRequest LReadEncoderRequest(const LList<LXPCDataListable>& values) {
  LVideoEncoderRequest request;
  // Defaults for a create whose VIDEO_FORMAT is absent or short.
  request.videoFormat.frameRate = 30.0;
  request.videoFormat.aspectRatio = {0, 0};
  Reader reader(values, request.problem);

  struct Request {
    const char* flag;
    LEncoderRequestKind kind;
    Reader::Flag state;
  } requests[] = {{"ENCODE_CREATE", LEncoderRequestKind::Create, {}},
                  {"ENCODE_FRAME", LEncoderRequestKind::Frame, {}},
                  {"ENCODE_FLUSH", LEncoderRequestKind::Flush, {}},
                  {"ENCODE_DESTROY", LEncoderRequestKind::Destroy, {}},
                  {"SHUTDOWN_HELPER", LEncoderRequestKind::Shutdown, {}}};
  // Every flag is read before any is acted on, so a flag of the wrong kind anywhere in the table
  // refuses the whole message.
  for (Request& r : requests) r.state = reader.ReadFlag(r.flag);
  // A flag that is not a bool makes the message unreadable: nothing in it is done.
  for (const Request& r : requests) {
    if (r.state != Reader::Flag::WrongType) continue;
    // The first wrong-kind flag in table order decides: its kind is set, so the refusal goes under
    // its reply key, and OfType records the problem.
    request.kind = r.kind;
    reader.OfType(r.flag, LXPCDataTypeBool);
    return request;
  }
  auto on = [&](LEncoderRequestKind kind) {
    for (const Request& r : requests)
      if (r.kind == kind) return r.state == Reader::Flag::On;
    return false;
  };
  // shutdown is kept apart from kind, so a shutdown flag beside another request still ends the
  // connection after that request.
  request.shutdown = on(LEncoderRequestKind::Shutdown);
  bool pixels = reader.Find("IMAGE_BUFFER_DATA") != nullptr;
  // The order of precedence is create, frame with pixels, flush, destroy, shutdown, then frame
  // without pixels; false flags count as absent. For example, ENCODE_FRAME and ENCODE_FLUSH both
  // true without IMAGE_BUFFER_DATA make a flush, and with pixels a frame.
  if (on(LEncoderRequestKind::Create))
    request.kind = LEncoderRequestKind::Create;
  else if (on(LEncoderRequestKind::Frame) && pixels)
    request.kind = LEncoderRequestKind::Frame;
  else if (on(LEncoderRequestKind::Flush))
    request.kind = LEncoderRequestKind::Flush;
  else if (on(LEncoderRequestKind::Destroy))
    request.kind = LEncoderRequestKind::Destroy;
  else if (request.shutdown)
    request.kind = LEncoderRequestKind::Shutdown;
  else if (on(LEncoderRequestKind::Frame))
    request.kind = LEncoderRequestKind::Frame;  // without pixels: refused below

  switch (request.kind) {
    case LEncoderRequestKind::Create: ReadCreate(reader, request); break;
    case LEncoderRequestKind::Frame: ReadFrame(reader, request); break;
    case LEncoderRequestKind::Flush:
    // Flush and destroy need only the identifier.
    case LEncoderRequestKind::Destroy: reader.Identifier("ENCODER_ID", request.encoderId); break;
    case LEncoderRequestKind::Shutdown: break;
    case LEncoderRequestKind::None:
      // The problem is set, so the service answers with ENCODE_ERROR.
      reader.Fail("the message asks for nothing: none of ENCODE_CREATE, ENCODE_FRAME, ENCODE_FLUSH, ENCODE_DESTROY "
                  "and SHUTDOWN_HELPER is true");
      break;
  }
  return request;
}

std::string LEncoderSettingsTypeProblem(int32_t type) {
  LVideoOutputSettings settings;
  settings.type = type;
  // Accepts a type exactly when QuickTimeSettingsFor finds settings for it; CreateEncoder
  // dereferences the same lookup.
  if (LVideoEncoderQuickTime::QuickTimeSettingsFor(settings)) return "";
  return Format("CODEC_SETTINGS_TYPE %d is not an output type the encoder serves (0, 4, 5, 6, 13 or 15)", type);
}

std::string LEncoderVideoFormatProblem(const LVideoFormat& format) {
  double rate = format.frameRate;
  // isfinite catches NaN, which would otherwise pass both comparisons because they are false for
  // NaN.
  if (!std::isfinite(rate) || rate < kLEncoderMinFrameRate || rate > kLEncoderMaxFrameRate)
    return Format("VIDEO_FORMAT's frame rate %g is outside %g to %g frames per second", rate, kLEncoderMinFrameRate,
                  kLEncoderMaxFrameRate);
  int32_t width = format.width, height = format.height;
  if (width < kLEncoderMinSide || height < kLEncoderMinSide || width > kLEncoderMaxSide || height > kLEncoderMaxSide)
    return Format("VIDEO_FORMAT's picture size %d x %d is outside %d to %d on a side", width, height, kLEncoderMinSide,
                  kLEncoderMaxSide);
  // The product is taken in 64 bits, so two int32 sides cannot overflow it.
  if (int64_t(width) * height > kLEncoderMaxPixels)
    return Format("VIDEO_FORMAT's picture size %d x %d is larger than the 8192 x 4320 pixels the H.264 levels allow", width, height);
  // Bit 0 is set if either side is odd, so 1920 x 1081 is refused.
  if ((width | height) & 1)
    return Format("VIDEO_FORMAT's picture size %d x %d is odd: 4:2:0 needs an even width and height", width, height);
  return "";
}

std::string LEncoderFrameProblem(const LImageFormat& format, uint64_t bytes) {
  // The checks run in order: pixel format, size, strides, consistency, then byte count; the first
  // that fails is reported.
  if (format.format == PF_NONE) return "IMAGE_FORMAT has no pixel format";
  if (format.width < 1 || format.height < 1)
    return Format("IMAGE_FORMAT's picture size %d x %d is empty", format.width, format.height);
  // Only the two 4:2:0 planar formats have chroma strides that must be non-zero.
  bool planar = format.format == PF_YUV420P || format.format == PF_YUVJ420P;
  if (format.stride == 0 || (planar && (format.strideU == 0 || format.strideV == 0)))
    return "IMAGE_FORMAT has a stride of 0";
  // Rows and planes must fit their pitches, and the bytes must be exactly what the format describes.
  if (!format.IsConsistent())
    return "IMAGE_FORMAT does not hold together: rows wider than their stride, or chroma planes that do not fit";
  uint64_t expected = format.CalculateBufferSize64();
  // The count must match exactly; a buffer with bytes to spare is refused just as a short one is.
  if (expected != bytes)
    return Format("IMAGE_BUFFER_DATA is %llu bytes; IMAGE_FORMAT describes %llu", (unsigned long long)bytes,
                  (unsigned long long)expected);
  return "";
}
