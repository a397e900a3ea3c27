#pragma once
// The run-time binding of FFmpeg: one manager per process loads the five libraries of the
// "ffmpeg17" component (links to the system's FFmpeg, platform/components) and keeps a table of 43
// function addresses, then the demuxing, decoding and conversion functions our readers add and the
// encoding functions of our sound file writer. The table's order is that of
// the FFmpeg generation the application was written for; each entry is bound to the function of this FFmpeg that does its job (the decode and
// encode calls became send/receive, packet and frame helpers became av_packet_* and av_frame_*,
// picture helpers av_image_*, av_set_int av_opt_set_int). Two jobs left FFmpeg altogether and are
// done by functions of ours (a frame's best-effort time stamp, deinterlacing). Registration and the
// lock manager have nothing to do in this FFmpeg.
//
// The loader refuses a library that is not trusted or whose major version (its SONAME) differs
// from the one this program was built against, before any of its code runs: the manager then
// stays empty (every entry null) and says why.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <string>

#include "platform/loader/LDynamicLoader.h"

// A frame's best-effort time stamp (a field since the function went).
int64_t LFFMPEGFrameBestEffortTimestamp(const AVFrame* frame);
// Deinterlaces planar 8-bit YUV or grey pictures: the top field's lines are kept and each line of
// the bottom field becomes (−1, 4, 2, 4, −1)/8 of its neighbours. -1 for other formats or sizes.
int LFFMPEGDeinterlace(uint8_t* const destination[4], const int destinationLinesize[4],
                       const uint8_t* const source[4], const int sourceLinesize[4], AVPixelFormat format, int width,
                       int height);

// The libavcodec codec of a codec number as settings store it (settings/LCodecIds.h): video numbers
// are translated, audio numbers agree; AV_CODEC_ID_NONE for numbers without a codec.
AVCodecID LFFMPEGCodecFromSettings(int settingsCodec);

// The table, in the order of the application's FFmpeg; a comment names a job's old name where the
// function that does it now has another. A plain record, so that entries are found by offset.
struct LFFMPEGFunctions {
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::av_write_frame) av_write_frame = nullptr;
  decltype(&::av_interleaved_write_frame) av_interleaved_write_frame = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;      // avcodec_decode_video2
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;  // avcodec_decode_audio3
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;               // avcodec_alloc_frame
  decltype(&::av_freep) av_freep = nullptr;
  decltype(&::av_free) av_free = nullptr;
  decltype(&::av_seek_frame) av_seek_frame = nullptr;
  decltype(&::avcodec_flush_buffers) avcodec_flush_buffers = nullptr;
  decltype(&::av_rescale) av_rescale = nullptr;
  decltype(&::av_rescale_rnd) av_rescale_rnd = nullptr;
  decltype(&::av_frame_unref) av_frame_reset = nullptr;                // avcodec_get_frame_defaults
  decltype(&::av_frame_free) av_frame_free = nullptr;                  // avcodec_free_frame
  decltype(&::avcodec_send_packet) avcodec_send_audio_packet = nullptr;  // avcodec_decode_audio4
  decltype(&::swr_alloc) swr_alloc = nullptr;
  decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2 = nullptr;     // swr_alloc_set_opts
  decltype(&::swr_init) swr_init = nullptr;
  decltype(&::swr_free) swr_free = nullptr;
  decltype(&::swr_convert) swr_convert = nullptr;
  decltype(&::av_samples_alloc) av_samples_alloc = nullptr;
  decltype(&::av_samples_get_buffer_size) av_samples_get_buffer_size = nullptr;
  decltype(&::av_get_alt_sample_fmt) av_get_alt_sample_fmt = nullptr;
  decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;        // av_get_default_channel_layout
  decltype(&::av_channel_layout_from_mask) av_channel_layout_from_mask = nullptr;    // av_get_channel_layout_nb_channels
  decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;        // avcodec_encode_video2
  decltype(&::LFFMPEGFrameBestEffortTimestamp) frame_best_effort_timestamp = nullptr;  // av_frame_get_best_effort_timestamp
  decltype(&::av_packet_ref) av_packet_ref = nullptr;                  // av_copy_packet
  decltype(&::av_packet_unref) av_packet_unref = nullptr;              // av_free_packet
  decltype(&::av_frame_unref) av_frame_unref = nullptr;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;  // avcodec_encode_video
  decltype(&::avcodec_send_frame) avcodec_send_audio_frame = nullptr;   // avcodec_encode_audio
  decltype(&::avcodec_encode_subtitle) avcodec_encode_subtitle = nullptr;
  decltype(&::avcodec_decode_subtitle2) avcodec_decode_subtitle2 = nullptr;
  decltype(&::avsubtitle_free) avsubtitle_free = nullptr;
  decltype(&::sws_scale) sws_scale = nullptr;
  decltype(&::LFFMPEGDeinterlace) deinterlace = nullptr;               // avpicture_deinterlace
  decltype(&::av_image_fill_arrays) av_image_fill_arrays = nullptr;    // avpicture_fill
  decltype(&::av_image_copy) av_image_copy = nullptr;                  // av_picture_copy
  decltype(&::av_fast_realloc) av_fast_realloc = nullptr;
  decltype(&::av_rescale_q) av_rescale_q = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;              // av_init_packet
  decltype(&::av_opt_set_int) av_opt_set_int = nullptr;                // av_set_int
  // Decoding, added after the application's table (codecs/LFFMPEGAudioDecoder.h).
  decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  // Demuxing, decoding and picture conversion of the media file reader (mediafile/LMediaDemuxer.h,
  // mediafile/LMediaFileReader.h).
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::av_guess_frame_rate) av_guess_frame_rate = nullptr;
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::avcodec_get_name) avcodec_get_name = nullptr;
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_dict_get) av_dict_get = nullptr;
  decltype(&::av_get_pix_fmt_name) av_get_pix_fmt_name = nullptr;
  decltype(&::av_channel_layout_describe) av_channel_layout_describe = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
  decltype(&::av_log_set_callback) av_log_set_callback = nullptr;
  decltype(&::sws_getContext) sws_getContext = nullptr;
  decltype(&::sws_freeContext) sws_freeContext = nullptr;
  decltype(&::sws_setColorspaceDetails) sws_setColorspaceDetails = nullptr;
  decltype(&::sws_getCoefficients) sws_getCoefficients = nullptr;
  // Encoding sound into files (mediafile/LSoundFileWriterFFMPEG.h).
  decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
  decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context = nullptr;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
  decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
};

