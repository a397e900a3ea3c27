// The compression session on libx264, and the pixel buffers it reads.

#include <stdint.h>
#include <x264.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "image/LConvertPixelFormat.h"
#include "platform/quicktime/LEncodedFrame.h"
#include "platform/quicktime/QuickTime.h"

// A reference-counted view of caller memory: it starts with one reference, CVPixelBufferRetain
// adds one, and the release that drops the last one calls releaseCallback with releaseRefCon and
// base, then deletes the record.
struct LPixelBuffer {
  std::atomic<int> references{1};
  size_t width = 0;
  size_t height = 0;
  OSType format = 0;
  uint8_t* base = nullptr;
  size_t bytesPerRow = 0;
  CVPixelBufferReleaseBytesCallback releaseCallback = nullptr;
  void* releaseRefCon = nullptr;
};

struct LCompressionFrameOptions {
  bool forceKeyFrame = false;
};

// One encoder and what it needs between calls: the x264 handle closed by the destructor, the
// picture size every frame must match, the 'avcC' record built once at creation, and two
// conversion pictures reused by every frame.
struct LCompressionSession {
  x264_t* encoder = nullptr;
  // Zeroed, so without an output record the callback is null and Deliver hands out nothing.
  ICMEncodedFrameOutputRecord output{};
  int width = 0;
  int height = 0;
  std::vector<uint8_t> avcC;
  LImageBuffer picture;  // the 4:2:0 picture handed to x264
  LImageBuffer staging;  // B8G8R8A8, for inputs without a direct converter
  LCompressionSessionStream stream;
  // x264's messages while the session is made: errors say why it failed, warnings what it changed.
  // Later messages (while encoding) are dropped: the helper writes no log. x264's own threads may
  // log too, hence the lock.
  std::mutex logLock;
  bool collecting = true;  // under logLock
  std::vector<std::string> errors;

  ~LCompressionSession() {
    if (encoder) x264_encoder_close(encoder);
  }
};

// ---- pixel buffers ----

OSStatus CVPixelBufferCreateWithBytes(void*, size_t width, size_t height, OSType pixelFormat, void* baseAddress,
                                      size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void* releaseRefCon, const void*, CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut || !baseAddress || width == 0 || height == 0 || bytesPerRow == 0) return paramErr;
  auto* buffer = new LPixelBuffer;
  buffer->width = width;
  buffer->height = height;
  buffer->format = pixelFormat;
  buffer->base = static_cast<uint8_t*>(baseAddress);
  buffer->bytesPerRow = bytesPerRow;
  buffer->releaseCallback = releaseCallback;
  buffer->releaseRefCon = releaseRefCon;
  *pixelBufferOut = buffer;
  return noErr;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer) buffer->references.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  // fetch_sub returns the count before the decrement, so only the call taking it from 1 to 0
  // frees; acq_rel orders other threads' last uses before the callback and delete.
  if (!buffer || buffer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (buffer->releaseCallback) buffer->releaseCallback(buffer->releaseRefCon, buffer->base);
  delete buffer;
}

// ---- options ----

const char* const kLCompressionPresets[10] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                              "medium",    "slow",      "slower",   "veryslow", "placebo"};

// Options start at LCompressionSessionOptions' defaults; each setter below validates its value and
// leaves the options unchanged when it returns paramErr.
OSStatus ICMCompressionSessionOptionsCreate(void*, ICMCompressionSessionOptionsRef* optionsOut) {
  if (!optionsOut) return paramErr;
  *optionsOut = new LCompressionSessionOptions;
  return noErr;
}

// Temporal compression, frame-time changes and durations are what the session always does.
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options, bool) {
  return options ? noErr : paramErr;
}
OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef options, bool) {
  return options ? noErr : paramErr;
}
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, bool) {
  return options ? noErr : paramErr;
}

// 0 keeps the preset's key-frame interval, since SetUpParameters applies only values above 0.
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, int32_t interval) {
  if (!options || interval < 0) return paramErr;
  options->maxKeyFrameInterval = interval;
  return noErr;
}

