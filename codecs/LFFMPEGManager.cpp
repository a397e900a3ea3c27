/*
 * Binds FFmpeg at run time: the binding table names, for each entry of LFFMPEGFunctions, the
 * library and symbol to look up, or a function of ours to use in its place. The manager loads the
 * libraries of a folder in dependency order and then writes every entry through its offset into
 * the inherited function record. Get makes one shared manager on first use, and callers read the
 * bound entries from it. Lookups outside the table (encoder search, format guessing, context
 * allocation) go straight to a library image, trying the newer symbol first and then the older one
 * where there are two.
 */
#include "codecs/LFFMPEGManager.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/components/LComponents.h"
#include "settings/LCodecIds.h"

namespace {

using Manager = LFFMPEGManager;

// One table row: the member name, stringified, is also the symbol looked up, and offsetof locates
// the member's slot in LFFMPEGFunctions.
#define VH_ENTRY(replaces, member, library) \
  { replaces, #member, Manager::library, offsetof(LFFMPEGFunctions, member), nullptr }
// A row filled with a function of ours: library kLibraryCount tells Bind to store `own` and look
// nothing up; the name is only the function's own name.
#define VH_OWN(replaces, member, function) \
  { replaces, #function, Manager::kLibraryCount, offsetof(LFFMPEGFunctions, member), reinterpret_cast<void*>(&function) }

}  // namespace

// Indexed by Library, so the order here must stay that of the enum (format, codec, util, swscale,
// swresample).
const char* const LFFMPEGManager::kLibraryFiles[kLibraryCount] = {
    "libavformat.55.dylib", "libavcodec.55.dylib", "libavutil.52.dylib", "libswscale.2.dylib", "libswresample.1.dylib"};

// Entry(index) reads kBindings[index].offset, so the index of a row is the index callers use. Rows
// written out in full are those whose member name differs from the symbol looked up, such as
// av_frame_reset, which is bound to av_frame_unref.
const LFFMPEGManager::Binding LFFMPEGManager::kBindings[kEntryCount] = {
    VH_ENTRY("av_read_frame", av_read_frame, kAVFormat),
    VH_ENTRY("av_write_frame", av_write_frame, kAVFormat),
    VH_ENTRY("av_interleaved_write_frame", av_interleaved_write_frame, kAVFormat),
    VH_ENTRY("avcodec_decode_video2", avcodec_send_packet, kAVCodec),
    VH_ENTRY("avcodec_decode_audio3", avcodec_receive_frame, kAVCodec),
    VH_ENTRY("avcodec_alloc_frame", av_frame_alloc, kAVUtil),
    VH_ENTRY("av_freep", av_freep, kAVUtil),
    VH_ENTRY("av_free", av_free, kAVUtil),
    VH_ENTRY("av_seek_frame", av_seek_frame, kAVFormat),
    VH_ENTRY("avcodec_flush_buffers", avcodec_flush_buffers, kAVCodec),
    VH_ENTRY("av_rescale", av_rescale, kAVUtil),
    VH_ENTRY("av_rescale_rnd", av_rescale_rnd, kAVUtil),
    {"avcodec_get_frame_defaults", "av_frame_unref", kAVUtil, offsetof(LFFMPEGFunctions, av_frame_reset), nullptr},
    VH_ENTRY("avcodec_free_frame", av_frame_free, kAVUtil),
    {"avcodec_decode_audio4", "avcodec_send_packet", kAVCodec, offsetof(LFFMPEGFunctions, avcodec_send_audio_packet), nullptr},
    VH_ENTRY("swr_alloc", swr_alloc, kSwresample),
    VH_ENTRY("swr_alloc_set_opts", swr_alloc_set_opts2, kSwresample),
    VH_ENTRY("swr_init", swr_init, kSwresample),
    VH_ENTRY("swr_free", swr_free, kSwresample),
    VH_ENTRY("swr_convert", swr_convert, kSwresample),
    VH_ENTRY("av_samples_alloc", av_samples_alloc, kAVUtil),
    VH_ENTRY("av_samples_get_buffer_size", av_samples_get_buffer_size, kAVUtil),
    VH_ENTRY("av_get_alt_sample_fmt", av_get_alt_sample_fmt, kAVUtil),
    VH_ENTRY("av_get_default_channel_layout", av_channel_layout_default, kAVUtil),
    VH_ENTRY("av_get_channel_layout_nb_channels", av_channel_layout_from_mask, kAVUtil),
    VH_ENTRY("avcodec_encode_video2", avcodec_send_frame, kAVCodec),
    VH_OWN("av_frame_get_best_effort_timestamp", frame_best_effort_timestamp, LFFMPEGFrameBestEffortTimestamp),
    VH_ENTRY("av_copy_packet", av_packet_ref, kAVCodec),
    VH_ENTRY("av_free_packet", av_packet_unref, kAVCodec),
    VH_ENTRY("av_frame_unref", av_frame_unref, kAVUtil),
    VH_ENTRY("avcodec_encode_video", avcodec_receive_packet, kAVCodec),
    {"avcodec_encode_audio", "avcodec_send_frame", kAVCodec, offsetof(LFFMPEGFunctions, avcodec_send_audio_frame), nullptr},
    VH_ENTRY("avcodec_encode_subtitle", avcodec_encode_subtitle, kAVCodec),
    VH_ENTRY("avcodec_decode_subtitle2", avcodec_decode_subtitle2, kAVCodec),
    VH_ENTRY("avsubtitle_free", avsubtitle_free, kAVCodec),
    VH_ENTRY("sws_scale", sws_scale, kSwscale),
    VH_OWN("avpicture_deinterlace", deinterlace, LFFMPEGDeinterlace),
    VH_ENTRY("avpicture_fill", av_image_fill_arrays, kAVUtil),
    VH_ENTRY("av_picture_copy", av_image_copy, kAVUtil),
    VH_ENTRY("av_fast_realloc", av_fast_realloc, kAVUtil),
    VH_ENTRY("av_rescale_q", av_rescale_q, kAVUtil),
    VH_ENTRY("av_init_packet", av_packet_alloc, kAVCodec),
    VH_ENTRY("av_set_int", av_opt_set_int, kAVUtil),
    VH_ENTRY("avcodec_find_decoder", avcodec_find_decoder, kAVCodec),
    VH_ENTRY("avcodec_alloc_context3", avcodec_alloc_context3, kAVCodec),
    VH_ENTRY("avcodec_open2", avcodec_open2, kAVCodec),
    VH_ENTRY("avcodec_free_context", avcodec_free_context, kAVCodec),
    VH_ENTRY("av_packet_free", av_packet_free, kAVCodec),
    VH_ENTRY("avformat_open_input", avformat_open_input, kAVFormat),
    VH_ENTRY("avformat_find_stream_info", avformat_find_stream_info, kAVFormat),
    VH_ENTRY("avformat_close_input", avformat_close_input, kAVFormat),
    VH_ENTRY("av_guess_frame_rate", av_guess_frame_rate, kAVFormat),
    VH_ENTRY("avio_alloc_context", avio_alloc_context, kAVFormat),
    VH_ENTRY("avio_context_free", avio_context_free, kAVFormat),
    VH_ENTRY("avcodec_parameters_to_context", avcodec_parameters_to_context, kAVCodec),
    VH_ENTRY("avcodec_get_name", avcodec_get_name, kAVCodec),
    VH_ENTRY("av_malloc", av_malloc, kAVUtil),
    VH_ENTRY("av_strerror", av_strerror, kAVUtil),
    VH_ENTRY("av_dict_get", av_dict_get, kAVUtil),
    VH_ENTRY("av_get_pix_fmt_name", av_get_pix_fmt_name, kAVUtil),
    VH_ENTRY("av_channel_layout_describe", av_channel_layout_describe, kAVUtil),
    VH_ENTRY("av_log_set_level", av_log_set_level, kAVUtil),
    VH_ENTRY("av_log_set_callback", av_log_set_callback, kAVUtil),
    VH_ENTRY("sws_getContext", sws_getContext, kSwscale),
    VH_ENTRY("sws_freeContext", sws_freeContext, kSwscale),
    VH_ENTRY("sws_setColorspaceDetails", sws_setColorspaceDetails, kSwscale),
    VH_ENTRY("sws_getCoefficients", sws_getCoefficients, kSwscale),
    VH_ENTRY("avcodec_find_encoder_by_name", avcodec_find_encoder_by_name, kAVCodec),
    VH_ENTRY("avcodec_parameters_from_context", avcodec_parameters_from_context, kAVCodec),
    VH_ENTRY("av_frame_get_buffer", av_frame_get_buffer, kAVUtil),
    VH_ENTRY("av_frame_make_writable", av_frame_make_writable, kAVUtil),
};

#undef VH_ENTRY
#undef VH_OWN

// A null frame gives AV_NOPTS_VALUE, FFmpeg's "no time stamp", rather than a crash.
int64_t LFFMPEGFrameBestEffortTimestamp(const AVFrame* frame) {
  return frame ? frame->best_effort_timestamp : AV_NOPTS_VALUE;
}

// Each plane is processed on its own; chroma planes are narrowed and shortened by the format's
// shifts, and rows are addressed through their own line sizes, so padded strides work.
int LFFMPEGDeinterlace(uint8_t* const destination[4], const int destinationLinesize[4],
                       const uint8_t* const source[4], const int sourceLinesize[4], AVPixelFormat format, int width,
                       int height) {
  int chromaShiftX, chromaShiftY, planes;
  switch (format) {
    case AV_PIX_FMT_YUV420P: chromaShiftX = 1, chromaShiftY = 1, planes = 3; break;
    case AV_PIX_FMT_YUV422P: chromaShiftX = 1, chromaShiftY = 0, planes = 3; break;
    case AV_PIX_FMT_YUV444P: chromaShiftX = 0, chromaShiftY = 0, planes = 3; break;
    case AV_PIX_FMT_YUV411P: chromaShiftX = 2, chromaShiftY = 0, planes = 3; break;
    case AV_PIX_FMT_GRAY8: chromaShiftX = 0, chromaShiftY = 0, planes = 1; break;
    default: return -1;
  }
  // Heights must be multiples of 4, so that a 4:2:0 chroma plane (height >> 1) still has an even
  // number of lines.
  if (width < 1 || height < 4 || (height & 3) != 0) return -1;
  for (int plane = 0; plane < planes; ++plane) {
    // For example, YUV420P at 720×480 gives a 720×480 luma plane and two 360×240 chroma planes;
    // GRAY8 has only the first plane.
    int w = plane ? width >> chromaShiftX : width, h = plane ? height >> chromaShiftY : height;
    auto line = [&](int y) { return source[plane] + size_t(std::clamp(y, 0, h - 1)) * size_t(sourceLinesize[plane]); };
    for (int y = 0; y < h; ++y) {
      uint8_t* out = destination[plane] + size_t(y) * size_t(destinationLinesize[plane]);
      // Even lines, the top field, are copied unchanged.
      if (y % 2 == 0) {
        std::memmove(out, line(y), size_t(w));
        continue;
      }
      const uint8_t *up2 = line(y - 2), *up1 = line(y - 1), *here = line(y), *down1 = line(y + 1), *down2 = line(y + 2);
      for (int x = 0; x < w; ++x) {
        // The weights sum to 8, and the +4 rounds to nearest; flat input of 100 everywhere gives
        // (800 + 4) >> 3 = 100. The negative taps can overshoot, for example 0, 255, 255, 255, 0
        // gives 2550 → 319, which the clamp brings back to 255.
        int sum = -up2[x] + 4 * up1[x] + 2 * here[x] + 4 * down1[x] - down2[x];
        out[x] = uint8_t(std::clamp((sum + 4) >> 3, 0, 255));
      }
    }
  }
  return 0;
}

// Video settings numbers are mapped one by one; kCodecNone maps to AV_CODEC_ID_NONE.
AVCodecID LFFMPEGCodecFromSettings(int settingsCodec) {
  switch (settingsCodec) {
    case kCodecNone: return AV_CODEC_ID_NONE;
    case kCodecMPEG2Video: return AV_CODEC_ID_MPEG2VIDEO;
    case kCodecH263: return AV_CODEC_ID_H263;
    case kCodecRV20: return AV_CODEC_ID_RV20;
    case kCodecMPEG4: return AV_CODEC_ID_MPEG4;
    case kCodecWMV2: return AV_CODEC_ID_WMV2;
    case kCodecFLV1: return AV_CODEC_ID_FLV1;
    case kCodecDVVideo: return AV_CODEC_ID_DVVIDEO;
    case kCodecHuffYUV: return AV_CODEC_ID_HUFFYUV;
    case kCodecH264: return AV_CODEC_ID_H264;
    case kCodecTheora: return AV_CODEC_ID_THEORA;
    case kCodecVP8: return AV_CODEC_ID_VP8;
    // Only numbers in [0x10000, 0x17000) pass through as they are, so 0x15000 becomes
    // AVCodecID(0x15000) and 0x17000 becomes AV_CODEC_ID_NONE.
    default:
      // Audio codecs kept their numbers; video numbers not listed above have no codec here.
      return settingsCodec >= 0x10000 && settingsCodec < 0x17000 ? AVCodecID(settingsCodec) : AV_CODEC_ID_NONE;
  }
}

// When the component's path cannot be had, `problem` keeps the reason and no library is loaded, so
// IsBound is false.
LFFMPEGManager::LFFMPEGManager() {
  std::string path;
  if (!LComponentGetPathDownload("ffmpeg17", path, problem)) return;
  // The folder is everything before the last '/'. A path without '/' gives npos to substr, which
  // then keeps the whole path.
  Bind(path.substr(0, path.rfind('/')));
}

LFFMPEGManager::LFFMPEGManager(const std::string& folder) { Bind(folder); }

// Loads every library first and binds entries only when all the required ones loaded; otherwise
// every entry keeps its default null.
void LFFMPEGManager::Bind(const std::string& folder) {
  std::string optionalRefused;
  // The load order of the libraries the others need first.
  for (Library library : {kAVUtil, kSwscale, kAVCodec, kAVFormat, kSwresample}) {
    std::string path = folder + "/" + kLibraryFiles[library];
    // The loader checks the file and its major version (its SONAME) before anything of it runs.
    images[library] = NSAddImage(path.c_str(), 0);
    if (images[library]) continue;
    // For the required libraries only the first loader error is kept. A missing libswresample says
    // nothing; one that exists but is refused is reported once the rest has bound.
    if (library != kSwresample) {
      if (problem.empty()) problem = NSLoaderError();
    } else if (::access(path.c_str(), F_OK) == 0) {
      optionalRefused = NSLoaderError();  // present but refused: said, though the rest binds without it
    }
  }
  // One missing required library drops every image, including those already loaded, so IsBound and
  // Image report nothing half-bound.
  for (Library required : {kAVFormat, kAVCodec, kAVUtil, kSwscale}) {
    if (!images[required]) {
      std::fill(std::begin(images), std::end(images), nullptr);
      return;
    }
  }
  // All required libraries are here, so `problem` becomes the libswresample refusal, or stays
  // empty.
  problem = optionalRefused;
  // Each slot is written through its offset from the LFFMPEGFunctions base; this relies on every
  // member being a single function pointer.
  for (const Binding& binding : kBindings) {
    void** slot = reinterpret_cast<void**>(reinterpret_cast<char*>(static_cast<LFFMPEGFunctions*>(this)) + binding.offset);
    *slot = binding.library == kLibraryCount ? binding.own : LookUp(binding.library, binding.name);
  }
}

void* LFFMPEGManager::LookUp(Library library, const char* name) const { return LLookUpFunction(images[library], name); }

// Reads back the slot of row `index`: null for indices outside the table, or for a symbol that was
// not found.
void* LFFMPEGManager::Entry(int index) const {
  if (index < 0 || index >= kEntryCount) return nullptr;
  const char* functions = reinterpret_cast<const char*>(static_cast<const LFFMPEGFunctions*>(this));
  return *reinterpret_cast<void* const*>(functions + kBindings[index].offset);
}

LFFMPEGManager& LFFMPEGManager::Get() {
  static std::once_flag once;
  static LFFMPEGManager* manager = nullptr;
  std::call_once(once, [] { manager = new LFFMPEGManager(); });  // never destroyed: entries stay valid
  return *manager;
}

// Follows FFmpeg's old lock manager protocol, where `*mutex` holds this callback's own pthread
// mutex between calls.
int LFFMPEGManager::LockManagerCallback(void** mutex, int operation) {
  // A null handle or an unknown operation is ignored and reported as success.
  if (!mutex || operation < 0 || operation > 3) return 0;
  auto* lock = static_cast<pthread_mutex_t*>(*mutex);
  switch (operation) {
    case 0: {
      // The mutex is made recursive when the attributes can be set up, so a thread that already
      // holds it can take it again.
      lock = new (std::nothrow) pthread_mutex_t;
      if (!lock) return -1;
      pthread_mutexattr_t attributes;
      bool recursive = pthread_mutexattr_init(&attributes) == 0;
      if (recursive) pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
      // Without the attributes the mutex is still made, plain, never left uninitialised.
      pthread_mutex_init(lock, recursive ? &attributes : nullptr);
      if (recursive) pthread_mutexattr_destroy(&attributes);
      *mutex = lock;
      return 0;
    }
    // Lock and unlock fail with -1 on a handle that was never created, or when pthread reports an
    // error.
    case 1: return lock && pthread_mutex_lock(lock) == 0 ? 0 : -1;
    case 2: return lock && pthread_mutex_unlock(lock) == 0 ? 0 : -1;
    // Operation 3 destroys and frees the mutex and nulls the handle, so destroying it twice does
    // nothing the second time.
    default:
      if (lock) {
        pthread_mutex_destroy(lock);
        delete lock;
        *mutex = nullptr;
      }
      return 0;
  }
}

// Looks avcodec_find_encoder up directly, since it is not a table entry; false without libavcodec,
// for numbers without a codec, or when this build lacks that encoder.
bool LIsFFMPEGEncoderInstalled(int settingsCodec) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  auto find = reinterpret_cast<decltype(&::avcodec_find_encoder)>(
      manager.LookUp(LFFMPEGManager::kAVCodec, "avcodec_find_encoder"));
  AVCodecID id = LFFMPEGCodecFromSettings(settingsCodec);
  return find && id != AV_CODEC_ID_NONE && find(id) != nullptr;
}

// Tries av_guess_format first and then the older guess_format, in the same libavformat.
const AVOutputFormat* guess_format(const char* shortName, const char* fileName, const char* mimeType) {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  void* function = manager.LookUp(LFFMPEGManager::kAVFormat, "av_guess_format");
  if (!function) function = manager.LookUp(LFFMPEGManager::kAVFormat, "guess_format");
  if (!function) return nullptr;
  return reinterpret_cast<decltype(&::av_guess_format)>(function)(shortName, fileName, mimeType);
}

// Tries avformat_alloc_context first and then the older av_alloc_format_context.
AVFormatContext* av_alloc_format_context() {
  const LFFMPEGManager& manager = LFFMPEGManager::Get();
  void* function = manager.LookUp(LFFMPEGManager::kAVFormat, "avformat_alloc_context");
  if (!function) function = manager.LookUp(LFFMPEGManager::kAVFormat, "av_alloc_format_context");
  if (!function) return nullptr;
  return reinterpret_cast<decltype(&::avformat_alloc_context)>(function)();
}
