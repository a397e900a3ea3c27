#pragma once
// The pictures of `vhtool mux` from a media file (MP4, MOV, Matroska, transport streams and the
// rest the system's FFmpeg reads): the first H.264 stream's packets, as they are (nothing is
// decoded), made Annex-B with the parameter sets before every key frame, each with its
// presentation and decoding time in the stream's time base.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/LRational.h"
#include "mediafile/LMediaDemuxer.h"
#include "mux/LH264AnnexBConverter.h"

class LMuxMediaInput {
 public:
  struct Picture {
    std::vector<uint8_t> bytes;  // Annex-B
    bool keyFrame = false;
    int64_t pts = 0, dts = 0;    // in TimeBase()
  };
  enum Result { kPicture, kEnd, kError };

  // Whether a file is a bare H.264 stream (read by LH264StreamReader instead): a name such as
  // .h264, or the bytes of one; pipes and devices too.
  static bool IsBareStream(const std::string& path);

  // False with the reason: the file cannot be read, or holds no H.264 pictures (its streams said).
  bool Open(const std::string& path, std::string& error);

  const LMediaDemuxer& Demuxer() const { return demuxer; }
  const LMediaDemuxer::Stream& Video() const { return demuxer.Streams()[size_t(videoIndex)]; }
  LRational TimeBase() const { return Video().timeBase; }
  // The container's frame rate, {0, 1} when it knows none.
  LRational FrameRate() const { return Video().frameRate; }
  std::vector<uint8_t> ParameterSets() const { return converter.ParameterSets(); }
  // The sound streams' indices in the file, in order.
  std::vector<int> SoundStreams() const;

  // The next picture in decoding order. A damaged packet or a unit that cannot be read is an
  // error that says where in the file it lies.
  Result Next(Picture& picture);
  const std::string& ErrorText() const { return errorText; }
  int64_t BytesRead() const { return demuxer.BytePosition(); }
  int64_t FileSize() const { return demuxer.FileSize(); }

 private:
  Result Fail(const std::string& text, int64_t position);
  // Reads a packet into `pending` with its times as the container gives them.
  Result ReadPacket();
  // Matroska keeps only presentation times, and FFmpeg derives decoding times once it has seen
  // the stream's reordering: the first few pictures then come without. They get the times a
  // frame apart before the first known one.
  Result FillFirstDecodingTimes();

  LMediaDemuxer demuxer;
  LH264AnnexBConverter converter;
  int videoIndex = -1;
  struct Pending {
    std::vector<uint8_t> bytes;
    bool keyFrame;
    int64_t pts, dts, position;
  };
  std::deque<Pending> pending;
  bool firstTimesFilled = false;
  int64_t lastDts = LMediaDemuxer::kNoTime;
  std::string errorText;
};
