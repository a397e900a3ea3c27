#pragma once
// Any media file the system's FFmpeg reads, as the helper takes it: the pictures of its video
// stream decoded and converted to 8-bit 4:2:0, BT.601, limited range (mediafile/LPictureConverter.h)
// with their times, and a sound stream as a source of the sound chain
// (mediafile/LMediaSoundSource.h). It reports what the file holds: the streams, the frame rate,
// the sample aspect ratio and the duration.
//
// Times: pictures come in display order, each with its time from the first picture given (the
// origin), in the video stream's time base. A picture whose time is not after the previous one
// cannot be shown and is dropped (counted). The sound starts at the same origin.
//
// Damage: what can be decoded is decoded. A packet the container or the decoder refuses, an error
// FFmpeg logs as it reads past damage, a picture the decoder could only conceal, or a file that
// ends before the length it states, is reported once with its time and byte position: Read gives
// kDamaged, then goes on past it when called again; or, when reading stops at damage, gives the
// pictures decoded from before it first, then kDamaged, then the end.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "foundation/LRational.h"
#include "mediafile/LMediaDemuxer.h"
#include "mediafile/LPictureConverter.h"
#include "sound/LSoundSource.h"

class LMediaFileReader {
 public:
  enum Result { kPicture, kEnd, kDamaged };
  struct Damage {
    double seconds = 0;     // on the file's clock, of the picture or packet concerned
    int64_t byte = -1;      // where in the file, -1 unknown
    std::string what;
    // "at 1.234 s (byte 56789): <what>"
    std::string Describe() const;
  };

  LMediaFileReader();
  ~LMediaFileReader();
  LMediaFileReader(const LMediaFileReader&) = delete;
  LMediaFileReader& operator=(const LMediaFileReader&) = delete;

  // Opens the file, chooses its video stream (the default one, else the first that is not a still
  // picture) and decodes up to the first picture. False with a one-line reason naming the file:
  // not a media file, no video, a codec this FFmpeg cannot decode, no picture at all.
  bool Open(const std::string& path, std::string& error);

  const LMediaDemuxer& Demuxer() const { return demuxer; }
  const LMediaDemuxer::Stream& Video() const { return demuxer.Streams()[size_t(videoStream)]; }
  int Width() const { return converter.Width(); }
  int Height() const { return converter.Height(); }
  // The frame rate as an exact fraction: the container's, else FFmpeg's guess from the first
  // packets, else 25.
  LRational FrameRate() const { return frameRate; }
  // The sample aspect ratio (1:1 when the file states none).
  LRational SampleAspect() const;
  // The time base of the pictures' times (the video stream's).
  LRational TimeBase() const { return Video().timeBase; }
  // The origin on the file's clock, in TimeBase().
  int64_t Origin() const { return origin; }
  // Seconds from the origin to the end of the video (or of the cut), 0 when unknown.
  double DurationSeconds() const;
  // What the pictures given hold, as ITU-T H.273 code points (-1: not stated): the matrix after
  // conversion (LPictureConverter::OutputMatrix), the primaries and transfer the input states.
  // The range is always limited.
  struct ColourDescription {
    int primaries = -1, transfer = -1, matrix = -1;
  };
  const ColourDescription& Colour() const { return colour; }
  // What the picture conversion does (mediafile/LPictureConverter.h), once a picture is decoded.
  const std::string& ConversionText() const { return converter.Description(); }

  // Restricts reading to the pictures from `start` on (seconds after the first picture's time) and
  // before `start + duration` (duration < 0: to the end). Decoding starts from the key frame before
  // the cut; the origin becomes the first picture at or after `start`. False when there is no
  // picture there.
  bool Cut(double start, double duration, std::string& error);

  // Reading ends at the first damage (after the pictures before it) instead of going on past it.
  void StopAtDamage() { stopAtDamage = true; }

  // The next picture into `picture` (contiguous 4:2:0 planes of Width() x Height()) and its time
  // from the origin, in TimeBase().
  Result Read(LImageBuffer& picture, int64_t& time);
  // The damage Read just reported, and every one so far.
  const Damage& LastDamage() const { return lastDamage; }
  int64_t DamageCount() const { return damageCount; }
  // What the decoder met before the first picture (a stream that starts between key frames, or
  // damage there): the first picture is where the pictures start, so none of this is read as damage.
  const std::vector<Damage>& LeadIn() const { return leadIn; }
  // Pictures dropped because their time was not after the previous one's.
  int64_t DroppedPictures() const { return dropped; }
  // The time, from the origin, just after the last picture given (its time plus its duration).
  int64_t EndTime() const { return endTime; }

  // The indices of the file's sound streams, in file order.
  std::vector<int> SoundStreams() const;
  // A sound stream as a source that starts at the origin and ends with the cut (if any); `track`
  // counts the sound streams from 0, -1 picks the default one (else the first). An error source
  // (and the reason) when there is no such stream or it cannot be decoded.
  LSoundSource OpenSound(int track, std::string& error) const;

 private:
  // A decoded picture with its time, or the end; damage found on the way is queued.
  bool Decode(int64_t& time);
  // Frees the decoder's state and moves the demuxer to the key frame before `time`.
  void SeekTo(int64_t time);
  void NoteDamage(double seconds, int64_t byte, const std::string& what);
  // What FFmpeg logged about the file or the decoder since the last call, as one damage.
  void NoteMessages(double seconds, int64_t byte);
  void CheckLength();
  // Sends the decoder the end: what it holds comes out, nothing more goes in.
  void Drain();

  LMediaDemuxer demuxer;
  LPictureConverter converter;
  LFFMPEGLog log;  // of the decoder, which it outlives
  AVCodecContext* decoder = nullptr;
  AVFrame* frame = nullptr;
  int videoStream = -1;
  LRational frameRate = {25, 1};
  int64_t frameTicks = 1;         // one frame's duration in the time base, at least 1
  int64_t origin = 0;             // the first picture's time on the file's clock
  int64_t firstTime = LMediaDemuxer::kNoTime;  // the video's first time on the file's clock
  int64_t cutStart = LMediaDemuxer::kNoTime, cutEnd = LMediaDemuxer::kNoTime;  // on the file's clock
  int64_t lastTime = LMediaDemuxer::kNoTime;   // of the last picture decoded
  int64_t lastPacketTime = LMediaDemuxer::kNoTime;
  int64_t lastPacketByte = -1;
  int64_t endTime = 0;
  bool holding = false;            // `frame` holds a decoded picture not yet given
  int64_t heldTime = 0;
  bool drained = false, ended = false;
  bool stopAtDamage = false, stopping = false;  // stopping: damage was met and reading stops
  std::deque<Damage> pendingDamage;
  std::vector<Damage> leadIn;
  ColourDescription colour;
  Damage lastDamage;
  int64_t damageCount = 0, dropped = 0;
  int consecutiveErrors = 0;
};
