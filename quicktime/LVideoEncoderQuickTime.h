#pragma once
// H.264 encoding on a compression session, for the encoder service: the caller's thread converts
// each frame into a buffer the session reads (a 4:2:0 picture in shared memory, such as a received
// sealed value, is referred to instead of copied) and hands it to the encoder thread through two
// alternating slots; the encoder thread submits it (repeating the previous picture across long
// gaps), and every compressed frame goes to the editor as a packet message, the decoder
// configuration record once before the first. Frames for AVI, FLV, M2TS and MKV are converted to
// Annex-B with SPS and PPS before every I frame; MP4 and MOV keep length-prefixed units.
//
// An encoder made without a server for a media file writer in this process keeps its packets for
// GetNextPacket instead (KeepPackets), in order; while kLocalPacketLimit of them wait unpulled, the
// encoder thread waits for the caller (not while flushing, so that a flush always completes).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LArray.h"
#include "foundation/LImageBuffer.h"
#include "foundation/LList.h"
#include "foundation/LRational.h"
#include "foundation/LSignalObject.h"
#include "foundation/LThread.h"
#include "platform/quicktime/QuickTime.h"
#include "quicktime/LVideoEncoder.h"
#include "quicktime/LVideoEncoderOptions.h"
#include "settings/LVideoOutputSettings.h"
#include "xpc/LXPCBase.h"

// One frame on its way through the encoder.
struct LVideoEncoderQuickTimeImageBuffer {
  LVideoEncoderQuickTimeImageBuffer* next = nullptr;
  LImageBuffer image;  // owns the converted pixels, or shares the caller's
  CVPixelBufferRef pixelBuffer = nullptr;
  OSType cvPixelFormat = 0;
  int64_t frameIndex = 0;  // display time in frame durations
  bool forceKeyFrame = false;
  std::atomic<bool> superseded{false};  // a newer frame has been submitted
};

class LVideoEncoderQuickTime : public LVideoEncoder, public LThread {
 public:
  using ImageBuffer = LVideoEncoderQuickTimeImageBuffer;
  // How long Encode waits for a free slot.
  static constexpr unsigned kSlotWaitMs = 6000;
  // The most repeated pictures that fill one jump of the frame time (about 5 s at the usual
  // spacing of 100 ms).
  static constexpr int64_t kMaxGapRepeats = 50;
  static constexpr size_t kLocalPacketLimit = 256;
  // The highest bit rate or buffer an editor may ask for (kbit/s, kbit).
  static constexpr int32_t kMostKbps = 1000000;

  // format is in and out: a pixel format the encoder does not take becomes PF_R8G8B8A8, so that
  // the caller sends that. A failed set-up leaves hasError set and the reason in problem.
  LVideoEncoderQuickTime(const LVideoOutputSettings& settings, LVideoFormat& format, LXPCBase* server,
                         long connection, unsigned long encoderId, const LVideoEncoderOptions& options = {});
  ~LVideoEncoderQuickTime() override;

  bool Encode(const LVideoFrame& frame) override { return Encode(frame, false); }
  bool Encode(const LVideoFrame& frame, bool forceKeyFrame);
  // Waits until every frame is out; the encoder thread ends with it, and later frames are refused.
  bool Flush() override;
  // From now on no packet or record is sent; returns once a send in progress is done, so that the
  // server may go. Used when the connection or the helper ends.
  void DisableSending();
  // For an encoder without a server: keep the packets for GetNextPacket from now on (otherwise
  // they go nowhere). Called before the first frame.
  void KeepPackets() { keepPackets = true; }
  // The next kept packet; false when none waits (and always with a server, whose packets are sent).
  bool GetNextPacket(LMediaPacket& packet) override;

  unsigned long GetExtraDataSize() const { return extraDataSize; }
  const unsigned char* GetExtraData() const { return extraDataSize ? extraData.array : nullptr; }

