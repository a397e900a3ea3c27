#include "quicktime/LVideoEncoderQuickTime.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/quicktime/LEncodedFrame.h"
#include "quicktime/LImageBufferStoreShared.h"
#include "settings/LCodecBitrate.h"

namespace {

bool IsAcceptedInput(pixelformat_t format) {
  return format == PF_B8G8R8A8 || format == PF_B8G8R8 || format == PF_YUYV422 || format == PF_YUV420P;
}

// What the session is told the converted buffer holds.
OSType PixelFormatForSession(pixelformat_t frameFormat) {
  switch (frameFormat) {
    case PF_B8G8R8: return k24RGBPixelFormat;  // after BGRToRGB: bytes R, G, B
    case PF_R8G8B8A8: return k32RGBAPixelFormat;
    case PF_YUYV422: return k2vuyPixelFormat;
    case PF_YUV420P: return k420YpCbCr8PlanarPixelFormat;  // the encoder's own format: no conversion
    default: return k32BGRAPixelFormat;
  }
}

}  // namespace

LVideoEncoderQuickTime::LVideoEncoderQuickTime(const LVideoOutputSettings& outputSettings, LVideoFormat& format,
                                               LXPCBase* xpcServer, long xpcConnection, unsigned long id,
                                               const LVideoEncoderOptions& encoderOptions)
    : server(xpcServer), connection(xpcConnection), encoderId(id), settings(outputSettings), options(encoderOptions) {
  if (!IsAcceptedInput(format.format)) format.format = PF_R8G8B8A8;  // the caller sends this from now on
  videoFormat = format;
  Init();
}

LVideoOutputSettings::tagQTV* LVideoEncoderQuickTime::QuickTimeSettingsFor(LVideoOutputSettings& settings,
                                                                          bool* keepLengthPrefixed) {
  bool keep = false;
  LVideoOutputSettings::tagQTV* qtv = nullptr;
  switch (settings.type) {
    case kOutputAVI: qtv = &settings.avi.qtv; break;
    case kOutputMP4: qtv = &settings.mp4.qtv, keep = true; break;
    case kOutputMOV: qtv = &settings.mov.qtv, keep = true; break;
    case kOutputFLV: qtv = &settings.flv.qtv; break;
    case kOutputM2TS: qtv = &settings.m2ts.qtv; break;
    case kOutputMKV: qtv = &settings.mkv.qtv; break;
    default: return nullptr;
  }
  if (keepLengthPrefixed) *keepLengthPrefixed = keep;
  return qtv;
}

std::string LVideoEncoderQuickTime::OptionsProblem(const LVideoEncoderOptions& o, int outputType) {
  if (o.bitrateKbps < 0 || o.bitrateKbps > kMostKbps || o.peakKbps < 0 || o.peakKbps > kMostKbps || o.bufferKbit < 0 ||
      o.bufferKbit > kMostKbps)
    return "bit rates and buffer sizes go from 1 to " + std::to_string(kMostKbps) + " kbit(/s)";
  if (o.bFrames < 0 || o.bFrames > 16) return "B frames: from 0 to 16";
  if (o.bFrames > 0 && outputType == kOutputAVI) return "AVI output keeps no presentation times, so it takes no B frames";
  if (!o.preset.empty()) {
    bool known = false;
    std::string names;
    for (const char* name : kLCompressionPresets) known |= o.preset == name, names += (names.empty() ? "" : ", ") + std::string(name);
    if (!known) return "unknown preset \"" + o.preset + "\" (" + names + ")";
  }
  if (o.frameRate.num != 0 || o.frameRate.den != 0) {
    double rate = o.frameRate.den > 0 ? double(o.frameRate.num) / o.frameRate.den : 0;
    if (o.frameRate.num <= 0 || o.frameRate.den <= 0 || rate > 1000 || rate < 0.001)
      return "the frame rate " + std::to_string(o.frameRate.num) + "/" + std::to_string(o.frameRate.den) +
             " is not one from 1/1000 to 1000 frames per second";
  }
  for (int32_t code : {o.colorPrimaries, o.colorTransfer, o.colorMatrix})
    if (code != LVideoEncoderOptions::kNotSaid && (code < 0 || code > 255))
      return "colour code points go from 0 to 255 (ITU-T H.273)";
  if (o.colorRange != LVideoEncoderOptions::kNotSaid && o.colorRange != 0 && o.colorRange != 1)
    return "the colour range is 0 (limited) or 1 (full)";
  return "";
}

