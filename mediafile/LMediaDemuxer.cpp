/*
 * Opens a file or pipe for FFmpeg demuxing through the function table of the shared manager, reads
 * it with its own callbacks and lists the properties of each stream. Open or OpenAgain checks the
 * manager and sets up the descriptor, then Identify builds the I/O context, format context and
 * packet and fills the stream list. Read then hands out packets of kept streams one at a time,
 * each borrowing the single member packet until the next Read or Close. OpenAgain shares the
 * descriptor with another demuxer, and each object reads at its own position. Close, also run by
 * the destructor, frees everything in reverse order.
 */
#include "mediafile/LMediaDemuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Size of the buffer the I/O context reads into; ReadCallback is asked for at most this many bytes
// at a time.
constexpr int kIOBufferSize = 64 * 1024;

// Why the manager cannot demux ("" when it can).
std::string DemuxingProblem(const LFFMPEGManager& m) {
  // Every library function this class calls must be resolved; avformat_alloc_context is checked by
  // looking its name up in the avformat library.
  bool complete = m.IsBound() && m.avformat_open_input && m.avformat_find_stream_info && m.avformat_close_input &&
                  m.av_guess_frame_rate && m.avio_alloc_context && m.avio_context_free && m.av_malloc &&
                  m.av_read_frame && m.av_seek_frame && m.av_packet_alloc && m.av_packet_free && m.av_packet_unref &&
                  m.av_strerror && m.avcodec_get_name && m.av_dict_get && m.av_get_pix_fmt_name &&
                  m.av_channel_layout_describe && m.av_log_set_level && m.av_log_set_callback &&
                  m.LookUp(LFFMPEGManager::kAVFormat, "avformat_alloc_context");
  if (complete) return "";
  // Falls back to a generic reason when the manager reports none.
  return "FFmpeg is not available: " + (m.Problem().empty() ? std::string("a function is missing") : m.Problem());
}

std::string FormatRate(LRational rate) {
  char text[32];
  // Only called with a positive denominator. A whole rate such as 25/1 prints "25"; 30000/1001
  // prints "29.97".
  double value = double(rate.num) / rate.den;
  std::snprintf(text, sizeof text, value == double(int64_t(value)) ? "%.0f" : "%.5g", value);
  return text;
}

}  // namespace

std::string LMediaDemuxer::Stream::Describe() const {
  // Indexed by kind, so the order of these names must follow the order of the stream kinds.
  static const char* const kKinds[] = {"video", "sound", "subtitle", "data", "other"};
  std::string text = std::string(coverArt ? "picture" : kKinds[kind]) + " " + codecName;
  if (kind == kVideo) {
    text += " " + std::to_string(width) + "x" + std::to_string(height);
    if (!pixelFormat.empty()) text += " " + pixelFormat;
    // Shown only when valid and not square, so 1:1 and an unknown 0:1 are both left out.
    if (sampleAspect.num > 0 && sampleAspect.den > 0 && sampleAspect.num != sampleAspect.den)
      text += " SAR " + std::to_string(sampleAspect.num) + ":" + std::to_string(sampleAspect.den);
    // Cover art is a still picture, so a rate would mean nothing.
    if (frameRate.num > 0 && frameRate.den > 0 && !coverArt) text += " " + FormatRate(frameRate) + " fps";
  } else if (kind == kSound) {
    text += " " + std::to_string(sampleRate) + " Hz";
    text += channelLayout.empty() ? " " + std::to_string(channels) + " channels" : " " + channelLayout;
  }
  // "und" is the code for an undetermined language, which is not worth showing.
  if (!language.empty() && language != "und") text += " (" + language + ")";
  return text;
}

// Owns the descriptor and closes it when the last demuxer sharing it lets go; a failed open leaves
// -1, which is not closed.
struct LMediaDemuxer::File {
  explicit File(int descriptor) : descriptor(descriptor) {}
  ~File() {
    if (descriptor >= 0) ::close(descriptor);
  }
  int descriptor;
};

LMediaDemuxer::LMediaDemuxer() : manager(LFFMPEGManager::Get()) {}

