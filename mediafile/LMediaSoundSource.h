#pragma once
// One sound stream of a media file as a source of the sound chain (sound/LSoundSource.h), so that
// rate and channel conversion, gain and the limiter apply to it as to any other. It reads the file
// with a demuxer of its own (at its own pace, beside the pictures' demuxer) and decodes with
// libavcodec's decoder for the stream (codecs/LFFMPEGAudioDecoder.h).
//
// Frame 0 is a given time on the file's clock (the first picture's): the decoded sound is placed by
// its time stamps, so sound that starts later than the pictures begins with silence, sound before
// them is cut, and a gap in the stream (lost packets, a pause in the recording) stays a gap of
// silence instead of pulling the rest forward. Seeking is exact: the demuxer seeks before the
// frame and the decoded sound is placed by its times again.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "codecs/LFFMPEGAudioDecoder.h"
#include "mediafile/LMediaDemuxer.h"
#include "sound/LSoundSource.h"

class LMediaSoundSource : public LSoundSourceBase {
 public:
  // Sound stream `stream` of the file `file` reads (opened again); frame 0 lies at `origin` (in
  // `originBase` on the file's clock), the source ends after `length` frames (-1: where the
  // stream's stated length ends, or its last packet). Errors: kNoFile when the file cannot be
  // read again, kBadFormat without a sound stream there, kUndecodable without its decoder; Problem
  // says why.
  LMediaSoundSource(const LMediaDemuxer& file, int stream, int64_t origin, LRational originBase, int64_t length = -1);

  void Read(int32_t* buffer, int frames) override { ReadPieces(buffer, frames); }
  // The decoder's own precision.
  void ReadFine(double* buffer, int frames) override { ReadPieces(buffer, frames); }
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return length; }
  int64_t GetSilentFrom() const override { return lengthKnown ? length : INT64_MAX; }
  void Seek(int64_t frame) override;

  const std::string& Problem() const { return problem; }
  uint64_t ChannelMask() const { return channelMask; }
  // Packets the decoder refused (each is silence in its place).
  int64_t RefusedPackets() const { return refused; }

  // Sound placed more than this far from where the stream's previous sound ended starts a gap of
  // silence (later) or overlaps what was placed (earlier, and is cut); closer, it follows on.
  static constexpr double kResyncSeconds = 0.02;

 private:
  template <class Sample>
  void ReadPieces(Sample* buffer, int count);
  // Decodes on until the held sound reaches `frame` or the stream ends.
  void DecodeUpTo(int64_t frame);
  // Places decoded frames whose first lies at `time` (stream time base; none: right after the
  // last placed) after what is held.
  void Place(int64_t time, const double* samples, int64_t frames);
  // Starts reading the stream again just before `frame` (fresh: the demuxer has read nothing).
  void Restart(int64_t frame, bool fresh);

  LMediaDemuxer demuxer;
  std::unique_ptr<LFFMPEGAudioDecoder> decoder;
  int stream;
  LRational timeBase = {1, 1};
  int64_t origin = 0;  // frame 0, in the stream's time base
  int64_t length = 0;
  bool lengthKnown = true;
  uint64_t channelMask = 0;
  int64_t position = 0;
  // Decoded sound not yet read, interleaved, in runs that start where they are placed (a gap
  // between two runs is silence, and takes no memory however long it is).
  struct Run {
    int64_t start;
    std::vector<double> samples;
  };
  std::deque<Run> runs;
  int64_t placedEnd = 0;  // the frame after the last placed one
  bool placing = false;   // a decoded frame has been placed since the last (re)start
  bool ended = false;
  int64_t refused = 0;
  std::vector<double> decoded;
  std::vector<LFFMPEGAudioDecoder::Piece> pieces;
  std::string problem;
};