bool LVideoEncoderQuickTime::CheckOptions() {
  problem = OptionsProblem(options, settings.type);
  return problem.empty();
}

namespace {

bool IsConvertedFromRGB(pixelformat_t format) { return format != PF_YUV420P && format != PF_YUYV422; }

// What the pixels the session compresses are: the converters' BT.601 limited range for pictures
// made from RGB, what the editor says of YUV pictures handed over as they are; unspecified
// otherwise.
ICMColorDescription ColorDescriptionFor(pixelformat_t format, const LVideoEncoderOptions& options) {
  auto said = [](int32_t code) { return code == LVideoEncoderOptions::kNotSaid ? kICMColorUnspecified : code; };
  ICMColorDescription color = {said(options.colorPrimaries), said(options.colorTransfer), said(options.colorMatrix),
                               options.colorRange == 1 ? 1 : 0};
  if (IsConvertedFromRGB(format)) {
    color.matrix = 6;  // SMPTE 170M: the BT.601 matrix
    color.fullRange = 0;
  }
  return color;
}

// The pixel shape that shows a width × height picture at the display aspect ratio; {0, 0} when
// the ratio is unknown.
ICMPixelAspectRatio PixelAspectFor(LAspectRatio display, int width, int height) {
  if (display.x <= 0 || display.y <= 0 || width <= 0 || height <= 0) return {0, 0};
  unsigned int h = 0, v = 0;
  LReduceFraction(uint64_t(display.x) * uint64_t(height), uint64_t(display.y) * uint64_t(width), 65535, h, v);
  if (h == 0 || v == 0) return {0, 0};
  return {int32_t(h), int32_t(v)};
}

template <class Value>
void SetProperty(ICMCompressionSessionOptionsRef options, OSType id, const Value& value) {
  ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, sizeof value,
                                          &value);
}

}  // namespace

