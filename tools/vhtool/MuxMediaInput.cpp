/*
 * Reads the first H.264 video stream of a media file through the demuxer and hands out its
 * pictures one at a time in decoding order, converted to Annex-B by a converter set up from the
 * stream's extradata. Open must succeed first, since Video(), TimeBase() and FrameRate() index the
 * stream it picks. Next pulls packets through ReadPacket into the pending queue. On the first call
 * it also reads ahead until a decoding time appears and backfills the times before it. Each
 * picture handed out is checked for rising decoding times, and every failure names the file and
 * the byte position.
 */
#include "tools/vhtool/MuxMediaInput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "foundation/LFileName.h"

// Decided in three steps, each of which can settle it: the extension, then whether the path is
// something other than a regular file, then the first five bytes.
bool LMuxMediaInput::IsBareStream(const std::string& path) {
  std::string extension = LLowerExtension(path);
  if (extension == ".h264" || extension == ".264" || extension == ".avc" || extension == ".jsv") return true;
  // A pipe or a device is read once, as a stream: it cannot be looked at first.
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return true;
  // Otherwise by its first bytes: a start code, then an access unit delimiter, a parameter set or
  // an SEI. A container begins otherwise (a transport stream with 0x47, MP4 with a box size).
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return false;
  uint8_t head[5] = {};
  size_t read = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // at is the length of the start code found. The bytes 00 00 00 01 09 give 4 and NAL type 9, so
  // true; a transport stream's leading 0x47 gives 0, so false.
  size_t at = read >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1 ? 4
              : read >= 3 && head[0] == 0 && head[1] == 0 && head[2] == 1             ? 3
                                                                                      : 0;
  // at >= read means the file ends right after the start code, with no NAL header byte left to
  // look at.
  if (at == 0 || at >= read) return false;
  int type = head[at] & 0x1F;
  return type == 6 || type == 7 || type == 9;
}

