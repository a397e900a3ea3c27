#pragma once
// The multiplexer for the containers our own writers do not make (MP4, MOV, Matroska, FLV), on
// libavformat reached through the run-time binding. It writes through the output stream of the
// other multiplexers: an AVIO context whose writes append, and whose seeks back (the MP4 index,
// sizes patched at the end) overwrite what was taken.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LRational.h"
#include "mux/LMultiplexer.h"
#include "mux/LOutputStreamFileNotify.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
struct AVPacket;
struct LFFMPEGFormatCalls;

class LMultiplexerFFMPEG : public LMultiplexer {
 public:
  // The container is FFmpeg's short name, or (null) guessed from the path's extension (.mp4, .m4v,
  // .mov, .mkv, .flv); when it cannot be, or FFmpeg is not bound, ErrorText says so and every call
  // fails.
  LMultiplexerFFMPEG(LOutputStreamFileNotify& output, const std::string& path, const char* containerName = nullptr);
  ~LMultiplexerFFMPEG() override;

  bool IsUsable() const { return context != nullptr; }
  // The stream number, or -1. Codecs are settings numbers (settings/LCodecIds.h).
  int AddVideoStream(int settingsCodec, int width, int height, LRational frameRate);
  int AddSoundStream(int settingsCodec, int sampleRate, int channels, int bitRateKbps);
  // The decoder configuration of a stream (H.264 parameter sets, AAC AudioSpecificConfig), before Init.
  bool SetExtraData(int stream, const uint8_t* data, size_t size);
  // Before Init: the time base a stream's times are given in (the container may keep them in a
  // finer one), and a video stream's sample aspect ratio.
  bool SetTimeBase(int stream, LRational timeBase);
  bool SetSampleAspect(int stream, LRational aspect);

  bool Init() override;
  bool WritePacket(const LMediaPacket& packet, int stream) override;
  bool Finish() override;
  void Abandon() override;

 private:
  static int WriteCallback(void* opaque, uint8_t* data, int size);
  static int64_t SeekCallback(void* opaque, int64_t offset, int whence);
  bool FailWith(const char* what, int code);
  void Release();

  LOutputStreamFileNotify& output;
  const LFFMPEGFormatCalls* calls = nullptr;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  std::vector<AVStream*> streams;
  uint64_t position = 0;  // where the next write goes
  bool initialised = false;
  bool finished = false;
  bool finishResult = false;
};