void LVideoEncoderQuickTime::Init() {
  // 1. The QuickTime block of the output type, and what the editor asked besides.
  const LVideoOutputSettings::tagQTV* qtv = QuickTimeSettingsFor(settings, &keepLengthPrefixedNALs);
  if (!qtv) {
    problem = "output type " + std::to_string(settings.type) + " is not encoded here (AVI, MP4, MOV, FLV, M2TS, MKV are)";
    hasError = true;
    return;
  }
  if (!CheckOptions()) {
    hasError = true;
    return;
  }
  codecType = qtv->codecType;
  int32_t quality = qtv->quality;
  int32_t averageKbps = qtv->useAverageBitrate ? qtv->averageBitrate : 0;
  int32_t keyFrameInterval = qtv->useKeyFrameInterval ? qtv->maxKeyFrameInterval : 0;

  // 2-6. Session options.
  EnterMoviesOnThread(0);
  ICMCompressionSessionOptionsCreate(kCFAllocatorDefault, &sessionOptions);
  ICMCompressionSessionOptionsSetAllowTemporalCompression(sessionOptions, true);
  ICMCompressionSessionOptionsSetAllowFrameTimeChanges(sessionOptions, true);
  ICMCompressionSessionOptionsSetDurationsNeeded(sessionOptions, true);
  if (keyFrameInterval > 0) ICMCompressionSessionOptionsSetMaxKeyFrameInterval(sessionOptions, keyFrameInterval);
  if (quality != 512)  // 512 is the compressor's own default
    ICMCompressionSessionOptionsSetProperty(sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                            kICMCompressionSessionOptionsPropertyID_Quality, 4, &quality);
  int32_t peakKbps = options.peakKbps;
  if (options.bitrateKbps > 0) {
    // Asked for exactly: no band.
    SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_AverageDataRate, options.bitrateKbps * 125);
  } else if (averageKbps > 0) {
    // The settings' average is held within the usual rates for the picture size, and the band's
    // maximum bounds the peaks.
    unsigned int minimum = 0, maximum = 0;
    LCalculateCodecBitrate(kCodecH264, videoFormat.width, videoFormat.height, minimum, maximum);
    int32_t rate = uint32_t(averageKbps) < minimum ? int32_t(minimum) : std::min(averageKbps, int32_t(maximum));
    int32_t bytesPerSecond = int32_t(uint32_t(rate) * 1000u) >> 3;
    SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_AverageDataRate, bytesPerSecond);
    if (rate != averageKbps)
      notes.push_back("the average bit rate " + std::to_string(averageKbps) + " kbit/s is held at " + std::to_string(rate) +
                      " kbit/s, within the band for " + std::to_string(videoFormat.width) + "x" +
                      std::to_string(videoFormat.height) + " (" + std::to_string(minimum) + "-" + std::to_string(maximum) +
                      " kbit/s)");
    if (peakKbps == 0) peakKbps = std::max(int32_t(maximum), rate);
  }
  if (peakKbps > 0) SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_PeakBitRate, peakKbps);
  if (options.bufferKbit > 0) SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_BufferSize, options.bufferKbit);
  if (options.maxLevel > 0 &&
      ICMCompressionSessionOptionsSetProperty(sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                              kICMCompressionSessionOptionsPropertyID_MaxLevel, 4, &options.maxLevel) != noErr) {
    problem = "there is no H.264 level " + std::to_string(options.maxLevel / 10) + "." + std::to_string(options.maxLevel % 10);
    hasError = true;
    return;
  }
  if (!options.preset.empty())
    ICMCompressionSessionOptionsSetProperty(sessionOptions, kQTPropertyClass_ICMCompressionSessionOptions,
                                            kICMCompressionSessionOptionsPropertyID_Preset, options.preset.size() + 1,
                                            options.preset.c_str());
  if (options.bFrames > 0) SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_BFrames, options.bFrames);
  ICMColorDescription color = ColorDescriptionFor(videoFormat.format, options);
  if (IsConvertedFromRGB(videoFormat.format) && (options.colorMatrix != LVideoEncoderOptions::kNotSaid ||
                                                 options.colorRange != LVideoEncoderOptions::kNotSaid))
    notes.push_back("RGB pictures are converted with the BT.601 matrix to limited range; the stream says so");
  SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_ColorDescription, color);
  ICMPixelAspectRatio aspect = PixelAspectFor(videoFormat.aspectRatio, videoFormat.width, videoFormat.height);
  if (aspect.hSpacing > 0) SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_PixelAspectRatio, aspect);

  // 8. The frame duration is the time base of every packet, and the session's.
  frameDuration = LFrameDurationFor(videoFormat.frameRate, options.frameRate);
  SetProperty(sessionOptions, kICMCompressionSessionOptionsPropertyID_FrameDuration,
              ICMFrameDuration{frameDuration.num, frameDuration.den});

  // 7. The session; a failure is recorded and the set-up goes on.
  timeScale = videoFormat.frameRate >= 1.0 && videoFormat.frameRate < 2147483647.0 ? TimeScale(videoFormat.frameRate) : 0;
  ICMEncodedFrameOutputRecord output = {FrameOutputCallback, this, kCFAllocatorDefault};
  if (ICMCompressionSessionCreate(kCFAllocatorDefault, videoFormat.width, videoFormat.height, codecType, timeScale,
                                  sessionOptions, nullptr, &output, &session) != noErr) {
    problem = LCompressionSessionCreationProblem();
    hasError = true;
  } else {
    DescribeStream();
  }

  // 9. About 100 ms in frame durations: the spacing of repeated pictures across gaps.
  int64_t step = LRescaleRational(100, LRational{1, 1000}, frameDuration, 5);
  if (step >= 2) repeatStep = step;

  // 10. The movie objects through which the first frame's configuration record is reached.
  if (codecType == kH264CodecType) {
    bool ready = EnterMovies() == noErr && (movie = NewMovie(0)) != nullptr &&
                 (track = NewMovieTrack(movie, videoFormat.width << 16, videoFormat.height << 16, 0)) != nullptr &&
                 (dataHandle = NewHandle(0)) != nullptr && PtrToHand(&dataHandle, &dataRef, sizeof dataHandle) == noErr &&
                 (media = NewTrackMedia(track, LFourCC("vide"), timeScale, dataRef, LFourCC("hndl"))) != nullptr &&
                 BeginMediaEdits(media) == noErr;
    if (!ready) {
      hasError = true;
      return;
    }
  }

  // 11-12. Both slots empty; the encoder thread runs. Events without their pipes (the process
  // out of descriptors) could never be waited on, and a thread that could not be made would never
  // take a frame: either fails the set-up instead of leaving callers to wait for ever.
  for (const LSignalObject* event : {&slotAFree, &slotBFree, &workReady, &flushDone, &stopSignal, &startedSignal,
                                     &finishedSignal})
    if (event->readFd < 0) {
      if (problem.empty()) problem = kShortOfResources;
      hasError = true;
      return;
    }
  slotAFree.Signal();
  slotBFree.Signal();
  nextSlotIsA = true;
  flushRequested = false;
  Start(40);
  if (!IsRunning()) {
    if (problem.empty()) problem = kShortOfResources;
    hasError = true;
  }
}

