// The compression session on libx264, and the pixel buffers it reads.

#include <stdint.h>
#include <x264.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "image/LConvertPixelFormat.h"
#include "platform/quicktime/LEncodedFrame.h"
#include "platform/quicktime/QuickTime.h"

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

struct LCompressionSessionOptions {
  int32_t maxKeyFrameInterval = 0;  // 0: the encoder's default
  bool hasQuality = false;
  int32_t quality = 512;
  int32_t averageDataRate = 0;  // bytes per second; 0: quality-based rate control
};

struct LCompressionFrameOptions {
  bool forceKeyFrame = false;
};

struct LCompressionSession {
  x264_t* encoder = nullptr;
  ICMEncodedFrameOutputRecord output{};
  int width = 0;
  int height = 0;
  std::vector<uint8_t> avcC;
  LImageBuffer picture;  // the 4:2:0 picture handed to x264
  LImageBuffer staging;  // B8G8R8A8, for inputs without a direct converter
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
  if (!buffer || buffer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (buffer->releaseCallback) buffer->releaseCallback(buffer->releaseRefCon, buffer->base);
  delete buffer;
}

// ---- options ----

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

OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, int32_t interval) {
  if (!options || interval < 0) return paramErr;
  options->maxKeyFrameInterval = interval;
  return noErr;
}

OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options, OSType propertyClass,
                                                 OSType propertyID, size_t size, const void* value) {
  if (!options || !value || size != 4 || propertyClass != kQTPropertyClass_ICMCompressionSessionOptions) return paramErr;
  int32_t number;
  std::memcpy(&number, value, 4);
  if (propertyID == kICMCompressionSessionOptionsPropertyID_Quality) {
    if (number < 0 || number > 1024) return paramErr;
    options->hasQuality = true;
    options->quality = number;
    return noErr;
  }
  if (propertyID == kICMCompressionSessionOptionsPropertyID_AverageDataRate) {
    if (number < 0) return paramErr;
    options->averageDataRate = number;
    return noErr;
  }
  return paramErr;
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options) { delete options; }

bool LCompressionSessionOptionsGetQuality(ICMCompressionSessionOptionsRef options, int32_t* quality) {
  if (!options || !options->hasQuality) return false;
  if (quality) *quality = options->quality;
  return true;
}

int32_t LCompressionSessionOptionsGetAverageDataRate(ICMCompressionSessionOptionsRef options) {
  return options ? options->averageDataRate : 0;
}

int32_t LCompressionSessionOptionsGetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options) {
  return options ? options->maxKeyFrameInterval : 0;
}

OSStatus ICMCompressionFrameOptionsCreate(void*, ICMCompressionSessionRef session, ICMCompressionFrameOptionsRef* optionsOut) {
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
  return 23.0f - 11.0f * float(quality - 512) / 511.0f;
}

namespace {

constexpr const char* kPreset = "veryfast";

void BuildAvcC(LCompressionSession& session) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session.encoder, &nals, &count) < 0) return;
  std::vector<uint8_t> sps, pps;
  for (int i = 0; i < count; ++i) {
    const uint8_t* unit = nals[i].p_payload + 4;  // past the 4-byte length
    size_t size = size_t(nals[i].i_payload) - 4;
    if (nals[i].i_type == NAL_SPS) sps.assign(unit, unit + size);
    if (nals[i].i_type == NAL_PPS) pps.assign(unit, unit + size);
  }
  if (sps.size() < 4 || pps.empty()) return;
  std::vector<uint8_t>& record = session.avcC;
  record = {1, sps[1], sps[2], sps[3], 0xFF /* 4-byte lengths */, 0xE1 /* one SPS */,
            uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.insert(record.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  record.insert(record.end(), pps.begin(), pps.end());
}

bool SetUpParameters(x264_param_t& param, int width, int height, TimeScale timeScale,
                     const LCompressionSessionOptions& options) {
  if (x264_param_default_preset(&param, kPreset, nullptr) < 0) return false;
  // The helper writes no log: a refused size or setting is reported through the status alone.
  param.i_log_level = X264_LOG_NONE;
  param.pf_log = [](void*, int, const char*, va_list) {};
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_bframe = 0;  // no frame reordering
  param.b_annexb = 0;  // 4-byte lengths
  param.b_repeat_headers = 0;  // SPS and PPS travel in the 'avcC' record
  param.b_vfr_input = 1;  // display time stamps may jump
  TimeScale scale = timeScale > 0 ? timeScale : 30;
  param.i_timebase_num = 1;
  param.i_timebase_den = uint32_t(scale);
  param.i_fps_num = uint32_t(scale);
  param.i_fps_den = 1;
  param.vui.b_fullrange = 0;  // the converters make BT.601 studio range
  param.vui.i_colorprim = 6;
  param.vui.i_transfer = 6;
  param.vui.i_colmatrix = 6;
  if (options.maxKeyFrameInterval > 0) {
    param.i_keyint_max = options.maxKeyFrameInterval;
    if (param.i_keyint_min > param.i_keyint_max) param.i_keyint_min = param.i_keyint_max;
  }
  if (options.averageDataRate > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = int(int64_t(options.averageDataRate) * 8 / 1000);
    if (param.rc.i_bitrate < 1) param.rc.i_bitrate = 1;
  } else if (options.hasQuality && options.quality >= 1024) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 0;  // lossless
  } else {
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = options.hasQuality ? LQualityToCRF(options.quality) : LQualityToCRF(512);
  }
  return x264_param_apply_profile(&param, options.hasQuality && options.quality >= 1024 ? "high444" : "high") == 0;
}

