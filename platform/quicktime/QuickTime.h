#pragma once
// The compression services the video encoder was written against, on Linux: a compression session
// backed by libx264 (codec type 'avc1' only), pixel buffers over the caller's memory, and the few
// movie calls through which the encoder reaches the H.264 configuration record ('avcC') of the
// first frame. The calls keep the names and the sequence the encoder uses.
//
// Session output: each encoded frame is a sequence of NAL units with 4-byte big-endian lengths;
// SPS and PPS are not in the frames but in the 'avcC' record. No B frames are made unless the
// B-frame property asks for them. Quality (0…1024) and the average data rate choose the rate
// control as docs/encoding.md describes; a peak rate and buffer (or, without them, the limits of
// the level the stream declares) bound it. Input pictures ('BGRA', 'RGBA', 24-bit RGB, 'yuvs') are
// converted to 4:2:0 with the project's own converters ('y420' is taken as it is); the colour
// description says what the pixels are (docs/encoding.md).

#include <cstddef>
#include <cstdint>

using OSStatus = int32_t;
using OSType = uint32_t;
using TimeValue64 = int64_t;
using TimeScale = int32_t;

constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;
constexpr OSStatus memFullErr = -108;
constexpr OSStatus codecErr = -8960;
constexpr OSStatus noCodecErr = -8961;

constexpr OSType LFourCC(const char (&code)[5]) {
  return OSType(uint8_t(code[0])) << 24 | OSType(uint8_t(code[1])) << 16 | OSType(uint8_t(code[2])) << 8 |
         OSType(uint8_t(code[3]));
}

constexpr OSType kH264CodecType = LFourCC("avc1");
constexpr OSType k24RGBPixelFormat = 24;  // bytes R, G, B
constexpr OSType k32BGRAPixelFormat = LFourCC("BGRA");
constexpr OSType k32RGBAPixelFormat = LFourCC("RGBA");
constexpr OSType k2vuyPixelFormat = LFourCC("yuvs");  // bytes Y0 U Y1 V
// Planar 4:2:0: the Y plane (bytesPerRow per row), then U and V planes right after it with
// (bytesPerRow + 1) / 2 bytes per row and (height + 1) / 2 rows each.
constexpr OSType k420YpCbCr8PlanarPixelFormat = LFourCC("y420");

// Options properties of class 'icso'.
constexpr OSType kQTPropertyClass_ICMCompressionSessionOptions = LFourCC("icso");
constexpr OSType kICMCompressionSessionOptionsPropertyID_Quality = LFourCC("qual");
constexpr OSType kICMCompressionSessionOptionsPropertyID_AverageDataRate = LFourCC("aver");  // bytes per second
// Properties of our own, same class:
// the exact duration of one frame, which display time stamps count (ICMFrameDuration, 8 bytes);
// without it a frame lasts 1/timeScale.
constexpr OSType kICMCompressionSessionOptionsPropertyID_FrameDuration = LFourCC("fdur");
// The rate the stream may never exceed (int32 kbit/s) and the decoder buffer that smooths it
// (int32 kbit; without it one second of the peak rate). Without a peak rate the limits of the
// level the stream declares are used.
constexpr OSType kICMCompressionSessionOptionsPropertyID_PeakBitRate = LFourCC("peak");
constexpr OSType kICMCompressionSessionOptionsPropertyID_BufferSize = LFourCC("vbuf");
// The highest level the stream may declare (int32 level_idc, e.g. 41 for 4.1); creation fails
// when the pictures, their rate or the peak rate need a higher one.
constexpr OSType kICMCompressionSessionOptionsPropertyID_MaxLevel = LFourCC("levl");
// The speed preset, a text of up to 15 characters ("veryfast" when not set).
constexpr OSType kICMCompressionSessionOptionsPropertyID_Preset = LFourCC("prst");
// How many B frames may stand between two references (int32, 0…16; 0 when not set).
constexpr OSType kICMCompressionSessionOptionsPropertyID_BFrames = LFourCC("bfrm");
// What the stream says about its pixels (ICMColorDescription, 16 bytes).
constexpr OSType kICMCompressionSessionOptionsPropertyID_ColorDescription = LFourCC("colr");
// The shape of a pixel (ICMPixelAspectRatio, 8 bytes; not set: unknown).
constexpr OSType kICMCompressionSessionOptionsPropertyID_PixelAspectRatio = LFourCC("pasp");

struct ICMFrameDuration {
  int32_t value;      // value / timeScale seconds, both above 0
  int32_t timeScale;
};
// Code points of ITU-T H.273 (as in the stream's VUI): 1 BT.709, 2 unspecified, 5 BT.470 BG,
// 6 SMPTE 170M (BT.601), 9 BT.2020 … fullRange 1 for full-range samples (0…255), else 0.
struct ICMColorDescription {
  int32_t primaries;
  int32_t transfer;
  int32_t matrix;
  int32_t fullRange;
};
constexpr int32_t kICMColorUnspecified = 2;
struct ICMPixelAspectRatio {
  int32_t hSpacing;
  int32_t vSpacing;
};