namespace {

// The highest peak rate and buffer the session takes (kbit/s, kbit): level 6.2's for High 4:4:4.
constexpr int32_t kMostKbps = 800000 * 4;

// x264_levels ends with an entry whose level_idc is 0, and x264_preset_names with a null, which
// stop these walks.
bool IsLevel(int32_t levelIdc) {
  for (const x264_level_t* level = x264_levels; level->level_idc; ++level)
    if (level->level_idc == levelIdc) return true;
  return false;
}

bool IsPreset(const char* name) {
  for (const char* const* preset = x264_preset_names; *preset; ++preset)
    if (!std::strcmp(name, *preset)) return true;
  return false;
}

template <class Record>
bool ReadRecord(size_t size, const void* value, Record& out) {
  if (size != sizeof(Record)) return false;
  std::memcpy(&out, value, sizeof(Record));
  return true;
}

}  // namespace

OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options, OSType propertyClass,
                                                 OSType propertyID, size_t size, const void* value) {
  if (!options || !value || propertyClass != kQTPropertyClass_ICMCompressionSessionOptions) return paramErr;
  LCompressionSessionOptions& o = *options;
  int32_t number = 0;
  // Every property is tried as an int32_t; isNumber matters only to the numeric cases, while the
  // record cases read their own types.
  bool isNumber = ReadRecord(size, value, number);
  switch (propertyID) {
    // Quality runs 0 to 1024, with 1024 meaning lossless (see IsLossless); hasQuality tells a set
    // 0 from an unset one.
    case kICMCompressionSessionOptionsPropertyID_Quality:
      if (!isNumber || number < 0 || number > 1024) return paramErr;
      o.hasQuality = true;
      o.quality = number;
      return noErr;
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate:
      // Counted in bytes per second (turned into kbit/s by ×8/1000 later); 0 means no rate,
      // leaving quality in charge.
      if (!isNumber || number < 0) return paramErr;
      o.averageDataRate = number;
      return noErr;
    case kICMCompressionSessionOptionsPropertyID_PeakBitRate:
    case kICMCompressionSessionOptionsPropertyID_BufferSize:
      if (!isNumber || number < 0 || number > kMostKbps) return paramErr;
      (propertyID == kICMCompressionSessionOptionsPropertyID_PeakBitRate ? o.peakKbps : o.bufferKbit) = number;
      return noErr;
    case kICMCompressionSessionOptionsPropertyID_MaxLevel:
      // 0 clears the limit; any other number must be a level_idc in x264's table, such as 31 for
      // level 3.1.
      if (!isNumber || (number != 0 && !IsLevel(number))) return paramErr;
      o.maxLevel = number;
      return noErr;
    case kICMCompressionSessionOptionsPropertyID_BFrames:
      if (!isNumber || number < 0 || number > 16) return paramErr;  // x264's most
      o.bFrames = number;
      return noErr;
    case kICMCompressionSessionOptionsPropertyID_Preset: {
      // The name goes into a zeroed buffer of the options' size with its last byte forced to 0, so
      // a name sent without a terminator still ends inside it; "medium" sent as 7 bytes passes.
      char name[sizeof o.preset] = {0};
      if (size == 0 || size > sizeof name) return paramErr;
      std::memcpy(name, value, size);
      name[sizeof name - 1] = 0;
      if (!IsPreset(name)) return paramErr;
      std::memcpy(o.preset, name, sizeof name);
      return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_FrameDuration: {
      ICMFrameDuration duration;
      // {1001, 30000} is one frame at 29.97 frames per second; a zero or negative part is refused.
      if (!ReadRecord(size, value, duration) || duration.value <= 0 || duration.timeScale <= 0) return paramErr;
      o.frameDuration = duration;
      return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_ColorDescription: {
      ICMColorDescription color;
      if (!ReadRecord(size, value, color)) return paramErr;
      // Each code must fit a byte and fullRange must be a flag, because SetUpParameters passes
      // them straight into x264's VUI fields.
      for (int32_t code : {color.primaries, color.transfer, color.matrix})
        if (code < 0 || code > 255) return paramErr;
      if (color.fullRange != 0 && color.fullRange != 1) return paramErr;
      o.color = color;
      return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_PixelAspectRatio: {
      ICMPixelAspectRatio aspect;
      // Each spacing fits 16 bits, and both are 0 (no ratio) or both are set; {0, 1} is refused.
      if (!ReadRecord(size, value, aspect) || aspect.hSpacing < 0 || aspect.vSpacing < 0 || aspect.hSpacing > 65535 ||
          aspect.vSpacing > 65535 || (aspect.hSpacing == 0) != (aspect.vSpacing == 0))
        return paramErr;
      o.pixelAspect = aspect;
      return noErr;
    }
    default:
      return paramErr;
  }
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options) { delete options; }

// A null handle gives a static set of defaults, so the reference outlives the call either way.
const LCompressionSessionOptions& LCompressionSessionOptionsOf(ICMCompressionSessionOptionsRef options) {
  static const LCompressionSessionOptions kDefaults;
  return options ? *options : kDefaults;
}

OSStatus ICMCompressionFrameOptionsCreate(void*, ICMCompressionSessionRef session, ICMCompressionFrameOptionsRef* optionsOut) {
  // The session must be given, though these options keep nothing of it.
  if (!session || !optionsOut) return paramErr;
  *optionsOut = new LCompressionFrameOptions;
  return noErr;
}

OSStatus ICMCompressionFrameOptionsSetForceKeyFrame(ICMCompressionFrameOptionsRef options, bool force) {
  if (!options) return paramErr;
  options->forceKeyFrame = force;
  return noErr;
}

void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef options) { delete options; }

// ---- the session ----

float LQualityToCRF(int32_t quality) {
  // 0 → 40, 512 (normal) → 23, 1023 (maximum) → 12, linear in between; 1024 is lossless.
  if (quality <= 512) return 40.0f - 17.0f * float(quality < 0 ? 0 : quality) / 512.0f;
  if (quality >= 1024) return 0.0f;
  // Above 512: 768 gives 23 − 11 × 256 / 511 ≈ 17.49; below it, 256 gives 40 − 17 × 256 / 512 =
  // 31.5.
  return 23.0f - 11.0f * float(quality - 512) / 511.0f;
}

namespace {

// Thread-local, so each thread's last ICMCompressionSessionCreate keeps its own reason for
// LCompressionSessionCreationProblem.
thread_local std::string tCreationProblem;

// Builds the record from x264's headers; false when they cannot be had.
bool BuildAvcC(LCompressionSession& session) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session.encoder, &nals, &count) < 0) return false;
  std::vector<uint8_t> sps, pps;
  for (int i = 0; i < count; ++i) {
    const uint8_t* unit = nals[i].p_payload + 4;  // past the 4-byte length
    size_t size = size_t(nals[i].i_payload) - 4;
    if (nals[i].i_type == NAL_SPS) sps.assign(unit, unit + size);
    if (nals[i].i_type == NAL_PPS) pps.assign(unit, unit + size);
  }
  // The record copies the SPS's profile, compatibility and level bytes (sps[1] to sps[3], after
  // the NAL header byte), so a shorter SPS or a missing PPS fails.
  if (sps.size() < 4 || pps.empty()) return false;
  std::vector<uint8_t>& record = session.avcC;
  // AVCDecoderConfigurationRecord layout: version 1, profile, compatibility, level, length size,
  // SPS count, then each parameter set after a 16-bit big-endian length; a 25-byte SPS is preceded
  // by 0x00, 0x19.
  record = {1, sps[1], sps[2], sps[3], 0xFF /* 4-byte lengths */, 0xE1 /* one SPS */,
            uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.insert(record.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  record.insert(record.end(), pps.begin(), pps.end());
  return true;
}

// x264's log callback, given the session as private data: only errors and warnings are kept,
// errors as creation problems and warnings as the stream's adjustments.
void CollectLog(void* privateData, int level, const char* format, va_list arguments) {
  auto* session = static_cast<LCompressionSession*>(privateData);
  if (!session || level > X264_LOG_WARNING) return;
  std::lock_guard<std::mutex> hold(session->logLock);
  if (!session->collecting) return;
  char text[512];
  // Messages over 511 characters are cut; the trailing whitespace, such as x264's closing newline,
  // is stripped below.
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string message = text;
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  (level == X264_LOG_ERROR ? session->errors : session->stream.adjustments).push_back(message);
}

// Lossless only when no average rate is set: quality 1024 together with a data rate still gets
// rate control.
bool IsLossless(const LCompressionSessionOptions& options) {
  return options.averageDataRate == 0 && options.hasQuality && options.quality >= 1024;
}

void SetUpParameters(x264_param_t& param, LCompressionSession& session, TimeScale timeScale,
                     const LCompressionSessionOptions& options) {
  x264_param_default_preset(&param, options.preset, nullptr);  // the options hold only known presets
  param.i_log_level = X264_LOG_WARNING;
  param.pf_log = CollectLog;
  // The callback receives the session, which owns the encoder and closes it in its destructor, so
  // the pointer outlives every message.
  param.p_log_private = &session;
  param.i_width = session.width;
  param.i_height = session.height;
  param.i_csp = X264_CSP_I420;
  param.i_bframe = options.bFrames;  // 0: no frame reordering
  param.b_annexb = 0;  // 4-byte lengths
  param.b_repeat_headers = 0;  // SPS and PPS travel in the 'avcC' record
  param.b_vfr_input = 1;  // display time stamps may jump
  // Display time stamps count frames: the time base is one frame's duration, exactly.
  ICMFrameDuration duration = options.frameDuration;
  // With no frame duration, one frame is one tick of the time scale, or of 30 when that is not
  // positive; a time scale of 600 gives a time base of 1/600 and 600 frames per second.
  if (duration.value <= 0 || duration.timeScale <= 0) duration = {1, timeScale > 0 ? timeScale : 30};
  // The time base is the duration and the frame rate its inverse: {1001, 30000} gives 1001/30000 s
  // and 30000/1001 frames per second.
  param.i_timebase_num = uint32_t(duration.value);
  param.i_timebase_den = uint32_t(duration.timeScale);
  param.i_fps_num = uint32_t(duration.timeScale);
  param.i_fps_den = uint32_t(duration.value);
  param.vui.i_colorprim = options.color.primaries;
  param.vui.i_transfer = options.color.transfer;
  param.vui.i_colmatrix = options.color.matrix;
  param.vui.b_fullrange = options.color.fullRange;
  param.vui.i_sar_width = options.pixelAspect.hSpacing;
  param.vui.i_sar_height = options.pixelAspect.vSpacing;
  if (options.maxKeyFrameInterval > 0) {
    param.i_keyint_max = options.maxKeyFrameInterval;
    // Keeps the preset's minimum interval from exceeding a smaller maximum set here.
    if (param.i_keyint_min > param.i_keyint_max) param.i_keyint_min = param.i_keyint_max;
  }
  // An average rate wins over quality; lossless uses constant QP 0; otherwise CRF from the
  // quality, or from 512 (CRF 23) when none was set.
  if (options.averageDataRate > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    // Bytes per second to kbit/s: 250000 gives 2000; rates under 125 round to 0 and are raised to
    // 1.
    param.rc.i_bitrate = int(int64_t(options.averageDataRate) * 8 / 1000);
    if (param.rc.i_bitrate < 1) param.rc.i_bitrate = 1;
    // x264's own tolerance (1.0) lets a clip of a few seconds end 10-40 % off the rate; a tight
    // one meets it within a few per cent at the same quality.
    param.rc.f_rate_tolerance = 0.1f;
  } else if (IsLossless(options)) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 0;
  } else {
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = options.hasQuality ? LQualityToCRF(options.quality) : LQualityToCRF(512);
  }
  // A peak rate turns on x264's VBV; without a buffer size the buffer holds one second at the
  // peak, so 5000 kbit/s gives 5000 kbit.
  if (options.peakKbps > 0) {
    param.rc.i_vbv_max_bitrate = options.peakKbps;
    param.rc.i_vbv_buffer_size = options.bufferKbit > 0 ? options.bufferKbit : options.peakKbps;
  }
  x264_param_apply_profile(&param, IsLossless(options) ? "high444" : "high");  // 8-bit 4:2:0 fits both
}

// Same walk as IsLevel, returning the entry for its rate and buffer figures, or null when the
// level is not in x264's table.
const x264_level_t* LevelOf(int levelIdc) {
  for (const x264_level_t* level = x264_levels; level->level_idc; ++level)
    if (level->level_idc == levelIdc) return level;
  return nullptr;
}

std::string LevelText(int levelIdc) {
  // level_idc counts tenths: 31 gives "3.1", 40 gives "4.0"; 9 is shown as "1b".
  if (levelIdc == 9) return "1b";
  return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

// A level's rate and buffer limits count in units of 1000 (1200 for High, 4800 for High 4:4:4)
// bits: x264's table holds the Baseline/Main figures, these scale them by quarters.
int LevelScaleQuarters(int profileIdc) {
  // Quarters: profile_idc 100 gets 5 (×1.25), 110 gets 12 (×3), 122 and above 16 (×4), any other 4
  // (unchanged); a table figure of 20000 at profile 100 becomes 25000.
  return profileIdc >= 122 ? 16 : profileIdc == 110 ? 12 : profileIdc == 100 ? 5 : 4;
}

// The profile and level of the stream the encoder makes, read from its SPS.
bool ReadProfileAndLevel(x264_t* encoder, int& profileIdc, int& levelIdc) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder, &nals, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (nals[i].i_type == NAL_SPS && nals[i].i_payload >= 8) {
      // With 4-byte length prefixes, byte 4 is the NAL header, 5 profile_idc, 6 the constraint
      // flags and 7 level_idc, hence the 8-byte minimum.
      profileIdc = nals[i].p_payload[5];
      levelIdc = nals[i].p_payload[7];
      return true;
    }
  return false;
}

// {"a", "b"} gives "a; b"; an empty list gives "".
std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : "; ") + text;
  return joined;
}