void Deliver(ICMCompressionSessionRef session, x264_nal_t* nals, int size, const x264_picture_t& picture) {
  if (size <= 0 || !session->output.encodedFrameOutputCallback) return;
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
  source.store.Assign(new LImageBufferStoreBorrowed(buffer.base, buffer.bytesPerRow * buffer.height));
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
  if (!sessionOut) return paramErr;
  *sessionOut = nullptr;
  if (codecType != kH264CodecType) return noCodecErr;
  // 4:2:0 pictures have whole chroma samples only for even sizes.
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || (width | height) & 1) return paramErr;
  LCompressionSessionOptions defaults;
  x264_param_t param{};
  // The parameters may hold memory of their own (x264_param_cleanup frees it), whatever happens.
  struct ParamCleanup {
    x264_param_t& param;
    ~ParamCleanup() { x264_param_cleanup(&param); }
  } cleanup{param};
  if (!SetUpParameters(param, width, height, timeScale, options ? *options : defaults)) return paramErr;
  auto* session = new LCompressionSession;
  session->width = width;
  session->height = height;
  if (outputRecord) session->output = *outputRecord;
  session->picture.SetFormat(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  session->staging.SetFormat(LImageFormat::WithDefaultPitches(PF_B8G8R8A8, width, height));
  session->encoder = x264_encoder_open(&param);
  if (!session->encoder || !session->picture.AllocateStorage() || !session->staging.AllocateStorage()) {
    OSStatus status = session->encoder ? memFullErr : codecErr;
    ICMCompressionSessionRelease(session);
    return status;
  }
  BuildAvcC(*session);
  *sessionOut = session;
  return noErr;
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64, uint32_t validTimeFlags,
                                          ICMCompressionFrameOptionsRef frameOptions, void*, void*) {
  if (!session || !pixelBuffer || !(validTimeFlags & kICMValidTime_DisplayTimeStampIsValid)) return paramErr;
  x264_picture_t input, output;
  x264_picture_init(&input);
  input.img.i_csp = X264_CSP_I420;
  input.img.i_plane = 3;
  // x264 copies the picture during the call, so the session keeps no reference to the caller's
  // memory: 4:2:0 buffers are read where they are, the others converted first.
  if (pixelBuffer->format == k420YpCbCr8PlanarPixelFormat) {
    const LPixelBuffer& buffer = *pixelBuffer;
    if (int(buffer.width) != session->width || int(buffer.height) != session->height || buffer.bytesPerRow < buffer.width)
      return paramErr;
    size_t chromaStride = (buffer.bytesPerRow + 1) / 2;
    uint8_t* u = buffer.base + buffer.bytesPerRow * buffer.height;
    input.img.plane[0] = buffer.base;
    input.img.plane[1] = u;
    input.img.plane[2] = u + chromaStride * ((buffer.height + 1) / 2);
    input.img.i_stride[0] = int(buffer.bytesPerRow);
    input.img.i_stride[1] = input.img.i_stride[2] = int(chromaStride);
  } else {
    if (!ConvertToPicture(*session, *pixelBuffer)) return paramErr;
    for (int plane = 0; plane < 3; ++plane) input.img.plane[plane] = session->picture.Plane(plane);
    input.img.i_stride[0] = int(session->picture.stride);
    input.img.i_stride[1] = int(session->picture.strideU);
    input.img.i_stride[2] = int(session->picture.strideV);
  }
  input.i_pts = displayTimeStamp;
  input.i_type = frameOptions && frameOptions->forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(session->encoder, &nals, &count, &input, &output);
  if (size < 0) return codecErr;
  Deliver(session, nals, size, output);
  return noErr;
}

OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, bool, TimeValue64, TimeValue64) {
  if (!session) return paramErr;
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
  if (!session) return;
  if (session->encoder) x264_encoder_close(session->encoder);
  delete session;
}

// ---- encoded frames ----

TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame) { return frame ? frame->displayTimeStamp : 0; }
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame) { return frame ? frame->decodeTimeStamp : 0; }
uint32_t ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame) { return frame ? frame->frameType : 0; }
const uint8_t* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame) { return frame ? frame->data : nullptr; }
size_t ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame) { return frame ? frame->size : 0; }

const std::vector<uint8_t>& LEncodedFrameConfigurationRecord(ICMEncodedFrameRef frame) { return frame->session->avcC; }