  // The QuickTime block of the output types this encoder serves (AVI, MP4, MOV, FLV, M2TS, MKV),
  // with whether their frames stay length-prefixed; null for every other type.
  static LVideoOutputSettings::tagQTV* QuickTimeSettingsFor(LVideoOutputSettings& settings,
                                                            bool* keepLengthPrefixed = nullptr);
  static void BGRToRGB(const LImageBuffer& image);
  // What is wrong with options for an encoder of an output type (their ranges, a preset's name,
  // B frames in AVI); empty when nothing.
  static std::string OptionsProblem(const LVideoEncoderOptions& options, int outputType);
  // Why a set-up failed that the settings did not make fail: the process is out of descriptors,
  // threads or memory.
  static constexpr const char* kShortOfResources = "the helper is short of descriptors, threads or memory";
  // Fills out with the Annex-B form of one length-prefixed frame; returns its size.
  static unsigned long ConvertFrameToBSF(LVector<unsigned char>& out, LVideoEncoderQuickTime* encoder,
                                         const unsigned char* data, unsigned long size, bool isIFrame);
  static bool GetAVCDecoderConfigurationRecord(LVideoEncoderQuickTime* encoder, ICMEncodedFrameRef frame);
  // Keeps the record, sends it, and (for Annex-B output) parses its parameter sets.
  void SetConfigurationRecord(const unsigned char* record, size_t size);

  LVideoEncoderQuickTime* next = nullptr;  // the encoder service's list
  LXPCBase* server;
  long connection;
  unsigned long encoderId;
  std::atomic<bool> sendEnabled{true};
  std::mutex sendLock;
  LVideoOutputSettings settings;
  LVideoFormat videoFormat;
  LVideoEncoderOptions options;
  OSType codecType = kH264CodecType;
  bool keepLengthPrefixedNALs = true;
  std::atomic<bool> hasError{false};
  std::string problem;             // why the set-up failed
  std::vector<std::string> notes;  // what the set-up decided that the editor did not ask for

  std::recursive_mutex encodeLock;
  std::recursive_mutex positionLock;
  int64_t lastFrameIndex = -1;
  int64_t repeatStep = 1;
  std::atomic<int64_t> lastOutputTime{-1};  // the display time of the last frame out
  LRational frameDuration = {1, 30};
  TimeScale timeScale = 0;

  ICMCompressionSessionRef session = nullptr;
  ICMCompressionSessionOptionsRef sessionOptions = nullptr;

  LList<ImageBuffer> inFlight;  // every buffer submitted, oldest first; under inFlightLock
  std::mutex inFlightLock;
  std::atomic<ImageBuffer*> pendingA{nullptr};
  std::atomic<ImageBuffer*> pendingB{nullptr};
  ImageBuffer* lastBuffer = nullptr;
  LSignalObject slotAFree;
  LSignalObject slotBFree;
  LSignalObject workReady;  // a slot was filled or a flush requested: the encoder thread looks
  bool nextSlotIsA = true;
  std::atomic<bool> flushRequested{false};
  std::atomic<bool> threadEnded{false};  // the encoder thread takes no more frames
  std::atomic<bool> flushSucceeded{false};
  LSignalObject flushDone;

  Movie movie = nullptr;
  Track track = nullptr;
  Media media = nullptr;
  Handle dataRef = nullptr;
  Handle dataHandle = nullptr;

  std::atomic<bool> keepPackets{false};
  std::deque<LMediaPacket> localPackets;  // under localLock
  std::mutex localLock;
  std::condition_variable localPulled;

  LArray<unsigned char> extraData;
  unsigned long extraDataSize = 0;
  std::vector<unsigned char> spsAnnexB;
  std::vector<unsigned char> ppsAnnexB;
  uint8_t nalLengthSize = 0;

 protected:
  void ThreadFunction() override;

 private:
  void Init();
  bool CheckOptions();  // false with the reason in problem
  void DescribeStream();
  bool EncodeFrame(ImageBuffer* buffer);
  // Sends values to the editor unless sending is disabled (under sendLock, which DisableSending
  // takes, so a server never goes while a send is under way).
  void Send(const LList<LXPCDataListable>& values);
  // Sends the packet to the editor, or (without a server) keeps it for GetNextPacket.
  void SendPacket(LMediaPacket& packet);
  CVPixelBufferRef MakePixelBuffer(ImageBuffer& buffer);
  void AppendInFlight(ImageBuffer* buffer);
  void DestroyInFlight();
  static void DestroyBuffer(ImageBuffer* buffer);
  static OSStatus FrameOutputCallback(void* refCon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame,
                                      void* reserved);
  static void PixelBufferReleaseCallback(void* refCon, const void* baseAddress);
};
