/*
 * Writes MP4, MOV, Matroska or FLV files through libavformat, whose functions are found at run
 * time: LFFMPEGFormatCalls resolves the libavformat and libavutil entry points once, and
 * LFFMPEGManager supplies the rest. The constructor picks the container and allocates the format
 * context, an AVIO context over a 64 KiB buffer, and one reusable packet. Streams are then added
 * and described, Init writes the header, packets go through WritePacket or WriteEncodedPacket, and
 * Finish writes the trailer and closes the output. All bytes from libavformat reach the output
 * stream through WriteCallback, and SeekCallback moves the shared `position` so that later writes
 * overwrite earlier bytes.
 */
#include "mediafile/LMultiplexerFFMPEG.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "codecs/LFFMPEGManager.h"
#include "foundation/LFileName.h"

// The libavformat and libavutil calls outside the manager's table, looked up once.
struct LFFMPEGFormatCalls {
  decltype(&::avformat_alloc_output_context2) allocOutputContext = nullptr;
  decltype(&::avformat_new_stream) newStream = nullptr;
  decltype(&::avio_alloc_context) allocIO = nullptr;
  decltype(&::avio_context_free) freeIO = nullptr;
  decltype(&::avio_flush) flushIO = nullptr;
  decltype(&::avformat_write_header) writeHeader = nullptr;
  decltype(&::av_write_trailer) writeTrailer = nullptr;
  decltype(&::avformat_free_context) freeContext = nullptr;
  decltype(&::av_malloc) allocate = nullptr;
  decltype(&::av_mallocz) allocateZeroed = nullptr;
  decltype(&::av_strerror) describeError = nullptr;
  decltype(&::av_packet_free) freePacket = nullptr;
  // True only when every lookup below succeeded. The && chain stops at the first missing name, so
  // the slots after it stay null.
  bool complete = false;

  // Resolved once per process under call_once. If the manager is not bound, `complete` stays false
  // and the lookup is never retried.
  static const LFFMPEGFormatCalls& Get() {
    static LFFMPEGFormatCalls calls;
    static std::once_flag once;
    std::call_once(once, [] {
      const LFFMPEGManager& manager = LFFMPEGManager::Get();
      if (!manager.IsBound()) return;
      auto find = [&](auto& slot, LFFMPEGManager::Library library, const char* name) {
        // `slot` is a reference to a function pointer, so its reference is stripped to get the
        // pointer type that the looked-up address is cast to.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(manager.LookUp(library, name));
        return slot != nullptr;
      };
      using M = LFFMPEGManager;
      calls.complete = find(calls.allocOutputContext, M::kAVFormat, "avformat_alloc_output_context2") &&
                       find(calls.newStream, M::kAVFormat, "avformat_new_stream") &&
                       find(calls.allocIO, M::kAVFormat, "avio_alloc_context") &&
                       find(calls.freeIO, M::kAVFormat, "avio_context_free") &&
                       find(calls.flushIO, M::kAVFormat, "avio_flush") &&
                       find(calls.writeHeader, M::kAVFormat, "avformat_write_header") &&
                       find(calls.writeTrailer, M::kAVFormat, "av_write_trailer") &&
                       find(calls.freeContext, M::kAVFormat, "avformat_free_context") &&
                       find(calls.allocate, M::kAVUtil, "av_malloc") &&
                       find(calls.allocateZeroed, M::kAVUtil, "av_mallocz") &&
                       find(calls.describeError, M::kAVUtil, "av_strerror") &&
                       find(calls.freePacket, M::kAVCodec, "av_packet_free");
    });
    return calls;
  }
};

namespace {

// The size of the AVIO buffer that libavformat fills before handing bytes to WriteCallback.
constexpr int kIOBufferSize = 64 * 1024;

// Maps the lowercased extension to libavformat's muxer short name, judging by the comparisons,
// which include the dot. For example, "Clip.MKV" gives ".mkv" and then "matroska". Any other
// extension, or none, gives null.
const char* ContainerFor(const std::string& path) {
  std::string extension = LLowerExtension(path);
  if (extension == ".mp4" || extension == ".m4v") return "mp4";
  if (extension == ".mov") return "mov";
  if (extension == ".mkv") return "matroska";
  if (extension == ".flv") return "flv";
  return nullptr;
}

}  // namespace

