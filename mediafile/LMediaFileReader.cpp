#include "mediafile/LMediaFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mediafile/LMediaSoundSource.h"

namespace {

// Read errors in a row after which the file is taken as ending there (a demuxer that keeps
// failing at one place would otherwise be asked for ever).
constexpr int kMostErrorsInARow = 8;
// A file whose pictures end this much (or two frames, if more) before the length the video stream
// states is reported as cut short.
constexpr double kShortfallSeconds = 0.5;

std::string ErrorText(int code) {
  char text[128] = "unknown error";
  LFFMPEGManager::Get().av_strerror(code, text, sizeof text);
  return text;
}

std::string Listing(const std::vector<LMediaDemuxer::Stream>& streams) {
  std::string text;
  for (const LMediaDemuxer::Stream& stream : streams) text += (text.empty() ? "" : ", ") + stream.Describe();
  return text.empty() ? "no streams" : text;
}

}  // namespace

std::string LMediaFileReader::Damage::Describe() const {
  char at[64];
  std::snprintf(at, sizeof at, "at %.3f s", seconds);
  return std::string(at) + (byte >= 0 ? " (byte " + std::to_string(byte) + ")" : "") + ": " + what;
}

LMediaFileReader::LMediaFileReader() = default;

LMediaFileReader::~LMediaFileReader() {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  if (decoder) manager.avcodec_free_context(&decoder);
  if (frame) manager.av_frame_free(&frame);
}

bool LMediaFileReader::Open(const std::string& path, std::string& error) {
  if (!demuxer.Open(path, error)) return false;
  demuxer.TakeMessages();  // what identifying the streams met is not damage of the pictures
  const std::vector<LMediaDemuxer::Stream>& streams = demuxer.Streams();
  for (int pass = 0; pass < 2 && videoStream < 0; ++pass)
    for (const LMediaDemuxer::Stream& stream : streams)
      if (stream.kind == LMediaDemuxer::kVideo && !stream.coverArt && (pass == 1 || stream.isDefault)) {
        videoStream = stream.index;
        break;
      }
  if (videoStream < 0) {
    error = path + ": no video stream to encode (it holds " + Listing(streams) + ")";
    return false;
  }
  const LMediaDemuxer::Stream& video = Video();
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  const AVCodec* codec = manager.avcodec_find_decoder(video.codec);
  if (!codec) {
    error = path + ": the video's codec (" + video.codecName + ") cannot be decoded by this FFmpeg";
    return false;
  }
  decoder = manager.avcodec_alloc_context3(codec);
  log.Watch(decoder);
  frame = manager.av_frame_alloc();
  if (!decoder || !frame || manager.avcodec_parameters_to_context(decoder, demuxer.Parameters(videoStream)) < 0) {
    error = path + ": out of memory";
    return false;
  }
  decoder->pkt_timebase = {video.timeBase.num, video.timeBase.den};
  decoder->thread_count = 0;  // as many as the machine has: decoding runs beside the helper's encoding
  if (manager.avcodec_open2(decoder, codec, nullptr) < 0) {
    error = path + ": the video decoder (" + video.codecName + ") cannot be opened";
    return false;
  }
  if (!converter.SetSize(video.width, video.height, error)) {
    error = path + ": " + error;
    return false;
  }
  demuxer.Keep({videoStream});
  if (video.frameRate.num > 0 && video.frameRate.den > 0) frameRate = video.frameRate;
  frameTicks = std::max<int64_t>(1, LRescaleRational(1, LRational{frameRate.den, frameRate.num}, video.timeBase, kLRoundNearest));
  firstTime = video.start;
  int64_t time = 0;
  if (!Decode(time)) {
    error = path + ": no picture of its video can be decoded" +
            (pendingDamage.empty() ? "" : " (" + pendingDamage.front().Describe() + ")");
    return false;
  }
  holding = true;
  heldTime = origin = time;
  // FFmpeg numbers primaries and transfers as H.273 does: 2 unspecified, 0 and 3 reserved.
  auto stated = [](int code) { return code == 0 || code == 2 || code == 3 ? -1 : code; };
  colour = {stated(frame->color_primaries), stated(frame->color_trc), LPictureConverter::OutputMatrix(frame)};
  // A stream that starts between key frames (a capture, a cut) makes the decoder complain until it
  // has a picture to give. No picture from the first on is touched by that, so it does not stop
  // reading; it is kept to be told.
  leadIn.assign(pendingDamage.begin(), pendingDamage.end());
  pendingDamage.clear();
  damageCount = 0;
  return true;
}