LMediaDemuxer::~LMediaDemuxer() { Close(); }

void LMediaDemuxer::Close() {
  // The format context goes first, since its pb points at io. With the custom I/O flag set,
  // closing it leaves io to be freed here.
  if (context) manager.avformat_close_input(&context);  // our I/O context stays ours
  if (io) {
    // The library may replace the buffer it was given, so io->buffer is freed rather than the
    // pointer allocated in Identify.
    manager.av_freep(&io->buffer);
    manager.avio_context_free(&io);
  }
  if (packet) manager.av_packet_free(&packet);
  file.reset();
}

std::string LMediaDemuxer::Describe(int code) const {
  // Starts with a text of its own so the result is readable whatever av_strerror writes.
  char text[128] = "unknown error";
  manager.av_strerror(code, text, sizeof text);
  return text;
}

bool LMediaDemuxer::Open(const std::string& name, std::string& error) {
  // Kept first so that every error message can name the file.
  path = name;
  error = DemuxingProblem(manager);
  if (!error.empty()) return false;
  // Made even when open fails; the check below then reports errno.
  file = std::make_shared<File>(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (file->descriptor < 0 || ::fstat(file->descriptor, &status) != 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    error = name + ": is a folder";
    return false;
  }
  // Only regular files get the seek callback and a known size; a pipe or device is read straight
  // through and reports size -1.
  seekable = S_ISREG(status.st_mode);
  fileSize = seekable ? int64_t(status.st_size) : -1;
  return Identify(error);
}

bool LMediaDemuxer::OpenAgain(const LMediaDemuxer& other, std::string& error) {
  path = other.path;
  error = DemuxingProblem(manager);
  if (!error.empty()) return false;
  // A pipe's bytes are used up by the first reader, so only a seekable file can be shared.
  if (!other.file || !other.seekable) {
    error = path + ": a stream that is not a file (a pipe) is read once only";
    return false;
  }
  file = other.file;
  seekable = true;
  fileSize = other.fileSize;
  return Identify(error);
}

bool LMediaDemuxer::Identify(std::string& error) {
  const std::string& name = path;
  // Once avio_alloc_context succeeds, io owns the buffer; if it fails, the buffer is freed on the
  // next line.
  auto* buffer = static_cast<unsigned char*>(manager.av_malloc(kIOBufferSize));
  io = buffer ? manager.avio_alloc_context(buffer, kIOBufferSize, 0, this, ReadCallback, nullptr,
                                           seekable ? SeekCallback : nullptr)
              : nullptr;
  if (!io) manager.av_free(buffer);
  // Whatever was allocated before a failure here stays in the members and is released by Close.
  context = av_alloc_format_context();
  packet = manager.av_packet_alloc();
  if (!io || !context || !packet) {
    error = name + ": out of memory";
    return false;
  }
  // The custom I/O flag tells the library that pb belongs to this object, which is why Close frees
  // io itself.
  context->pb = io;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Nothing but this file: what the container asks to open goes through io_open, and what a
  // demuxer opens in a context of its own (a concatenation list) needs a protocol none of which
  // is allowed.
  context->io_open = RefuseOpen;
  log.Watch(context);
  static const char kNoProtocol[] = "none";
  // The whitelist names a protocol that does not exist, so no protocol can be opened at all.
  context->protocol_whitelist = static_cast<char*>(manager.av_malloc(sizeof kNoProtocol));  // the context frees it
  if (context->protocol_whitelist) std::memcpy(context->protocol_whitelist, kNoProtocol, sizeof kNoProtocol);
  // On failure the library frees the context and sets it to null, so Close only has io and packet
  // left to free.
  int result = manager.avformat_open_input(&context, name.c_str(), nullptr, nullptr);  // frees it on failure
  if (result < 0) {
    error = name + ": not a media file FFmpeg reads (" + Describe(result) + ")";
    return false;
  }
  result = manager.avformat_find_stream_info(context, nullptr);
  if (result < 0) {
    error = name + ": its streams cannot be made out (" + Describe(result) + ")";
    return false;
  }
  formatName = context->iformat && context->iformat->name ? context->iformat->name : "";

  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* st = context->streams[i];
    const AVCodecParameters* p = st->codecpar;
    Stream s;
    s.index = int(i);
    s.kind = p->codec_type == AVMEDIA_TYPE_VIDEO      ? kVideo
             : p->codec_type == AVMEDIA_TYPE_AUDIO    ? kSound
             : p->codec_type == AVMEDIA_TYPE_SUBTITLE ? kSubtitle
             : p->codec_type == AVMEDIA_TYPE_DATA     ? kData
                                                      : kOther;
    s.codec = p->codec_id;
    s.codecName = manager.avcodec_get_name(p->codec_id);
    s.timeBase = {st->time_base.num, st->time_base.den};
    // A missing or invalid time base becomes 1/90000, so the duration conversion below never
    // divides by zero.
    if (s.timeBase.num <= 0 || s.timeBase.den <= 0) s.timeBase = {1, 90000};
    s.start = st->start_time;
    s.duration = st->duration;
    s.frames = st->nb_frames;
    if (s.kind == kVideo) {
      AVRational rate = manager.av_guess_frame_rate(context, const_cast<AVStream*>(st), nullptr);
      if (rate.num > 0 && rate.den > 0) s.frameRate = {rate.num, rate.den};
      s.width = p->width;
      s.height = p->height;
      // The stream's own aspect ratio wins; the codec's is used when the stream's numerator is not
      // positive.
      AVRational aspect = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : p->sample_aspect_ratio;
      if (aspect.num > 0 && aspect.den > 0) s.sampleAspect = {aspect.num, aspect.den};
      const char* format = manager.av_get_pix_fmt_name(AVPixelFormat(p->format));
      s.pixelFormat = format ? format : "";
      s.coverArt = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    } else if (s.kind == kSound) {
      s.sampleRate = p->sample_rate;
      s.channels = p->ch_layout.nb_channels;
      // A channel mask means something only for the native order.
      if (p->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) s.channelMask = p->ch_layout.u.mask;
      char layout[64] = "";
      if (p->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
          manager.av_channel_layout_describe(&p->ch_layout, layout, sizeof layout) > 0)
        s.channelLayout = layout;
    }
    if (const AVDictionaryEntry* language = manager.av_dict_get(st->metadata, "language", nullptr, 0))
      s.language = language->value;
    // Matroska states a stream's length in a tag ("00:01:02.500000000"), not in its headers.
    const AVDictionaryEntry* length = manager.av_dict_get(st->metadata, "DURATION", nullptr, 0);
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    if (s.duration == kNoTime && length && std::sscanf(length->value, "%u:%u:%lf", &hours, &minutes, &seconds) == 3)
      s.duration = std::llround((hours * 3600.0 + minutes * 60.0 + seconds) * s.timeBase.den / s.timeBase.num);
    // A stream whose length is known but whose start is not is taken to start at zero.
    if (s.duration != kNoTime && s.start == kNoTime) s.start = 0;
    s.isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    if (p->extradata && p->extradata_size > 0) s.configuration.assign(p->extradata, p->extradata + p->extradata_size);
    streams.push_back(s);
  }
  // Every stream is kept until Keep says otherwise.
  kept.assign(streams.size(), true);
  return true;
}