constexpr uint32_t kICMValidTime_DisplayTimeStampIsValid = 1;

void* const kCFAllocatorDefault = nullptr;

// ---- pixel buffers (CoreVideo) ----

struct LPixelBuffer;
using CVPixelBufferRef = LPixelBuffer*;
using CVPixelBufferReleaseBytesCallback = void (*)(void* releaseRefCon, const void* baseAddress);

// A pixel buffer over memory the caller keeps; releaseCallback runs when the last reference goes.
OSStatus CVPixelBufferCreateWithBytes(void* allocator, size_t width, size_t height, OSType pixelFormat,
                                      void* baseAddress, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      const void* attributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

// ---- compression sessions (Image Compression Manager) ----

struct LCompressionSessionOptions;
struct LCompressionSession;
struct LCompressionFrameOptions;
struct LEncodedFrame;
using ICMCompressionSessionOptionsRef = LCompressionSessionOptions*;
using ICMCompressionSessionRef = LCompressionSession*;
using ICMCompressionFrameOptionsRef = LCompressionFrameOptions*;
using ICMEncodedFrameRef = LEncodedFrame*;

using ICMEncodedFrameOutputCallback = OSStatus (*)(void* encodedFrameOutputRefCon, ICMCompressionSessionRef session,
                                                   OSStatus error, ICMEncodedFrameRef frame, void* reserved);
struct ICMEncodedFrameOutputRecord {
  ICMEncodedFrameOutputCallback encodedFrameOutputCallback;
  void* encodedFrameOutputRefCon;
  void* frameDataAllocator;
};

OSStatus ICMCompressionSessionOptionsCreate(void* allocator, ICMCompressionSessionOptionsRef* optionsOut);
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options, bool allow);
OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef options, bool allow);
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, bool needed);
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, int32_t interval);
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options, OSType propertyClass,
                                                 OSType propertyID, size_t size, const void* value);
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options);

// Fails with noCodecErr for any codec type but 'avc1', with paramErr for sizes x264 cannot take
// and settings it cannot meet (LCompressionSessionCreationProblem says why).
OSStatus ICMCompressionSessionCreate(void* allocator, int width, int height, OSType codecType, TimeScale timeScale,
                                     ICMCompressionSessionOptionsRef options, const void* sourcePixelBufferAttributes,
                                     const ICMEncodedFrameOutputRecord* outputRecord,
                                     ICMCompressionSessionRef* sessionOut);
// Encodes one picture; the output callback runs on the calling thread for every frame that comes
// out (the encoder holds a few frames back to look ahead).
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          uint32_t validTimeFlags, ICMCompressionFrameOptionsRef frameOptions,
                                          void* sourceTrackingCallback, void* sourceFrameRefCon);
// Puts out every frame still held back.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, bool completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp, TimeValue64 timeScale);
void ICMCompressionSessionRelease(ICMCompressionSessionRef session);

OSStatus ICMCompressionFrameOptionsCreate(void* allocator, ICMCompressionSessionRef session,
                                          ICMCompressionFrameOptionsRef* optionsOut);
OSStatus ICMCompressionFrameOptionsSetForceKeyFrame(ICMCompressionFrameOptionsRef options, bool force);
void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef options);

TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame);
// 'I', 'P' or 'B' in the low 16 bits.
uint32_t ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame);
const uint8_t* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame);
size_t ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame);

// ---- movies: only what reaching a frame's sample description takes ----

struct LHandle;
struct LMovie;
struct LTrack;
struct LMedia;
using Handle = LHandle*;
using Movie = LMovie*;
using Track = LTrack*;
using Media = LMedia*;
using Fixed = int32_t;

OSStatus EnterMoviesOnThread(uint32_t flags);
OSStatus ExitMoviesOnThread();
OSStatus EnterMovies();
Movie NewMovie(int32_t flags);
Track NewMovieTrack(Movie movie, Fixed width, Fixed height, int16_t volume);
Handle NewHandle(size_t size);
OSStatus PtrToHand(const void* source, Handle* handleOut, size_t size);
size_t GetHandleSize(Handle handle);
const uint8_t* GetHandleData(Handle handle);
Media NewTrackMedia(Track track, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
OSStatus BeginMediaEdits(Media media);
OSStatus EndMediaEdits(Media media);
// Adds the frame as a sample; its sample description (with the 'avcC' extension) joins the media.
OSStatus AddMediaSampleFromEncodedFrame(Media media, ICMEncodedFrameRef frame, TimeValue64* decodeTimeOut);
// Copies sample description `index` (from 1) into description.
OSStatus GetMediaSampleDescription(Media media, long index, Handle description);
// A new handle with the description's extension of the given type (index from 1).
OSStatus GetImageDescriptionExtension(Handle description, Handle* extensionOut, OSType type, long index);
void DisposeHandle(Handle handle);
void DisposeTrackMedia(Media media);
void DisposeMovieTrack(Track track);
void DisposeMovie(Movie movie);