void LVideoEncoderQuickTime::DescribeStream() {
  const LCompressionSessionStream& stream = LCompressionSessionGetStream(session);
  std::string level = std::to_string(stream.levelIdc / 10) + "." + std::to_string(stream.levelIdc % 10);
  if (stream.peakKbps == 0) {
    notes.push_back("level " + level + ", lossless: no peak rate");
  } else {
    const char* source = stream.limitsFromLevel ? "the level's limits"
                         : options.peakKbps > 0 ? "as asked"
                                                : "the band's maximum";
    notes.push_back("level " + level + ", peaks held to " + std::to_string(stream.peakKbps) + " kbit/s with a " +
                    std::to_string(stream.bufferKbit) + " kbit buffer (" + source + ")");
  }
  for (const std::string& adjustment : stream.adjustments) notes.push_back("x264: " + adjustment);
}

LVideoEncoderQuickTime::~LVideoEncoderQuickTime() {
  StopThreadAndWait();  // nothing below may go while the thread can still touch it
  ICMCompressionSessionOptionsRelease(sessionOptions);
  ICMCompressionSessionRelease(session);
  DisposeHandle(dataHandle);
  DisposeHandle(dataRef);
  DisposeTrackMedia(media);
  DisposeMovieTrack(track);
  DisposeMovie(movie);
  ExitMoviesOnThread();
  DestroyBuffer(pendingA.exchange(nullptr));
  DestroyBuffer(pendingB.exchange(nullptr));
  DestroyInFlight();
}

void LVideoEncoderQuickTime::BGRToRGB(const LImageBuffer& image) {
  uint8_t* base = image.Data();
  if (!base) return;
  for (int32_t row = 0; row < image.height; ++row) {
    uint8_t* pixel = base + size_t(row) * image.stride;
    for (int32_t x = 0; x < image.width; ++x, pixel += 3) std::swap(pixel[0], pixel[2]);
  }
}

void LVideoEncoderQuickTime::DestroyBuffer(ImageBuffer* buffer) {
  if (!buffer) return;
  if (buffer->pixelBuffer) CVPixelBufferRelease(buffer->pixelBuffer);
  delete buffer;
}

CVPixelBufferRef LVideoEncoderQuickTime::MakePixelBuffer(ImageBuffer& buffer) {
  CVPixelBufferRef pixelBuffer = nullptr;
  if (CVPixelBufferCreateWithBytes(kCFAllocatorDefault, size_t(buffer.image.width), size_t(buffer.image.height),
                                   buffer.cvPixelFormat, buffer.image.Data(), buffer.image.stride,
                                   PixelBufferReleaseCallback, this, nullptr, &pixelBuffer) != noErr)
    return nullptr;
  return pixelBuffer;
}