void Deliver(ICMCompressionSessionRef session, x264_nal_t* nals, int size, const x264_picture_t& picture) {
  // x264 returns 0 bytes while it holds a frame back; such frames come out in later calls or in
  // ICMCompressionSessionCompleteFrames.
  if (size <= 0 || !session->output.encodedFrameOutputCallback) return;
  // The frame record lives on this stack and its data points into x264's output, so the callback
  // must copy whatever it keeps.
  LEncodedFrame frame;
  frame.displayTimeStamp = picture.i_pts;
  frame.decodeTimeStamp = picture.i_dts;
  frame.frameType = IS_X264_TYPE_I(picture.i_type) ? 'I' : IS_X264_TYPE_B(picture.i_type) ? 'B' : 'P';
  frame.data = nals[0].p_payload;  // the units of one picture lie one after another
  frame.size = size_t(size);
  frame.session = session;
  session->output.encodedFrameOutputCallback(session->output.encodedFrameOutputRefCon, session, noErr, &frame,
                                             nullptr);
}

// Formats the converter reads straight from the caller's memory; 24-bit RGB is handled before
// this, and any other format is refused.
pixelformat_t ImageFormatOf(OSType pixelFormat) {
  switch (pixelFormat) {
    case k32BGRAPixelFormat: return PF_B8G8R8A8;
    case k32RGBAPixelFormat: return PF_R8G8B8A8;
    case k2vuyPixelFormat: return PF_YUYV422;
    default: return PF_NONE;
  }
}