LRational LMediaFileReader::SampleAspect() const {
  LRational aspect = Video().sampleAspect;
  return aspect.num > 0 && aspect.den > 0 ? aspect : LRational{1, 1};
}

double LMediaFileReader::DurationSeconds() const {
  const LMediaDemuxer::Stream& video = Video();
  double originSeconds = video.Seconds(origin);
  double end = video.start != LMediaDemuxer::kNoTime && video.duration != LMediaDemuxer::kNoTime
                   ? video.Seconds(video.start + video.duration)
                   : demuxer.EndSeconds();
  if (cutEnd != LMediaDemuxer::kNoTime) end = end > 0 ? std::min(end, video.Seconds(cutEnd)) : video.Seconds(cutEnd);
  return end > originSeconds ? end - originSeconds : 0;
}

void LMediaFileReader::NoteDamage(double seconds, int64_t byte, const std::string& what) {
  // Reading that stops at damage tells the first only, after the pictures before it.
  if (!stopping) pendingDamage.push_back({seconds, byte, what});
  ++damageCount;
  stopping = stopAtDamage;
}

void LMediaFileReader::NoteMessages(double seconds, int64_t byte) {
  std::vector<std::string> messages = demuxer.TakeMessages();
  std::vector<std::string> decoding = log.Take();
  messages.insert(messages.end(), decoding.begin(), decoding.end());
  if (messages.empty()) return;
  NoteDamage(seconds, byte,
             messages.front() + (messages.size() > 1 ? " (and " + std::to_string(messages.size() - 1) + " more)" : ""));
}

void LMediaFileReader::CheckLength() {
  const LMediaDemuxer::Stream& video = Video();
  int64_t stated = LMediaDemuxer::kNoTime;
  if (video.start != LMediaDemuxer::kNoTime && video.duration != LMediaDemuxer::kNoTime && video.duration > 0) {
    stated = video.start + video.duration;
  } else if (demuxer.EndSeconds() > 0 && SoundStreams().empty()) {
    // The file's length is the video's when nothing else in it could be longer.
    stated = std::llround(demuxer.EndSeconds() * video.timeBase.den / video.timeBase.num);
  }
  if (stated == LMediaDemuxer::kNoTime) return;
  if (cutEnd != LMediaDemuxer::kNoTime) stated = std::min(stated, cutEnd);
  int64_t reached = lastPacketTime == LMediaDemuxer::kNoTime ? video.start : lastPacketTime + frameTicks;
  int64_t allowed = std::max<int64_t>(2 * frameTicks, LRescaleRational(int64_t(kShortfallSeconds * 1000), LRational{1, 1000},
                                                                       video.timeBase, kLRoundNearest));
  if (reached + allowed < stated) {
    char what[160];
    std::snprintf(what, sizeof what, "the video ends here, before the %.3f s the file states (is it cut short?)",
                  video.Seconds(stated));
    NoteDamage(video.Seconds(reached), demuxer.FileSize() >= 0 ? demuxer.FileSize() : demuxer.BytePosition(), what);
  }
}