class LFFMPEGManager : public LFFMPEGFunctions {
 public:
  enum Library { kAVFormat, kAVCodec, kAVUtil, kSwscale, kSwresample, kLibraryCount };
  static constexpr int kEntryCount = 71;

  struct Binding {
    const char* replaces;  // the name the application's FFmpeg had
    const char* name;      // what is looked up now
    Library library;       // kLibraryCount: a function of ours, `own`
    size_t offset;         // of the entry in LFFMPEGFunctions
    void* own;
  };
  static const Binding kBindings[kEntryCount];
  static const char* const kLibraryFiles[kLibraryCount];  // the component's file names

  // Binds from the installed component (installing it on demand); empty when it is missing.
  LFFMPEGManager();
  // Binds from a folder that holds the five library files.
  explicit LFFMPEGManager(const std::string& folder);
  ~LFFMPEGManager() = default;
  LFFMPEGManager(const LFFMPEGManager&) = delete;
  LFFMPEGManager& operator=(const LFFMPEGManager&) = delete;

  // The process's manager, made once however many threads ask first.
  static LFFMPEGManager& Get();
  // The lock manager FFmpeg once took: 0 create, 1 obtain, 2 release, 3 destroy; 0 on success,
  // -1 when a mutex cannot be made or is missing; other operations do nothing and give 0.
  static int LockManagerCallback(void** mutex, int operation);

  bool IsBound() const { return images[kAVCodec] != nullptr; }
  // Why the manager is empty, or why libswresample was refused although present ("" otherwise).
  const std::string& Problem() const { return problem; }
  NSImage Image(Library library) const { return images[library]; }
  void* Entry(int index) const;
  // Looks a function up in a library at the call (for functions outside the table); null without
  // the library or the function.
  void* LookUp(Library library, const char* name) const;

 private:
  void Bind(const std::string& folder);

  NSImage images[kLibraryCount] = {};
  std::string problem;
};

// Whether the bound libavcodec has an encoder for a settings codec number.
bool LIsFFMPEGEncoderInstalled(int settingsCodec);
// The wrappers with an older name to fall back on: av_guess_format / guess_format, and
// avformat_alloc_context / av_alloc_format_context; null without libavformat or either name.
const AVOutputFormat* guess_format(const char* shortName, const char* fileName, const char* mimeType);
AVFormatContext* av_alloc_format_context();