double LMediaDemuxer::DurationSeconds() const {
  // The context's duration is counted in AV_TIME_BASE units, which are microseconds.
  return context && context->duration > 0 ? double(context->duration) / AV_TIME_BASE : 0;
}

double LMediaDemuxer::EndSeconds() const {
  if (DurationSeconds() <= 0) return 0;
  // A duration of 10 s with a start of 1.4 s ends at 11.4 s.
  return DurationSeconds() + (context->start_time != AV_NOPTS_VALUE ? double(context->start_time) / AV_TIME_BASE : 0);
}

// Needs an open context. Indices out of range are ignored and repeats do no harm; discarded
// streams are dropped inside the library.
void LMediaDemuxer::Keep(const std::vector<int>& indices) {
  kept.assign(streams.size(), false);
  for (int index : indices)
    if (index >= 0 && size_t(index) < kept.size()) kept[size_t(index)] = true;
  for (size_t i = 0; i < kept.size(); ++i) context->streams[i]->discard = kept[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

LMediaDemuxer::Result LMediaDemuxer::Read(Packet& out) {
  // Reset first, so kEnd and kError hand back an empty packet.
  out = Packet();
  if (!context) return kEnd;
  for (;;) {
    // Releases the previous packet, which makes the data of the last Packet returned invalid.
    manager.av_packet_unref(packet);
    // The offset of the first unread byte, used when the packet has no position of its own and to
    // place an error.
    int64_t before = BytePosition();
    int result = manager.av_read_frame(context, packet);
    if (result == AVERROR_EOF) return kEnd;
    if (result < 0) {
      errorText = Describe(result);
      errorPosition = before;
      return kError;
    }
    // Packets of streams that are not kept, or whose index lies outside the list, are skipped and
    // the loop reads again.
    if (packet->stream_index < 0 || size_t(packet->stream_index) >= streams.size() || !kept[size_t(packet->stream_index)])
      continue;
    out.stream = packet->stream_index;
    out.pts = packet->pts;
    out.dts = packet->dts;
    out.duration = packet->duration;
    out.position = packet->pos >= 0 ? packet->pos : before;
    out.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    out.corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
    out.data = packet->data;
    out.size = size_t(packet->size);
    // Borrowed: valid until the next Read or Close.
    out.av = packet;
    return kPacket;
  }
}

int64_t LMediaDemuxer::BytePosition() const {
  // io->pos is the file offset just past the buffered bytes, so the bytes not yet used are taken
  // off: pos 65536 with 1000 unread gives 64536.
  return io ? io->pos - (io->buf_end - io->buf_ptr) : 0;
}

bool LMediaDemuxer::Seek(int stream, int64_t time) {
  if (!context || stream < 0 || size_t(stream) >= streams.size()) return false;
  // The time is in the stream's time base; the backward flag lands on a key frame at or before it.
  return manager.av_seek_frame(context, stream, time, AVSEEK_FLAG_BACKWARD) >= 0;
}

const AVCodecParameters* LMediaDemuxer::Parameters(int stream) const {
  return context && stream >= 0 && size_t(stream) < streams.size() ? context->streams[stream]->codecpar : nullptr;
}

AVStream* LMediaDemuxer::StreamOf(int stream) const {
  return context && stream >= 0 && size_t(stream) < streams.size() ? context->streams[stream] : nullptr;
}

int LMediaDemuxer::ReadCallback(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<LMediaDemuxer*>(opaque);
  int descriptor = self->file->descriptor;
  ssize_t got;
  do {
    // A file is read at this demuxer's own place: another may read it at the same time.
    got = self->seekable ? ::pread(descriptor, buffer, size_t(size), off_t(self->position))
                         : ::read(descriptor, buffer, size_t(size));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  // Zero bytes means the end of the file or pipe, which the library needs to see as an end of
  // file.
  if (got == 0) return AVERROR_EOF;
  self->position += got;
  return int(got);
}

int64_t LMediaDemuxer::SeekCallback(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<LMediaDemuxer*>(opaque);
  // The size request gets the stored size, which is -1 for a pipe.
  if (whence & AVSEEK_SIZE) return self->fileSize;
  // The force bit is masked off before whence is compared. Seeking only sets the position; the
  // next pread uses it, and a target past the end then reads as the end of the file.
  int64_t target = (whence & ~AVSEEK_FORCE) == SEEK_SET ? offset
                   : (whence & ~AVSEEK_FORCE) == SEEK_CUR ? self->position + offset
                   : (whence & ~AVSEEK_FORCE) == SEEK_END ? self->fileSize + offset
                                                           : -1;
  // Negative targets and unknown whence values are rejected without moving.
  if (target < 0) return AVERROR(EINVAL);
  self->position = target;
  return target;
}

int LMediaDemuxer::RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  // A container that names other files or addresses is read without them.
  return AVERROR(EPERM);
}