bool LVideoEncoderQuickTime::Encode(const LVideoFrame& frame, bool forceKeyFrame) {
  // 1. Frames the session cannot take are refused (the editor's formats are not trusted), and so
  // is every frame once a flush was asked for or the thread has ended: nobody would take it.
  if (hasError || flushRequested || threadEnded || !frame.store || frame.format == PF_NONE || frame.width <= 0 || frame.height <= 0 ||
      frame.stride == 0)
    return false;
  if ((frame.format == PF_YUV420P || frame.format == PF_YUVJ420P) && (frame.strideU == 0 || frame.strideV == 0))
    return false;
  if ((!IsAcceptedInput(frame.format) && frame.format != PF_R8G8B8A8) || !frame.IsUsable()) return false;
  // A picture of another size than the session's would fail it, and every later frame with it.
  if (frame.width != videoFormat.width || frame.height != videoFormat.height) return false;
  // 2-3. Frames not newer than the last submitted one are dropped as done.
  int64_t index = LRescaleRational(frame.position, LRational{1, 1000}, frameDuration, 5);
  {
    std::lock_guard<std::recursive_mutex> hold(positionLock);
    if (index <= lastFrameIndex) return true;
  }
  // 4-5. One copy (or conversion) into memory the session reads directly; a 4:2:0 picture laid
  // out as the session reads it, whose pixels stay alive as long as they are shared, is read
  // where it is (x264 copies it into a frame of its own when it is submitted).
  auto* buffer = new ImageBuffer;
  buffer->frameIndex = index;
  buffer->forceKeyFrame = forceKeyFrame;
  buffer->cvPixelFormat = PixelFormatForSession(frame.format);
  LImageFormat format = frame.Format();
  format.planePointers = 0;
  if (frame.format == PF_YUV420P)  // contiguous planes with default pitches, as 'y420' says
    format = LImageFormat::WithDefaultPitches(PF_YUV420P, frame.width, frame.height);
  buffer->image.SetFormat(format);
  LImageFormat given = frame.Format();
  given.planePointers = 0;
  if (auto* shared = dynamic_cast<const LImageBufferStoreShared*>(frame.store.Get());
      shared && frame.format == PF_YUV420P && given == format) {
    buffer->image.store.Assign(shared->Share());
  } else if (buffer->image.AllocateStorage()) {
    LImageBufferCopy(buffer->image, frame);
    if (frame.format == PF_B8G8R8) BGRToRGB(buffer->image);
  }
  // 6-9. Hand-off through the slot whose turn it is. The slot's pointer says whether it is full;
  // its signal only wakes the waiter, and is reset before each look at the pointer so that a
  // signal left from an earlier turn cannot pass for this one.
  std::lock_guard<std::recursive_mutex> serialise(encodeLock);
  buffer->pixelBuffer = buffer->image.Data() ? MakePixelBuffer(*buffer) : nullptr;
  if (!buffer->pixelBuffer) {
    DestroyBuffer(buffer);
    return false;
  }
  LSignalObject& slotFree = nextSlotIsA ? slotAFree : slotBFree;
  std::atomic<ImageBuffer*>& slot = nextSlotIsA ? pendingA : pendingB;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlotWaitMs);
  for (;;) {
    slotFree.Reset();
    if (!slot.load()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A stop request or a thread that has ended (a flush, an error) ends the wait too.
    if (left.count() <= 0 || threadEnded || ProcessWaitSignal(slotFree, unsigned(left.count())) == kLWaitStopRequested) {
      DestroyBuffer(buffer);
      return false;
    }
  }
  slot.store(buffer);
  nextSlotIsA = !nextSlotIsA;
  workReady.Signal();
  return true;
}

bool LVideoEncoderQuickTime::Flush() {
  if (hasError) return false;
  // The thread has ended (an earlier flush) or is ending: nobody would answer.
  if (threadEnded || flushRequested.exchange(true)) return false;
  flushSucceeded = false;
  workReady.Signal();
  if (ProcessWaitSignal(flushDone, 60000) != kLWaitSignalled) return false;
  flushDone.Reset();
  return flushSucceeded;
}

void LVideoEncoderQuickTime::ThreadFunction() {
  bool currentIsA = true;
  while (!IsToStop()) {
    LSignalObject& slotFree = currentIsA ? slotAFree : slotBFree;
    std::atomic<ImageBuffer*>& pending = currentIsA ? pendingA : pendingB;
    if (ImageBuffer* buffer = pending.exchange(nullptr)) {
      bool encoded = EncodeFrame(buffer);
      slotFree.Signal();
      if (!encoded) break;
      currentIsA = !currentIsA;
      continue;
    }
    if (flushRequested && !pendingA.load() && !pendingB.load()) {
      if (ICMCompressionSessionCompleteFrames(session, true, 0, 0) != noErr)
        hasError = true;
      else
        flushSucceeded = true;
      flushDone.Signal();
      break;
    }
    // Nothing to do: sleep until a slot is filled, a flush is asked for, or a stop.
    if (ProcessWaitSignal(workReady, kLWaitForever) == kLWaitStopRequested) break;
    workReady.Reset();  // then look again: what signalled it is visible now
  }
  // Whatever is left will never be compressed. A frame waiting for a slot learns it at once, and
  // the slots are emptied once it has given up (it holds encodeLock while it waits).
  threadEnded = true;
  slotAFree.Signal();
  slotBFree.Signal();
  {
    std::lock_guard<std::recursive_mutex> serialise(encodeLock);
    DestroyBuffer(pendingA.exchange(nullptr));
    DestroyBuffer(pendingB.exchange(nullptr));
  }
  DestroyInFlight();
  lastBuffer = nullptr;
}

