#pragma once
// The multiplexer for the containers our own writers do not make (MP4, MOV, Matroska, FLV), on
// libavformat reached through the run-time binding. It writes through the output stream of the
// other multiplexers: an AVIO context whose writes append, and whose seeks back (the MP4 index,
// sizes patched at the end) overwrite what was taken. Written in order (a pipe), it never seeks,
// and the containers that would go back write what they can without it (FLAC leaves its length
// unstated).

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LRational.h"
#include "mux/LMultiplexer.h"
#include "mux/LOutputStreamFileNotify.h"

struct AVCodecContext;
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
  LMultiplexerFFMPEG(LOutputStreamFileNotify& output, const std::string& path, const char* containerName = nullptr,
                     bool inOrder = false);
  ~LMultiplexerFFMPEG() override;

  bool IsUsable() const { return context != nullptr; }
  // The stream number, or -1. Codecs are settings numbers (settings/LCodecIds.h).
  int AddVideoStream(int settingsCodec, int width, int height, LRational frameRate);
  int AddSoundStream(int settingsCodec, int sampleRate, int channels, int bitRateKbps);
  // A stream of what an opened libavcodec encoder makes, described by its parameters and
  // configuration; its packets come through WriteEncodedPacket.
  int AddEncodedStream(const AVCodecContext* encoder);
  // The decoder configuration of a stream (H.264 parameter sets, AAC AudioSpecificConfig), before Init.
  bool SetExtraData(int stream, const uint8_t* data, size_t size);
  // Before Init: the time base a stream's times are given in (the container may keep them in a
  // finer one), and a video stream's sample aspect ratio.
  bool SetTimeBase(int stream, LRational timeBase);
  bool SetSampleAspect(int stream, LRational aspect);

  bool Init() override;
  bool WritePacket(const LMediaPacket& packet, int stream) override;
  // A packet as the stream's encoder gave it (times in the encoder's time base, duration and side
  // data kept); the packet's data is taken.
  bool WriteEncodedPacket(AVPacket* packet, int stream);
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
  std::vector<LRational> encoderTimeBases;  // of the encoded streams' packets
  uint64_t position = 0;  // where the next write goes
  bool initialised = false;
  bool finished = false;
  bool finishResult = false;
};