// Converts the pixel buffer into the session's 4:2:0 picture.
bool ConvertToPicture(LCompressionSession& session, const LPixelBuffer& buffer) {
  // Frames must match the session's size exactly; nothing is scaled.
  if (int(buffer.width) != session.width || int(buffer.height) != session.height) return false;
  LImageFormat format;
  format.width = session.width;
  format.height = session.height;
  format.stride = uint32_t(buffer.bytesPerRow);
  LImageBuffer source;
  if (buffer.format == k24RGBPixelFormat) {
    // Bytes R, G, B: widen into the staging picture with red and blue in their B8G8R8A8 places.
    if (buffer.bytesPerRow < buffer.width * 3) return false;
    for (size_t row = 0; row < buffer.height; ++row) {
      const uint8_t* in = buffer.base + row * buffer.bytesPerRow;
      uint8_t* out = session.staging.Data() + row * session.staging.stride;
      for (size_t x = 0; x < buffer.width; ++x, in += 3, out += 4) out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
    }
    LConvertPixelFormat(session.picture, session.staging);
    return true;
  }
  format.format = ImageFormatOf(buffer.format);
  if (format.format == PF_NONE) return false;
  source.SetFormat(format);
  if (!source.IsConsistent()) return false;
  // The caller's bytes are borrowed, not copied: bytesPerRow × height of them, 2560 × 480 for a
  // 640 × 480 BGRA frame.
  source.store.Assign(new LImageBufferStoreBorrowed(buffer.base, buffer.bytesPerRow * buffer.height));
  // Without a converter straight to 4:2:0, the frame passes through the B8G8R8A8 staging picture,
  // two conversions instead of one.
  if (LGetPixelConverter(format.format, PF_YUV420P)) {
    LConvertPixelFormat(session.picture, source);
  } else {
    LConvertPixelFormat(session.staging, source);
    LConvertPixelFormat(session.picture, session.staging);
  }
  return true;
}

}  // namespace