void LVideoEncoderQuickTime::AppendInFlight(ImageBuffer* buffer) {
  std::lock_guard<std::mutex> hold(inFlightLock);
  inFlight.AddBottom(buffer);
}

void LVideoEncoderQuickTime::DestroyInFlight() {
  LList<ImageBuffer> doomed;
  {
    std::lock_guard<std::mutex> hold(inFlightLock);
    doomed.head = inFlight.head;
    inFlight.head = nullptr;
  }
  while (ImageBuffer* buffer = doomed.head) {  // outside the lock: a release walks inFlight
    doomed.head = buffer->next;
    DestroyBuffer(buffer);
  }
}

bool LVideoEncoderQuickTime::EncodeFrame(ImageBuffer* buffer) {
  if (!buffer) return false;
  {
    // Encode compares with the last frame submitted, but a frame of the same time may still have
    // been waiting in the other slot then: the session must never see a time twice.
    std::lock_guard<std::recursive_mutex> hold(positionLock);
    if (buffer->frameIndex <= lastFrameIndex) {
      DestroyBuffer(buffer);
      return true;
    }
  }
  // 1. Long gaps are filled with the previous picture every repeatStep frame durations.
  if (lastBuffer) {
    int64_t last;
    {
      std::lock_guard<std::recursive_mutex> hold(positionLock);
      last = lastFrameIndex;
    }
    if (last >= 0 && buffer->frameIndex > last + repeatStep) {
      if (CVPixelBufferRef again = MakePixelBuffer(*lastBuffer)) {
        // A jump of the frame time is filled only up to kMaxGapRepeats pictures (the decoder
        // shows the last one until the next frame anyway), and a stop ends it at once.
        int64_t repeats = 0;
        for (int64_t t = last + repeatStep; t < buffer->frameIndex && repeats < kMaxGapRepeats && !IsToStop();
             t += repeatStep, ++repeats) {
          if (ICMCompressionSessionEncodeFrame(session, again, t, 0, kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                               nullptr, nullptr) != noErr) {
            CVPixelBufferRelease(again);
            hasError = true;
            DestroyBuffer(buffer);
            return false;
          }
        }
        CVPixelBufferRelease(again);
      }
    }
    lastBuffer->superseded = true;
  }
  // 2-3. The frame itself.
  ICMCompressionFrameOptionsRef options = nullptr;
  if (buffer->forceKeyFrame && ICMCompressionFrameOptionsCreate(kCFAllocatorDefault, session, &options) == noErr &&
      ICMCompressionFrameOptionsSetForceKeyFrame(options, true) != noErr) {
    ICMCompressionFrameOptionsRelease(options);
    options = nullptr;
  }
  OSStatus status = ICMCompressionSessionEncodeFrame(session, buffer->pixelBuffer, buffer->frameIndex, 0,
                                                     kICMValidTime_DisplayTimeStampIsValid, options, nullptr, nullptr);
  ICMCompressionFrameOptionsRelease(options);
  if (status != noErr) {
    hasError = true;
    DestroyBuffer(buffer);
    return false;
  }
  CVPixelBufferRelease(buffer->pixelBuffer);
  buffer->pixelBuffer = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(positionLock);
    lastFrameIndex = buffer->frameIndex;
  }
  lastBuffer = buffer;
  AppendInFlight(buffer);
  return true;
}

void LVideoEncoderQuickTime::PixelBufferReleaseCallback(void* refCon, const void*) {
  auto* encoder = static_cast<LVideoEncoderQuickTime*>(refCon);
  if (!encoder) return;
  // The session gives a picture back once it has taken it (x264 copies it into a frame of its
  // own), so a picture that a newer one has replaced is not needed any more: it goes now, not
  // when its frame comes out of the encoder's look-ahead, which would keep some twenty pictures
  // of memory (or of received mappings) alive.
  LList<ImageBuffer> done;
  {
    std::lock_guard<std::mutex> hold(encoder->inFlightLock);
    ImageBuffer** link = &encoder->inFlight.head;
    while (ImageBuffer* buffer = *link) {
      if (buffer->superseded) {
        *link = buffer->next;
        buffer->next = done.head;
        done.head = buffer;
      } else {
        link = &buffer->next;
      }
    }
  }
  while (ImageBuffer* buffer = done.head) {
    done.head = buffer->next;
    DestroyBuffer(buffer);
  }
}

