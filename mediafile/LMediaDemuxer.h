#pragma once
// The streams and packets of any container the system's FFmpeg reads, through the run-time binding
// (codecs/LFFMPEGManager.h): each stream with its codec, time base, frame rate and aspect, then the
// packets in file order with their times, key flags and byte positions. Nothing is decoded here:
// mediafile/LMediaFileReader decodes, and a remuxer can take the packets as they are.
//
// The file is read through a descriptor of ours, never through FFmpeg's protocols, so a name is
// always a file (not a URL or a protocol such as "concat:"), and a container that tries to open
// other files or addresses (playlists, concatenation lists, references to external media) is
// refused when it does.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/LFFMPEGLog.h"
#include "codecs/LFFMPEGManager.h"
#include "foundation/LRational.h"

class LMediaDemuxer {
 public:
  enum Kind { kVideo, kSound, kSubtitle, kData, kOther };
  static constexpr int64_t kNoTime = AV_NOPTS_VALUE;

  struct Stream {
    int index = 0;
    Kind kind = kOther;
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::string codecName;               // "h264", "aac" …
    LRational timeBase = {0, 1};         // of the stream's times
    int64_t start = kNoTime;             // the first time, in the time base
    int64_t duration = kNoTime;          // in the time base
    int64_t frames = 0;                  // pictures or packets the container counts (0: unknown)
    // Pictures: FFmpeg's guess at the frame rate from the container and the first packets ({0, 1}
    // unknown), the size, the sample aspect ratio ({0, 1} unknown) and the pixel format's name.
    LRational frameRate = {0, 1};
    int width = 0, height = 0;
    LRational sampleAspect = {0, 1};
    std::string pixelFormat;
    bool coverArt = false;               // a still picture attached to the file, not video
    // Sound.
    int sampleRate = 0, channels = 0;
    uint64_t channelMask = 0;            // of a layout in FFmpeg's (= WAVE's) channel order, else 0
    std::string channelLayout;           // "stereo", "5.1(side)" …
    std::string language;                // the container's tag ("" when none)
    bool isDefault = false;
    std::vector<uint8_t> configuration;  // the decoder configuration ('avcC', AudioSpecificConfig …)

    // One line: "video h264 1920x1080 29.97 fps", "sound aac 48000 Hz stereo (eng)".
    std::string Describe() const;
    double Seconds(int64_t time) const { return double(time) * timeBase.num / timeBase.den; }
  };

  struct Packet {
    int stream = -1;
    int64_t pts = kNoTime, dts = kNoTime;  // in the stream's time base
    int64_t duration = 0;
    int64_t position = -1;                  // of its first byte in the file, -1 unknown
    bool keyFrame = false;
    bool corrupt = false;                   // the container says its bytes are damaged or cut short
    const uint8_t* data = nullptr;
    size_t size = 0;
    const AVPacket* av = nullptr;           // the same, with its side data, for a decoder
  };

  enum Result { kPacket, kEnd, kError };

  LMediaDemuxer();
  ~LMediaDemuxer();
  LMediaDemuxer(const LMediaDemuxer&) = delete;
  LMediaDemuxer& operator=(const LMediaDemuxer&) = delete;

  // Opens and identifies the file; false with a one-line reason that names it.
  bool Open(const std::string& path, std::string& error);
  // Opens the file another demuxer reads, a second time (the same file even if its name has gone
  // to another since), to read other streams at their own pace. Files only, not pipes.
  bool OpenAgain(const LMediaDemuxer& other, std::string& error);

  const std::vector<Stream>& Streams() const { return streams; }
  const std::string& Path() const { return path; }
  // FFmpeg's name of the container ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi" …).
  const std::string& FormatName() const { return formatName; }
  // The file's length in seconds as the container states it, 0 when it does not; where it ends
  // on the file's clock (its start time plus that length), 0 when it is not stated.
  double DurationSeconds() const;
  double EndSeconds() const;
  bool Seekable() const { return seekable; }
  int64_t FileSize() const { return fileSize; }

  // Only these streams' packets are read; the others are skipped (by the container where it can,
  // without reading them). Every stream by default.
  void Keep(const std::vector<int>& indices);

  // The next packet (valid until the next Read, Seek or the end of the demuxer), the end, or an
  // error (ErrorText and ErrorPosition say what and where).
  Result Read(Packet& packet);
  const std::string& ErrorText() const { return errorText; }
  int64_t ErrorPosition() const { return errorPosition; }
  // Where reading has got to in the file, in bytes.
  int64_t BytePosition() const;
  // The errors FFmpeg's demuxer logged since the last call (damage it read past).
  std::vector<std::string> TakeMessages() { return log.Take(); }

  // Moves to the key frame at or before `time` of a stream (in its time base); false when the
  // container cannot seek there (reading goes on from where it was).
  bool Seek(int stream, int64_t time);

  // For decoders: FFmpeg's description of a stream's codec, and the stream itself.
  const AVCodecParameters* Parameters(int stream) const;
  AVStream* StreamOf(int stream) const;
  AVFormatContext* Context() const { return context; }

 private:
  static int ReadCallback(void* opaque, uint8_t* buffer, int size);
  static int64_t SeekCallback(void* opaque, int64_t offset, int whence);
  static int RefuseOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**);
  struct File;
  bool Identify(std::string& error);
  std::string Describe(int code) const;
  void Close();

  const LFFMPEGManager& manager;
  LFFMPEGLog log;  // before the context it watches, so that it outlives it
  std::string path, formatName, errorText;
  std::shared_ptr<File> file;  // shared by the demuxers of one file, each reading at its own place
  int64_t position = 0;        // of the next byte read
  int64_t fileSize = -1, errorPosition = -1;
  bool seekable = false;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  std::vector<Stream> streams;
  std::vector<bool> kept;
};