OSStatus ICMCompressionSessionCreate(void*, int width, int height, OSType codecType, TimeScale timeScale,
                                     ICMCompressionSessionOptionsRef options, const void*,
                                     const ICMEncodedFrameOutputRecord* outputRecord,
                                     ICMCompressionSessionRef* sessionOut) {
  // Each call clears the thread's problem first, so it is empty after noErr and holds this call's
  // reason after a failure; fail records the reason and passes the status back.
  std::string& problem = tCreationProblem;
  problem.clear();
  auto fail = [&](OSStatus status, const std::string& why) {
    problem = why;
    return status;
  };
  if (!sessionOut) return fail(paramErr, "no place for the session");
  *sessionOut = nullptr;
  if (codecType != kH264CodecType) return fail(noCodecErr, "only H.264 ('avc1') is encoded here");
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 2 || height < 2 || width > 16384 || height > 16384)
    return fail(paramErr, "a picture of " + size + " cannot be encoded (2 to 16384 pixels each way)");
  // 4:2:0 pictures have whole chroma samples only for even sizes.
  if ((width | height) & 1)
    return fail(paramErr, "a picture of " + size + " cannot be encoded: 4:2:0 needs an even width and height");
  // Checks that need only the options come before any encoder is opened.
  const LCompressionSessionOptions& settings = LCompressionSessionOptionsOf(options);
  if (settings.bufferKbit > 0 && settings.peakKbps == 0) return fail(paramErr, "a buffer size needs a peak rate");
  int averageKbps = int(int64_t(settings.averageDataRate) * 8 / 1000);
  // An average of 500000 bytes per second is 4000 kbit/s, so a peak of 3000 is refused; a peak
  // equal to the average passes.
  if (settings.peakKbps > 0 && settings.averageDataRate > 0 && settings.peakKbps < averageKbps)
    return fail(paramErr, "the peak rate " + std::to_string(settings.peakKbps) + " kbit/s is below the average " +
                              std::to_string(averageKbps) + " kbit/s");
  if (settings.peakKbps > 0 && IsLossless(settings))
    return fail(paramErr, "a lossless stream cannot be held to a peak rate");

  // Owned by a unique_ptr until the end, so every early return deletes the session and its
  // destructor closes any encoder already opened.
  auto session = std::make_unique<LCompressionSession>();
  session->width = width;
  session->height = height;
  if (outputRecord) session->output = *outputRecord;
  x264_param_t param{};
  // The parameters may hold memory of their own (x264_param_cleanup frees it), whatever happens.
  struct ParamCleanup {
    x264_param_t& param;
    ~ParamCleanup() { x264_param_cleanup(&param); }
  } cleanup{param};
  SetUpParameters(param, *session, timeScale, settings);
  // Reports x264's collected errors, joined, or a general reason when none were logged; the lock
  // guards against x264's threads still logging.
  auto refused = [&] {
    std::lock_guard<std::mutex> hold(session->logLock);
    return fail(paramErr, session->errors.empty() ? "the encoder refused the settings" : Joined(session->errors));
  };
  // The first encoder says which level the pictures, their rate and any peak rate need (x264
  // raises the level until they fit); without a peak rate the stream is then held to that
  // level's own limits by a second one.
  session->encoder = x264_encoder_open(&param);
  if (!session->encoder) return refused();
  LCompressionSessionStream& stream = session->stream;
  // The level x264 chose is read back from the first encoder's SPS.
  if (!ReadProfileAndLevel(session->encoder, stream.profileIdc, stream.levelIdc)) return refused();
  // maxLevel 0 means no limit; a stream needing 5.1 under a limit of 4.1 fails with a message
  // naming both.
  if (settings.maxLevel > 0 && stream.levelIdc > settings.maxLevel)
    return fail(paramErr, "the stream needs level " + LevelText(stream.levelIdc) + " (" + size + " at its frame rate" +
                              (settings.peakKbps > 0 ? ", a peak of " + std::to_string(settings.peakKbps) + " kbit/s" : "") +
                              "), above the limit " + LevelText(settings.maxLevel));
  const x264_level_t* level = LevelOf(stream.levelIdc);
  // Only without a peak rate, without lossless coding and with a level in x264's table; otherwise
  // the first encoder is kept.
  if (settings.peakKbps == 0 && !IsLossless(settings) && level) {
    int quarters = LevelScaleQuarters(stream.profileIdc);
    // The first encoder is closed and its warnings dropped, so the adjustments describe only the
    // encoder that is kept.
    x264_encoder_close(session->encoder);
    {
      std::lock_guard<std::mutex> hold(session->logLock);
      session->stream.adjustments.clear();
    }
    // The level is pinned and its limits, scaled for the profile, become the VBV: a table rate of
    // 14000 at profile 100 gives 17500 kbit/s.
    param.i_level_idc = stream.levelIdc;
    param.rc.i_vbv_max_bitrate = int(int64_t(level->bitrate) * quarters / 4);
    param.rc.i_vbv_buffer_size = int(int64_t(level->cpb) * quarters / 4);
    stream.limitsFromLevel = true;
    session->encoder = x264_encoder_open(&param);
    if (!session->encoder) return refused();
  }
  // What the kept encoder is held to: the caller's peak and buffer, the level's limits, or 0 and 0
  // for a lossless stream or a level missing from the table.
  stream.peakKbps = param.rc.i_vbv_max_bitrate;
  stream.bufferKbit = param.rc.i_vbv_buffer_size;
  {
    std::lock_guard<std::mutex> hold(session->logLock);
    // From here on CollectLog drops every message, so encoding adds nothing to the errors or
    // adjustments.
    session->collecting = false;
  }
  // Both pictures are allocated once here and reused by every frame's conversion.
  session->picture.SetFormat(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  session->staging.SetFormat(LImageFormat::WithDefaultPitches(PF_B8G8R8A8, width, height));
  if (!session->picture.AllocateStorage() || !session->staging.AllocateStorage())
    return fail(memFullErr, "not enough memory for the pictures of " + size);
  // Built from the kept encoder's headers; every encoded frame reaches it through
  // LEncodedFrameConfigurationRecord.
  if (!BuildAvcC(*session)) return refused();
  *sessionOut = session.release();
  return noErr;
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64, uint32_t validTimeFlags,
                                          ICMCompressionFrameOptionsRef frameOptions, void*, void*) {
  // The display time stamp becomes x264's pts, so it must be valid; the decode time stamp argument
  // is ignored and comes back from x264 instead.
  if (!session || !pixelBuffer || !(validTimeFlags & kICMValidTime_DisplayTimeStampIsValid)) return paramErr;
  x264_picture_t input, output;
  x264_picture_init(&input);
  input.img.i_csp = X264_CSP_I420;
  input.img.i_plane = 3;
  // x264 copies the picture during the call, so the session keeps no reference to the caller's
  // memory: 4:2:0 buffers are read where they are, the others converted first.
  if (pixelBuffer->format == k420YpCbCr8PlanarPixelFormat) {
    const LPixelBuffer& buffer = *pixelBuffer;
    // The frame must be the session's size, and each luma row must hold at least width bytes.
    if (int(buffer.width) != session->width || int(buffer.height) != session->height || buffer.bytesPerRow < buffer.width)
      return paramErr;
    // Planes follow one another: luma of bytesPerRow × height, then Cb and Cr at half the stride
    // and half the height, both rounded up; 640 × 480 with 640-byte rows puts Cb at 307200 and Cr
    // at 384000.
    size_t chromaStride = (buffer.bytesPerRow + 1) / 2;
    uint8_t* u = buffer.base + buffer.bytesPerRow * buffer.height;
    input.img.plane[0] = buffer.base;
    input.img.plane[1] = u;
    input.img.plane[2] = u + chromaStride * ((buffer.height + 1) / 2);
    input.img.i_stride[0] = int(buffer.bytesPerRow);
    input.img.i_stride[1] = input.img.i_stride[2] = int(chromaStride);
  } else {
    if (!ConvertToPicture(*session, *pixelBuffer)) return paramErr;
    // Other formats are converted into the session's own 4:2:0 picture, whose planes and strides
    // are handed over.
    for (int plane = 0; plane < 3; ++plane) input.img.plane[plane] = session->picture.Plane(plane);
    input.img.i_stride[0] = int(session->picture.stride);
    input.img.i_stride[1] = int(session->picture.strideU);
    input.img.i_stride[2] = int(session->picture.strideV);
  }
  input.i_pts = displayTimeStamp;
  // A forced key frame is requested as an IDR picture; otherwise x264 chooses the type.
  input.i_type = frameOptions && frameOptions->forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  // The byte count of all NAL units for a finished picture, 0 while frames are held back, negative
  // on error.
  int size = x264_encoder_encode(session->encoder, &nals, &count, &input, &output);
  if (size < 0) return codecErr;
  Deliver(session, nals, size, output);
  return noErr;
}

OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, bool, TimeValue64, TimeValue64) {
  if (!session) return paramErr;
  // Drains held-back frames by encoding with no input until x264 reports none delayed, each going
  // out through Deliver.
  while (x264_encoder_delayed_frames(session->encoder) > 0) {
    x264_picture_t output;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(session->encoder, &nals, &count, nullptr, &output);
    if (size < 0) return codecErr;
    Deliver(session, nals, size, output);
  }
  return noErr;
}

void ICMCompressionSessionRelease(ICMCompressionSessionRef session) {
  // Deleting the session closes its encoder through the destructor.
  delete session;
}

// ---- encoded frames ----

TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame) { return frame ? frame->displayTimeStamp : 0; }
// Like the display time stamp accessor, each of these answers 0 or null for a null frame.
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame) { return frame ? frame->decodeTimeStamp : 0; }
// The character 'I', 'P' or 'B' that Deliver set, as a number.
uint32_t ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame) { return frame ? frame->frameType : 0; }
const uint8_t* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame) { return frame ? frame->data : nullptr; }
size_t ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame) { return frame ? frame->size : 0; }

// Every frame of a session shares the one record built when the session was made.
const std::vector<uint8_t>& LEncodedFrameConfigurationRecord(ICMEncodedFrameRef frame) { return frame->session->avcC; }

const LCompressionSessionStream& LCompressionSessionGetStream(ICMCompressionSessionRef session) {
  static const LCompressionSessionStream kNone;
  // A null session gives a static empty stream description.
  return session ? session->stream : kNone;
}

// The reason for this thread's last failed ICMCompressionSessionCreate, or empty after a success.
const std::string& LCompressionSessionCreationProblem() { return tCreationProblem; }