// Checks the binding, then picks the container, then allocates the context, the buffer, io and
// packet, in that order. A failure after the context exists goes through Release, which leaves
// `context` null, so IsUsable reports false and later calls refuse.
LMultiplexerFFMPEG::LMultiplexerFFMPEG(LOutputStreamFileNotify& output, const std::string& path,
                                       const char* containerName, bool inOrder)
    : output(output) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  calls = &LFFMPEGFormatCalls::Get();
  if (!manager.IsBound() || !calls->complete) {
    // The manager's own problem text is preferred. The fixed text covers a bound library that
    // lacks one of the looked-up functions.
    Fail("FFmpeg is not available: " + (manager.Problem().empty() ? "a function is missing" : manager.Problem()));
    return;
  }
  const char* container = containerName ? containerName : ContainerFor(path);
  if (!container) {
    Fail(path + ": no container of FFmpeg's is chosen for this name (.mp4, .m4v, .mov, .mkv, .flv)");
    return;
  }
  // On an error code, or on success with no context, `context` is reset so that Release and the
  // destructor do not touch it.
  if (calls->allocOutputContext(&context, nullptr, container, nullptr) < 0 || !context) {
    context = nullptr;
    Fail(std::string("FFmpeg cannot write ") + container);
    return;
  }
  auto* buffer = static_cast<unsigned char*>(calls->allocate(kIOBufferSize));
  // The write flag is 1 and the opaque pointer is `this`, so both callbacks reach `position` and
  // `output`; no read callback is given. Without a seek callback, the AVIO context cannot seek,
  // which is how `inOrder` keeps the container from going back.
  io = buffer ? calls->allocIO(buffer, kIOBufferSize, 1, this, nullptr, WriteCallback, inOrder ? nullptr : SeekCallback) : nullptr;
  packet = manager.av_packet_alloc ? manager.av_packet_alloc() : nullptr;
  if (!io || !packet) {
    Release();
    Fail("out of memory");
    return;
  }
  // From here the format context writes through our io. Release clears `pb` before freeing the
  // context and frees io itself.
  context->pb = io;
}

LMultiplexerFFMPEG::~LMultiplexerFFMPEG() {
  // An initialised file that was neither finished nor abandoned still gets its trailer; one that
  // was never initialised is only freed.
  if (context && initialised && !finished) Finish();
  Release();
}

// Returns at once when the calls are incomplete, because the free functions would be null. In that
// case the constructor stopped before allocating anything. The buffer is freed through
// `io->buffer`, which holds whichever buffer the AVIO context uses now, before io itself and then
// the context.
void LMultiplexerFFMPEG::Release() {
  if (!calls || !calls->complete) return;
  if (packet) calls->freePacket(&packet);
  if (io) {
    LFFMPEGManager::Get().av_freep(&io->buffer);
    calls->freeIO(&io);
  }
  if (context) {
    context->pb = nullptr;
    calls->freeContext(context);
    context = nullptr;
  }
}

// av_strerror fills `text` when it is available, otherwise "unknown error" stays. The result is
// whatever Fail returns.
bool LMultiplexerFFMPEG::FailWith(const char* what, int code) {
  char text[128] = "unknown error";
  if (calls && calls->describeError) calls->describeError(code, text, sizeof text);
  return Fail(std::string(what) + ": " + text);
}

// Only before Init, and only with a known codec and positive sizes and rates. The time base is the
// inverse of the frame rate, so 30000/1001 fps gives ticks of 1001/30000 and one frame per tick.
// The returned number is the index into `streams`, and packets are later matched to it.
int LMultiplexerFFMPEG::AddVideoStream(int settingsCodec, int width, int height, LRational frameRate) {
  AVCodecID codec = LFFMPEGCodecFromSettings(settingsCodec);
  if (!context || initialised || codec == AV_CODEC_ID_NONE || width < 1 || height < 1 || frameRate.num < 1 ||
      frameRate.den < 1)
    return -1;
  AVStream* stream = calls->newStream(context, nullptr);
  if (!stream) return -1;
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = codec;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  stream->time_base = {frameRate.den, frameRate.num};
  stream->avg_frame_rate = {frameRate.num, frameRate.den};
  streams.push_back(stream);
  return int(streams.size() - 1);
}

// The time base is 1/sampleRate, so times count sample frames. frame_size is the samples per
// frame: 1024 for AAC, 1152 for MP3, and 0 for any other codec.
int LMultiplexerFFMPEG::AddSoundStream(int settingsCodec, int sampleRate, int channels, int bitRateKbps) {
  AVCodecID codec = LFFMPEGCodecFromSettings(settingsCodec);
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  if (!context || initialised || codec == AV_CODEC_ID_NONE || sampleRate < 1 || channels < 1) return -1;
  AVStream* stream = calls->newStream(context, nullptr);
  if (!stream) return -1;
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = codec;
  stream->codecpar->sample_rate = sampleRate;
  manager.av_channel_layout_default(&stream->codecpar->ch_layout, channels);
  // Kbps to bits per second in 64 bits; for example, 128 becomes 128000.
  stream->codecpar->bit_rate = int64_t(bitRateKbps) * 1000;
  stream->codecpar->frame_size = codec == AV_CODEC_ID_AAC ? 1024 : codec == AV_CODEC_ID_MP3 ? 1152 : 0;
  stream->time_base = {1, sampleRate};
  streams.push_back(stream);
  return int(streams.size() - 1);
}