bool LMuxMediaInput::Open(const std::string& path, std::string& error) {
  if (!demuxer.Open(path, error)) {
    error += " (neither a media file FFmpeg reads nor a bare Annex-B H.264 stream)";
    return false;
  }
  std::string streams;
  for (const LMediaDemuxer::Stream& stream : demuxer.Streams()) {
    // Only the first H.264 video stream that is not cover art is taken, but every stream is still
    // described so the error below can list what the file holds.
    if (videoIndex < 0 && stream.kind == LMediaDemuxer::kVideo && stream.codec == AV_CODEC_ID_H264 && !stream.coverArt)
      videoIndex = stream.index;
    streams += (streams.empty() ? "" : "; ") + stream.Describe();
  }
  if (videoIndex < 0) {
    error = path + ": no H.264 pictures to put into another container without re-encoding (it holds " +
            (streams.empty() ? std::string("nothing readable") : streams) + "); vh-encode encodes other video";
    return false;
  }
  if (Video().width < 1 || Video().height < 1) {
    error = path + ": the H.264 stream states no picture size";
    return false;
  }
  // ReadPacket checks no stream index on its packets, so it relies on the demuxer being given only
  // this stream here.
  demuxer.Keep({videoIndex});
  const AVCodecParameters* parameters = demuxer.Parameters(videoIndex);
  // The converter takes the parameter sets from the container's extradata; its own message is kept
  // and prefixed with the path.
  if (!converter.Configure(parameters->extradata, size_t(parameters->extradata_size), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::vector<int> LMuxMediaInput::SoundStreams() const {
  std::vector<int> sound;
  for (const LMediaDemuxer::Stream& stream : demuxer.Streams())
    if (stream.kind == LMediaDemuxer::kSound) sound.push_back(stream.index);
  return sound;
}

LMuxMediaInput::Result LMuxMediaInput::Fail(const std::string& text, int64_t position) {
  errorText = demuxer.Path() + (position >= 0 ? " at byte " + std::to_string(position) : std::string()) + ": " + text;
  return kError;
}

LMuxMediaInput::Result LMuxMediaInput::ReadPacket() {
  LMediaDemuxer::Packet packet;
  switch (demuxer.Read(packet)) {
    case LMediaDemuxer::kEnd: return kEnd;
    case LMediaDemuxer::kError: return Fail(demuxer.ErrorText(), demuxer.ErrorPosition());
    case LMediaDemuxer::kPacket: break;
  }
  if (packet.corrupt) return Fail("a damaged H.264 packet (the container says its bytes are cut short or wrong)", packet.position);
  // A packet with only a decoding time is shown at that time. One with neither is refused, because
  // nothing could place it.
  int64_t pts = packet.pts != LMediaDemuxer::kNoTime ? packet.pts : packet.dts;
  if (pts == LMediaDemuxer::kNoTime) return Fail("an H.264 packet without a time", packet.position);
  Pending unit{{}, false, pts, packet.dts, packet.position};
  std::string problem;
  if (!converter.Convert(packet.data, packet.size, unit.bytes, problem)) return Fail(problem, packet.position);
  unit.keyFrame = converter.KeyFrame();
  pending.push_back(std::move(unit));
  return kPicture;
}

LMuxMediaInput::Result LMuxMediaInput::FillFirstDecodingTimes() {
  constexpr size_t kMaxReordered = 16;  // H.264 holds at most 16 pictures for reordering
  Result result = kPicture;
  // Reads ahead until the newest packet has a decoding time, the file ends, or 17 pictures are
  // pending. Each read appends, so back() is always the latest.
  while (result == kPicture && pending.back().dts == LMediaDemuxer::kNoTime && pending.size() <= kMaxReordered)
    result = ReadPacket();
  if (result == kError) return kError;
  size_t known = pending.size();
  for (size_t i = 0; i < pending.size(); ++i)
    if (pending[i].dts != LMediaDemuxer::kNoTime) {
      known = i;
      break;
    }
  // No decoding time was found in the look-ahead, so every pending picture takes its presentation
  // time as its decoding time.
  if (known == pending.size()) {
    // No decoding times at all: the pictures are decoded in the order they are shown.
    for (Pending& unit : pending) unit.dts = unit.pts;
    return kPicture;
  }
  LRational rate = FrameRate();
  // One frame in the stream's time base, at least 1, and 1 when the rate is unknown. For example,
  // 30000/1001 fps with a 1/90000 time base gives 3003, and 25 fps with 1/1000 gives 40.
  int64_t frame = rate.num > 0 ? std::max<int64_t>(1, LRescaleRational(1, LRational{rate.den, rate.num}, TimeBase(), kLRoundNearest)) : 1;
  // Walks back from the first known time: decoding times of none, none, 3003 with a frame of 3003
  // become -3003, 0, 3003.
  for (size_t i = known; i-- > 0;) pending[i].dts = pending[i + 1].dts - frame;
  return kPicture;
}

LMuxMediaInput::Result LMuxMediaInput::Next(Picture& picture) {
  if (pending.empty()) {
    Result result = ReadPacket();
    if (result != kPicture) return result;
  }
  // Done once, on the first picture only, so the look-ahead covers the stream's start and nothing
  // later.
  if (!firstTimesFilled) {
    firstTimesFilled = true;
    if (FillFirstDecodingTimes() == kError) return kError;
  }
  Pending& unit = pending.front();
  // Past the first pictures, a packet without a decoding time is decoded in the order it is shown.
  if (unit.dts == LMediaDemuxer::kNoTime) unit.dts = unit.pts;
  // Equal decoding times fail too. The first picture has nothing to compare with, since lastDts
  // starts unknown.
  if (lastDts != LMediaDemuxer::kNoTime && unit.dts <= lastDts)
    return Fail("an H.264 packet decoded no later than the one before it (times out of order)", unit.position);
  if (unit.pts < unit.dts) return Fail("an H.264 picture shown before it is decoded (its times are wrong)", unit.position);
  lastDts = unit.dts;
  // swap hands the bytes over without copying; the emptied unit is popped right after.
  picture.bytes.swap(unit.bytes);
  picture.keyFrame = unit.keyFrame;
  picture.pts = unit.pts;
  picture.dts = unit.dts;
  pending.pop_front();
  return kPicture;
}
