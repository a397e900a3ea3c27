#include "mediafile/LMediaSoundSource.h"

#include <algorithm>
#include <cmath>

#include "sound/LSampleFormats.h"

namespace {

// The length of a source whose stream states none: far beyond any file, small enough that rate
// conversion's arithmetic on it cannot overflow.
constexpr int64_t kUnknownLength = int64_t(1) << 40;
// Decoding restarts this long before a frame sought, so that codecs whose frames overlap (AAC) or
// borrow from earlier ones (MP3) give the frame exactly as a straight decode does.
constexpr double kPrerollSeconds = 0.5;

void Store(const double* in, size_t count, double* out) { std::copy_n(in, count, out); }
void Store(const double* in, size_t count, int32_t* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = int32_t(LFineToSteps(in[i], kFineScale, -kSoundRangeDefault, kSoundRangeDefault));
}

}  // namespace

LMediaSoundSource::LMediaSoundSource(const LMediaDemuxer& file, int streamIndex, int64_t originTime,
                                     LRational originBase, int64_t lengthFrames)
    : LSoundSourceBase(44100, 2, kSoundRangeDefault), stream(streamIndex) {
  if (!demuxer.OpenAgain(file, problem)) {
    error = kNoFile;
    return;
  }
  const auto& streams = demuxer.Streams();
  if (stream < 0 || size_t(stream) >= streams.size() || streams[size_t(stream)].kind != LMediaDemuxer::kSound ||
      streams[size_t(stream)].sampleRate < 1 || streams[size_t(stream)].channels < 1 ||
      streams[size_t(stream)].channels > 255) {
    problem = file.Path() + ": no sound stream " + std::to_string(stream) + " that can be read";
    error = kBadFormat;
    return;
  }
  const LMediaDemuxer::Stream& info = streams[size_t(stream)];
  sampleRate = info.sampleRate;
  channels = uint8_t(info.channels);
  channelMask = info.channelMask;
  timeBase = info.timeBase;
  origin = LRescaleRational(originTime, originBase, timeBase, kLRoundNearest);
  demuxer.Keep({stream});
  decoder = std::make_unique<LFFMPEGAudioDecoder>(demuxer.Parameters(stream), AVRational{timeBase.num, timeBase.den});
  if (!decoder->IsOpen()) {
    problem = file.Path() + ": the sound (" + info.codecName + ") cannot be decoded: " + decoder->Problem();
    error = kUndecodable;
    return;
  }
  double originSeconds = double(originTime) * originBase.num / originBase.den;
  double endSeconds = info.start != LMediaDemuxer::kNoTime && info.duration != LMediaDemuxer::kNoTime
                          ? info.Seconds(info.start + info.duration)
                          : demuxer.EndSeconds();
  if (lengthFrames >= 0) {
    length = lengthFrames;
  } else if (endSeconds > 0) {
    length = std::max<int64_t>(0, std::llround((endSeconds - originSeconds) * sampleRate));
  } else {
    length = kUnknownLength;
    lengthKnown = false;
  }
  Restart(0, true);
}

void LMediaSoundSource::Restart(int64_t frame, bool fresh) {
  runs.clear();
  placedEnd = frame;
  placing = false;
  ended = false;
  int64_t target = origin + LRescaleRational(frame, LRational{1, sampleRate}, timeBase, kLRoundDown) -
                   LRescaleRational(int64_t(kPrerollSeconds * 1000), LRational{1, 1000}, timeBase, kLRoundDown);
  const LMediaDemuxer::Stream& info = demuxer.Streams()[size_t(stream)];
  int64_t start = info.start != LMediaDemuxer::kNoTime ? info.start : 0;
  // A fresh demuxer is where it should be for a start at the stream's beginning; a seek there
  // could only lose the first packets in some containers.
  if (!fresh || target > start) {
    demuxer.Seek(stream, std::max(target, start));
    decoder->Flush();
  }
}

void LMediaSoundSource::Seek(int64_t frame) {
  int64_t held = runs.empty() ? placedEnd : runs.front().start;
  // Forward within what is decoded or about to be: read on; anywhere else, start again there.
  if (frame < held || frame > placedEnd + int64_t(sampleRate) * 10) Restart(frame, false);
  position = frame;
}

void LMediaSoundSource::Place(int64_t time, const double* samples, int64_t frames) {
  int64_t at = placedEnd;
  if (time != LMediaDemuxer::kNoTime) {
    int64_t stamped = LRescaleRational(time - origin, timeBase, LRational{1, sampleRate}, kLRoundNearest);
    if (!placing || std::llabs(stamped - placedEnd) > int64_t(kResyncSeconds * sampleRate)) at = stamped;
  }
  if (at < placedEnd) {  // overlaps what is placed (or lies before the start): that part is cut
    int64_t cut = std::min(frames, placedEnd - at);
    samples += cut * channels;
    frames -= cut;
    at = placedEnd;
  }
  if (frames <= 0) return;
  placing = true;
  runs.push_back({at, std::vector<double>(samples, samples + frames * channels)});
  placedEnd = at + frames;
}

void LMediaSoundSource::DecodeUpTo(int64_t frame) {
  while (!ended && placedEnd < frame) {
    LMediaDemuxer::Packet packet;
    LMediaDemuxer::Result result = demuxer.Read(packet);
    if (result == LMediaDemuxer::kError && problem.empty())
      problem = demuxer.Path() + ": the sound stops at byte " + std::to_string(demuxer.ErrorPosition()) + ": " +
                demuxer.ErrorText();
    decoded.clear();
    pieces.clear();
    if (result != LMediaDemuxer::kPacket) {
      decoder->DecodePacket(nullptr, channels, decoded, pieces);  // what the decoder still holds
      ended = true;
    } else if (!decoder->DecodePacket(packet.av, channels, decoded, pieces)) {
      ++refused;
    }
    size_t offset = 0;
    for (const LFFMPEGAudioDecoder::Piece& piece : pieces) {
      Place(piece.time, decoded.data() + offset * channels, int64_t(piece.frames));
      offset += piece.frames;
    }
  }
}

template <class Sample>
void LMediaSoundSource::ReadPieces(Sample* buffer, int count) {
  if (count < 1) return;
  int64_t first = position, last = position + count;
  position = last;
  std::fill(buffer, buffer + size_t(count) * channels, Sample(0));
  if (!decoder || !decoder->IsOpen()) return;
  int64_t end = std::min(last, length);
  DecodeUpTo(end);
  for (const Run& run : runs) {
    int64_t runEnd = run.start + int64_t(run.samples.size() / channels);
    int64_t from = std::max(first, run.start), to = std::min(end, runEnd);
    if (from < to)
      Store(run.samples.data() + (from - run.start) * channels, size_t(to - from) * channels,
            buffer + (from - first) * channels);
  }
  // What has been read goes; a later run may still be needed.
  while (!runs.empty() && runs.front().start + int64_t(runs.front().samples.size() / channels) <= last) runs.pop_front();
}