// The stream copies the opened encoder's parameters and starts in its time base. Init may change
// that time base, so the encoder's own base is kept per stream index for WriteEncodedPacket to
// rescale from.
int LMultiplexerFFMPEG::AddEncodedStream(const AVCodecContext* encoder) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  if (!context || initialised || !encoder || !manager.avcodec_parameters_from_context) return -1;
  AVStream* stream = calls->newStream(context, nullptr);
  if (!stream || manager.avcodec_parameters_from_context(stream->codecpar, encoder) < 0) return -1;
  stream->time_base = encoder->time_base;
  streams.push_back(stream);
  // Entries for streams added by the other methods are filled with 0/1.
  encoderTimeBases.resize(streams.size(), LRational{0, 1});
  encoderTimeBases.back() = {encoder->time_base.num, encoder->time_base.den};
  return int(streams.size() - 1);
}

// Only before Init, for an existing stream, with at most 1 MiB. Any earlier extradata is freed
// first, so a second call replaces the first. The block is zeroed with
// AV_INPUT_BUFFER_PADDING_SIZE extra bytes, which libavcodec may read past the end.
bool LMultiplexerFFMPEG::SetExtraData(int stream, const uint8_t* data, size_t size) {
  if (!context || initialised || stream < 0 || size_t(stream) >= streams.size() || !data || size > (1u << 20)) return false;
  AVCodecParameters* parameters = streams[size_t(stream)]->codecpar;
  LFFMPEGManager::Get().av_freep(&parameters->extradata);
  parameters->extradata = static_cast<uint8_t*>(calls->allocateZeroed(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!parameters->extradata) return false;
  std::memcpy(parameters->extradata, data, size);
  parameters->extradata_size = int(size);
  return true;
}

// Rejects non-positive numerators or denominators, and any call after Init.
bool LMultiplexerFFMPEG::SetTimeBase(int stream, LRational timeBase) {
  if (!context || initialised || stream < 0 || size_t(stream) >= streams.size() || timeBase.num < 1 || timeBase.den < 1)
    return false;
  streams[size_t(stream)]->time_base = {timeBase.num, timeBase.den};
  return true;
}

bool LMultiplexerFFMPEG::SetSampleAspect(int stream, LRational aspect) {
  if (!context || initialised || stream < 0 || size_t(stream) >= streams.size() || aspect.num < 1 || aspect.den < 1)
    return false;
  AVStream* target = streams[size_t(stream)];
  // Both the stream and its codec parameters get the same ratio, so the container and the codec
  // description agree.
  target->sample_aspect_ratio = target->codecpar->sample_aspect_ratio = {aspect.num, aspect.den};
  return true;
}

// The header is written once. libavformat may replace stream time bases while writing it, and the
// packet methods rescale into whatever time base the stream has afterwards.
bool LMultiplexerFFMPEG::Init() {
  if (!context) return false;
  if (initialised) return Fail("Init called twice");
  int result = calls->writeHeader(context, nullptr);
  if (result < 0) return FailWith("the header cannot be written", result);
  initialised = true;
  // True when the output stream has no error, otherwise false with the errno text recorded.
  return !output.HasError() || Fail(std::string("writing failed: ") + std::strerror(output.Error()));
}

// The one reusable packet is pointed at the caller's bytes without a reference count. Times are
// rescaled from the packet's base to the stream's: pts 9000 in 1/90000 into 1/15360 gives 1536. A
// missing dts takes the pts, and a duration of 0 leaves it to the muxer.
bool LMultiplexerFFMPEG::WritePacket(const LMediaPacket& in, int stream) {
  if (!initialised || finished) return Fail("not writing");
  if (stream < 0 || size_t(stream) >= streams.size() || in.size <= 0) return Fail("a packet of no stream");
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  AVStream* target = streams[size_t(stream)];
  AVRational from = {in.timeBase.num, in.timeBase.den};
  packet->data = in.data.array;
  packet->size = in.size;
  packet->stream_index = stream;
  packet->pts = in.pts == LMediaPacket::kNoTime ? AV_NOPTS_VALUE : manager.av_rescale_q(in.pts, from, target->time_base);
  int64_t dts = in.dts == LMediaPacket::kNoTime ? in.pts : in.dts;
  packet->dts = dts == LMediaPacket::kNoTime ? AV_NOPTS_VALUE : manager.av_rescale_q(dts, from, target->time_base);
  packet->duration = 0;
  packet->flags = in.IsKeyFrame() ? AV_PKT_FLAG_KEY : 0;
  int result = manager.av_interleaved_write_frame(context, packet);  // copies data that is not counted
  if (result < 0) return FailWith("a packet cannot be written", result);
  return !output.HasError() || Fail(std::string("writing failed: ") + std::strerror(output.Error()));
}

// The times of an encoder's packet are rescaled from the encoder's base to the stream's. For
// example, pts 3 at 1/25 becomes 1536 at 1/12800. Unset pts or dts values are left as they are,
// while the duration is always rescaled.
bool LMultiplexerFFMPEG::WriteEncodedPacket(AVPacket* encoded, int stream) {
  if (!initialised || finished) return Fail("not writing");
  if (stream < 0 || size_t(stream) >= encoderTimeBases.size() || encoderTimeBases[size_t(stream)].den == 0)
    return Fail("a packet of no encoded stream");
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  AVRational from = {encoderTimeBases[size_t(stream)].num, encoderTimeBases[size_t(stream)].den};
  AVRational to = streams[size_t(stream)]->time_base;
  for (int64_t* time : {&encoded->pts, &encoded->dts})
    if (*time != AV_NOPTS_VALUE) *time = manager.av_rescale_q(*time, from, to);
  encoded->duration = manager.av_rescale_q(encoded->duration, from, to);
  encoded->stream_index = stream;
  // av_interleaved_write_frame takes the packet's data reference and leaves the caller's packet
  // blank.
  int result = manager.av_interleaved_write_frame(context, encoded);
  if (result < 0) return FailWith("a packet cannot be written", result);
  return !output.HasError() || Fail(std::string("writing failed: ") + std::strerror(output.Error()));
}

// Runs once; later calls return the stored result. Without a header, no trailer is written and the
// first recorded error is kept. Otherwise the trailer is written, then the output is closed, and
// each step's failure is recorded.
bool LMultiplexerFFMPEG::Finish() {
  if (finished) return finishResult;
  finished = true;
  if (!initialised) return finishResult = Fail(ErrorText().empty() ? "nothing was written" : ErrorText());
  int result = calls->writeTrailer(context);
  if (result < 0) return finishResult = FailWith("the file cannot be finished", result);
  if (!output.Close()) return finishResult = Fail(std::string("writing failed: ") + std::strerror(output.Error()));
  return finishResult = true;
}

// Marks the file finished without a trailer, so the destructor will not write one. The result
// stays false.
void LMultiplexerFFMPEG::Abandon() {
  finished = true;
  finishResult = false;
  output.Close();
}

// Bytes before the output's end overwrite in place, and the rest are appended. With end 1000,
// position 992 and 16 bytes, 8 bytes overwrite at 992, 8 are appended, and position becomes 1008.
// A position past the end cannot be filled, so it fails with EINVAL.
int LMultiplexerFFMPEG::WriteCallback(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<LMultiplexerFFMPEG*>(opaque);
  LOutputStreamFileNotify& output = self->output;
  uint64_t end = output.BytesWritten();
  size_t length = size_t(size), within = 0;
  if (self->position < end) {
    // Over what was taken (a seek back): overwritten in place, the rest appended.
    within = size_t(std::min<uint64_t>(length, end - self->position));
    if (!output.WriteAt(self->position, data, (unsigned long)within)) return AVERROR(EIO);
  } else if (self->position > end) {
    return AVERROR(EINVAL);
  }
  // A short append is an I/O error. On success, the whole size is reported as written.
  if (length > within && output.Write(data + within, (unsigned long)(length - within)) != length - within)
    return AVERROR(EIO);
  self->position += length;
  return size;
}

// Only moves `position`. AVSEEK_SIZE asks for the current length, and the AVSEEK_FORCE bit is
// ignored when reading whence. An unknown whence, or a target before 0 or past the written end,
// fails, because WriteCallback cannot fill a gap.
int64_t LMultiplexerFFMPEG::SeekCallback(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<LMultiplexerFFMPEG*>(opaque);
  int64_t end = int64_t(self->output.BytesWritten());
  if (whence & AVSEEK_SIZE) return end;
  int64_t target = (whence & ~AVSEEK_FORCE) == SEEK_SET ? offset
                   : (whence & ~AVSEEK_FORCE) == SEEK_CUR ? int64_t(self->position) + offset
                   : (whence & ~AVSEEK_FORCE) == SEEK_END ? end + offset
                                                           : -1;
  if (target < 0 || target > end) return AVERROR(EINVAL);
  self->position = uint64_t(target);
  return target;
}