void LVideoEncoderQuickTime::DisableSending() {
  std::lock_guard<std::mutex> hold(sendLock);
  sendEnabled = false;
}

void LVideoEncoderQuickTime::Send(const LList<LXPCDataListable>& values) {
  std::lock_guard<std::mutex> hold(sendLock);
  if (sendEnabled && server && connection >= 1) server->SendMessage(connection, values, false);
}

bool LVideoEncoderQuickTime::GetNextPacket(LMediaPacket& packet) {
  if (server) return false;
  std::lock_guard<std::mutex> hold(localLock);
  if (localPackets.empty()) return false;
  LMediaPacketTake(packet, localPackets.front());
  localPackets.pop_front();
  localPulled.notify_all();
  return true;
}

void LVideoEncoderQuickTime::SendPacket(LMediaPacket& packet) {
  if (!server) {
    if (!keepPackets) return;
    std::unique_lock<std::mutex> hold(localLock);
    // Waits in steps, so that a flush or a stop frees it without a wake-up of its own.
    while (localPackets.size() >= kLocalPacketLimit && !flushRequested && !IsToStop())
      localPulled.wait_for(hold, std::chrono::milliseconds(20));
    localPackets.push_back(std::move(packet));
    return;
  }
  uint8_t header[LMediaPacket::kWireSize];
  LMediaPacketToWire(packet, header);
  LList<LXPCDataListable> values;
  values.AddBottom(CreateXPCData("MEDIA_PACKET_DATA", LXPCDataTypeData, long(packet.data.array), uint32_t(packet.size)));
  values.AddBottom(CreateXPCData("MEDIA_PACKET", LXPCDataTypeData, long(header), LMediaPacket::kWireSize));
  Send(values);
}

OSStatus LVideoEncoderQuickTime::FrameOutputCallback(void* refCon, ICMCompressionSessionRef, OSStatus error,
                                                     ICMEncodedFrameRef frame, void*) {
  if (error != noErr) return error;
  auto* encoder = static_cast<LVideoEncoderQuickTime*>(refCon);
  const uint8_t* data = ICMEncodedFrameGetDataPtr(frame);
  size_t size = ICMEncodedFrameGetDataSize(frame);
  if (!encoder || !data || size == 0) return codecErr;

  LMediaPacket packet;
  packet.pts = ICMEncodedFrameGetDisplayTimeStamp(frame);
  packet.dts = ICMEncodedFrameGetDecodeTimeStamp(frame);
  packet.timeBase = encoder->frameDuration;
  uint16_t type = uint16_t(ICMEncodedFrameGetFrameType(frame));
  packet.flags = type == 'I' ? LMediaPacket::kFlagsIFrame : type == 'P' ? LMediaPacket::kFlagsPFrame
                 : type == 'B' ? LMediaPacket::kFlagsBFrame : 0;
  encoder->lastOutputTime = packet.pts;

  if (encoder->codecType == kH264CodecType) {
    if (encoder->extraDataSize == 0 && !GetAVCDecoderConfigurationRecord(encoder, frame)) return codecErr;
    if (!encoder->keepLengthPrefixedNALs) {
      // Without a parsed record the units cannot be found; length-prefixed bytes in an Annex-B
      // stream would corrupt it, so the frame is dropped.
      if (encoder->nalLengthSize == 0) return codecErr;
      LVector<unsigned char> converted;
      unsigned long convertedSize = ConvertFrameToBSF(converted, encoder, data, size, type == 'I');
      if (convertedSize) {
        packet.data.SetArraySize(convertedSize);
        std::memcpy(packet.data.array, converted.array, convertedSize);
        packet.size = int32_t(convertedSize);
      }
    }
  }
  if (packet.size == 0) {
    packet.data.SetArraySize(size);
    std::memcpy(packet.data.array, data, size);
    packet.size = int32_t(size);
  }
  encoder->SendPacket(packet);
  return noErr;
}