bool LMediaFileReader::Decode(int64_t& time) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  const LMediaDemuxer::Stream& video = Video();
  auto lastSeconds = [&] { return video.Seconds(lastPacketTime == LMediaDemuxer::kNoTime ? 0 : lastPacketTime); };
  for (;;) {
    int received = manager.avcodec_receive_frame(decoder, frame);
    if (received >= 0) {
      int64_t t = frame->best_effort_timestamp;
      if (t == LMediaDemuxer::kNoTime)
        t = lastTime != LMediaDemuxer::kNoTime ? lastTime + frameTicks : firstTime != LMediaDemuxer::kNoTime ? firstTime : 0;
      int64_t before = damageCount;
      NoteMessages(video.Seconds(t), lastPacketByte);
      if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
        NoteDamage(video.Seconds(t), lastPacketByte, "a picture could only partly be decoded");
      bool damaged = damageCount > before;
      if ((damaged && stopAtDamage) || (lastTime != LMediaDemuxer::kNoTime && t <= lastTime)) {
        // A damaged picture where reading stops at damage ends the pictures; one whose time was
        // taken is dropped.
        manager.av_frame_unref(frame);
        if (damaged && stopAtDamage) return false;
        ++dropped;
        continue;
      }
      lastTime = time = t;
      return true;
    }
    if (received == AVERROR_EOF || drained) return false;
    if (received != AVERROR(EAGAIN))
      NoteDamage(lastSeconds(), lastPacketByte, "the decoder failed (" + ErrorText(received) + ")");
    if (stopping) {
      Drain();  // what came before the damage is decoded, nothing after it
      continue;
    }
    LMediaDemuxer::Packet packet;
    int64_t readFrom = demuxer.BytePosition();  // damage the demuxer read past lies after here
    LMediaDemuxer::Result result = demuxer.Read(packet);
    NoteMessages(lastSeconds(), readFrom);
    if (result == LMediaDemuxer::kError) {
      NoteDamage(lastSeconds(), demuxer.ErrorPosition(), "the file cannot be read on (" + demuxer.ErrorText() + ")");
      if (++consecutiveErrors < kMostErrorsInARow) continue;
    }
    // Past the cut, no packet holds a picture before it: a picture's time is never before its
    // packet's decoding time.
    bool pastCut = result == LMediaDemuxer::kPacket && cutEnd != LMediaDemuxer::kNoTime &&
                   packet.dts != LMediaDemuxer::kNoTime && packet.dts >= cutEnd;
    if (result != LMediaDemuxer::kPacket || pastCut) {
      if (result != LMediaDemuxer::kPacket && !pastCut) CheckLength();
      Drain();
      continue;
    }
    consecutiveErrors = 0;
    int64_t packetTime = packet.pts != LMediaDemuxer::kNoTime ? packet.pts : packet.dts;
    if (packetTime != LMediaDemuxer::kNoTime)
      lastPacketTime = lastPacketTime == LMediaDemuxer::kNoTime ? packetTime : std::max(lastPacketTime, packetTime);
    lastPacketByte = packet.position;
    double seconds = video.Seconds(packetTime != LMediaDemuxer::kNoTime ? packetTime : std::max<int64_t>(lastPacketTime, 0));
    if (packet.corrupt) NoteDamage(seconds, packet.position, "the container marks this picture's data damaged or cut short");
    if (stopping) continue;  // the packet after the damage is not decoded
    int sent = manager.avcodec_send_packet(decoder, packet.av);
    NoteMessages(seconds, packet.position);
    if (sent < 0 && sent != AVERROR(EAGAIN))
      NoteDamage(seconds, packet.position, "the decoder refused this picture's data (" + ErrorText(sent) + ")");
  }
}

void LMediaFileReader::Drain() {
  if (drained) return;
  LFFMPEGManager::Get().avcodec_send_packet(decoder, nullptr);  // what the decoder holds comes out
  drained = true;
}

void LMediaFileReader::SeekTo(int64_t time) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  demuxer.Seek(videoStream, time);
  manager.avcodec_flush_buffers(decoder);
  manager.av_frame_unref(frame);
  holding = drained = ended = stopping = false;
  lastTime = lastPacketTime = LMediaDemuxer::kNoTime;
  consecutiveErrors = 0;
}

