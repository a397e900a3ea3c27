#pragma once
// The media file writer of the library: from an output settings record and a path, a file with a
// video sink and a sound sink. Frames go through the H.264 encoder (kept in this process: its
// packets come back through GetNextPacket), samples through the container's sound encoder (MP3
// for AVI, AAC for FFmpeg's containers, LPCM for BDAV), and every packet to the multiplexer, one
// writer at a time. The file is written under a temporary name and takes its own when Finish
// succeeded; Finish gives the result (the destructor finishes too, but cannot report).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "foundation/LImageFormat.h"
#include "foundation/LPtr.h"
#include "mux/LMultiplexer.h"
#include "mux/LOutputStreamFileNotify.h"
#include "platform/files/LTemporaryOutput.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "settings/LVideoOutputSettings.h"
#include "sound/LSoundEncoder.h"
#include "sound/LSoundSource.h"

class LSinkManager;

class LVideoSinkBase {
 public:
  enum Error : int { kNoError = 0, kFailed = 1, kNoStream = 2 };
  virtual ~LVideoSinkBase() = default;
  virtual bool WriteFrame(const LVideoFrame& frame) = 0;

  LVideoFormat format;
  int32_t position = 0;  // of the last frame written
  int error = kNoError;
  uint32_t refCount = 0;
};

// Takes nothing; what a stream that cannot be made gives.
class LVideoSinkError : public LVideoSinkBase {
 public:
  LVideoSinkError() { error = kNoStream; }
  bool WriteFrame(const LVideoFrame&) override { return false; }
};

class LVideoSink : public LSoundHandle<LVideoSinkBase, LVideoSinkError> {
 public:
  using LSoundHandle::LSoundHandle;
};

class LSinkManager {
 public:
  enum Kind { kNone = -1, kAVI = 0, kFFmpeg = 1, kTransportStream = 3 };

  // Whether a file of these settings can be written (H.264 in BDAV, AVI or an FFmpeg container).
  static bool IsSupported(const LVideoOutputSettings& settings);

  LSinkManager(const LVideoOutputSettings& settings, bool, const char* path);
  ~LSinkManager();
  LSinkManager(const LSinkManager&) = delete;
  LSinkManager& operator=(const LSinkManager&) = delete;

  // In this order: the video sink, the sound sink (optional), Init, then frames and samples.
  LVideoSink GetVideoSink(const LCountedPtr<LSinkManager>& self, const LVideoFormat& format);
  LSoundSink GetSoundSink(const LCountedPtr<LSinkManager>& self, int sampleRate, uint8_t channels);
  bool Init();
  bool WriteFrame(const LVideoFrame& frame);
  bool Write(const int* samples, int frames);
  // Drains the encoders (video, then sound), finishes the file and gives it its name; false (the
  // unfinished file removed) when anything failed. Later calls give the same answer.
  bool Finish();

  Kind GetKind() const { return multiplexerKind; }
  const std::string& ErrorText() const { return errorText; }

  uint32_t refCount = 0;

 private:
  int AddVideoStreamAVINative(LVideoFormat& format);
  int AddVideoStreamFFMPEG(LVideoFormat& format);
  int AddVideoStreamMPEGTS(LVideoFormat& format);
  int AddSoundStreamAVINative(const LVideoOutputSettings::tagCodecData& data);
  int AddSoundStreamFFMPEG(const LVideoOutputSettings::tagCodecData& data);
  int AddSoundStreamMPEGTS(const LVideoOutputSettings::tagCodecData& data);
  bool MakeVideoEncoder(LVideoFormat& format);
  // The encoder's packets, written; false at the first that cannot be.
  bool DrainVideo();
  bool DrainSound();
  // One packet to the multiplexer (under the write lock); FFmpeg's header is written before the
  // first, once the video's decoder configuration is known, and sound before it waits.
  bool WritePacket(LMediaPacket& packet, int stream);
  bool StartFFmpeg();
  bool Fail(const std::string& text);
  int FailStream(const std::string& text);  // Fail, as a stream number: -1

  LVideoOutputSettings settings;
  std::string path;
  Kind multiplexerKind = kNone;
  std::unique_ptr<LVideoEncoderQuickTime> videoEncoder;
  std::unique_ptr<LSoundEncoder> soundEncoder;
  std::unique_ptr<LTemporaryOutput> file, clipFile;
  std::unique_ptr<LOutputStreamFileNotify> output;
  std::unique_ptr<LMultiplexer> multiplexer;
  int videoStream = -1;
  int soundStream = -1;
  int soundChannels = 0;
  int64_t soundPrimingFrames = 0;
  bool firstFrameWritten = false;
  bool initialised = false;
  bool ffmpegStarted = false;
  bool keepsLengthPrefixed = true;
  std::vector<LMediaPacket> heldSound;  // sound that came before FFmpeg's header
  std::recursive_mutex writeLock;
  bool finished = false;
  bool finishResult = false;
  std::string errorText;
};