bool LMediaFileReader::Cut(double start, double duration, std::string& error) {
  const LMediaDemuxer::Stream& video = Video();
  LRational base = video.timeBase;
  auto ticks = [&](double seconds) { return int64_t(std::llround(seconds * base.den / base.num)); };
  int64_t first = origin;
  cutStart = first + ticks(std::max(start, 0.0));
  cutEnd = duration >= 0 ? cutStart + ticks(duration) : LMediaDemuxer::kNoTime;
  if (holding && heldTime >= cutStart) return true;  // the first picture is where the cut starts
  if (demuxer.Seekable()) {
    SeekTo(cutStart);
    // A container that cannot seek before the cut (it lands after the key frame before it) is
    // read from its start instead.
    int64_t time = 0;
    bool decoded = Decode(time);
    if (decoded && time > cutStart && time > first) {
      SeekTo(first);
    } else if (decoded) {
      holding = true;
      heldTime = time;
    }
  }
  while (!(holding && heldTime >= cutStart)) {
    if (holding) LFFMPEGManager::Get().av_frame_unref(frame);
    holding = Decode(heldTime);
    if (!holding) break;
  }
  if (!holding || (cutEnd != LMediaDemuxer::kNoTime && heldTime >= cutEnd)) {
    char text[128];
    std::snprintf(text, sizeof text, ": no picture from %.3f s on", start);
    error = demuxer.Path() + text;
    return false;
  }
  origin = heldTime;
  return true;
}

LMediaFileReader::Result LMediaFileReader::Read(LImageBuffer& picture, int64_t& time) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  for (;;) {
    if (!pendingDamage.empty() && (!stopping || ended)) {
      lastDamage = pendingDamage.front();
      pendingDamage.pop_front();
      return kDamaged;
    }
    if (!holding) {
      if (ended || !Decode(heldTime)) {
        ended = true;
        if (!pendingDamage.empty()) continue;
        return kEnd;
      }
      holding = true;
      if (!pendingDamage.empty() && !stopping) continue;  // the damage is told before the picture it touches
    }
    holding = false;
    if (cutEnd != LMediaDemuxer::kNoTime && heldTime >= cutEnd) {
      ended = true;
      manager.av_frame_unref(frame);
      continue;
    }
    std::string problem;
    bool converted = converter.Convert(frame, picture, problem);
    int64_t duration = frame->pkt_duration > 0 ? frame->pkt_duration : frameTicks;
    manager.av_frame_unref(frame);
    if (!converted) {
      NoteDamage(Video().Seconds(heldTime), lastPacketByte, problem);
      continue;
    }
    time = heldTime - origin;
    endTime = time + duration;
    return kPicture;
  }
}

std::vector<int> LMediaFileReader::SoundStreams() const {
  std::vector<int> indices;
  for (const LMediaDemuxer::Stream& stream : demuxer.Streams())
    if (stream.kind == LMediaDemuxer::kSound) indices.push_back(stream.index);
  return indices;
}

LSoundSource LMediaFileReader::OpenSound(int track, std::string& error) const {
  std::vector<int> sound = SoundStreams();
  int index = -1;
  if (track < 0) {
    for (int candidate : sound)
      if (demuxer.Streams()[size_t(candidate)].isDefault) {
        index = candidate;
        break;
      }
    if (index < 0 && !sound.empty()) index = sound.front();
  } else if (size_t(track) < sound.size()) {
    index = sound[size_t(track)];
  }
  if (index < 0) {
    error = demuxer.Path() + (sound.empty() ? ": it holds no sound"
                                            : ": no sound track " + std::to_string(track) + " (it has " +
                                                  std::to_string(sound.size()) + ", counted from 0)");
    return LSoundSource();
  }
  int64_t length = -1;
  const LMediaDemuxer::Stream& stream = demuxer.Streams()[size_t(index)];
  if (cutEnd != LMediaDemuxer::kNoTime)
    length = LRescaleRational(cutEnd - origin, TimeBase(), LRational{1, stream.sampleRate > 0 ? stream.sampleRate : 1},
                              kLRoundNearest);
  auto* source = new LMediaSoundSource(demuxer, index, origin, TimeBase(), length);
  LSoundSource handle(source);
  if (source->error) {
    error = source->Problem();
    return LSoundSource();
  }
  return handle;
}
