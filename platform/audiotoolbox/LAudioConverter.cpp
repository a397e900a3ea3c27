// The audio converter on libavcodec's native AAC encoder.

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "platform/audiotoolbox/AudioToolbox.h"

namespace {

// Every AAC packet carries this many frames per channel; Open writes it into the output
// description and each packet description reports it.
constexpr int kFramesPerPacket = 1024;
constexpr uint32_t kMaxPacketBytes = 6144 / 8 * 8;  // 6144 bits per channel, 8 channels
// Bit rates for a channel pair; ApplicableRates scales each by channels / 2, so mono gets half of
// each rate and six channels get three times each.
constexpr int kPairRates[] = {32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000,
                              160000, 192000, 224000, 256000, 288000, 320000};

}  // namespace

struct OpaqueAudioConverter {
  AudioStreamBasicDescription input{};
  AudioStreamBasicDescription output{};
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  uint32_t quality = 0x40;
  uint32_t bitRateMode = 0;
  int bitRate = 0;
  // Set by the first Open call whether or not it succeeds; from then on SetProperty refuses
  // everything and GetPropertyInfo reports nothing writable.
  bool opened = false;
  bool inputEnded = false;   // the callback gave 0 packets: the encoder has been told to drain
  bool outputEnded = false;  // the encoder has given its last packet
  int framesWaiting = 0;     // frames gathered in `frame` for the next packet
  int64_t framesSent = 0;

  ~OpaqueAudioConverter() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }

  std::vector<int> ApplicableRates() const {
    std::vector<int> rates;
    int channels = int(output.mChannelsPerFrame);
    // The highest bit rate, in bits per second, at which a 1024-frame packet keeps within 6144
    // bits per channel; for stereo at 44100 Hz it is 6144 * 2 * 44100 / 1024 = 529200.
    double limit = 6144.0 * channels * output.mSampleRate / kFramesPerPacket;
    for (int pair : kPairRates) {
      int rate = int(int64_t(pair) * channels / 2);
      // Rates must stay strictly below the limit: mono at 8000 Hz has a limit of 48000, so only
      // 16000 through 40000 (six rates) remain.
      if (rate < limit) rates.push_back(rate);
    }
    // When even the smallest scaled rate reaches the limit, one rate just below the limit is
    // offered, so the list is never empty and back() in Open is defined.
    if (rates.empty()) rates.push_back(int(limit) - 1);
    return rates;
  }

  bool Open() {
    // Later calls report the first attempt's outcome without trying again, because any failure
    // frees the context and leaves codec null.
    if (opened) return codec != nullptr;
    opened = true;
    // The encoder's statistics at the end are not for our users; its errors still show.
    static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
    (void)quiet;
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    codec = aac ? avcodec_alloc_context3(aac) : nullptr;
    if (!codec) return false;
    codec->sample_rate = int(output.mSampleRate);
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&codec->ch_layout, int(output.mChannelsPerFrame));
    // Without a rate set through the property, the encoder gets half the highest applicable rate:
    // 160000 for stereo at 44100 Hz.
    codec->bit_rate = bitRate > 0 ? bitRate : ApplicableRates().back() / 2;
    codec->profile = FF_PROFILE_AAC_LOW;
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!frame || !packet || avcodec_open2(codec, aac, nullptr) < 0) {
      avcodec_free_context(&codec);
      return false;
    }
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = kFramesPerPacket;
    frame->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) {
      avcodec_free_context(&codec);
      return false;
    }
    output.mFramesPerPacket = kFramesPerPacket;
    return true;
  }

  // Appends frames of 16-bit interleaved PCM to the frame being gathered. The bytes may lie at
  // any address (the encoder hands them from its ring where it can), so they are loaded unaligned.
  void Gather(const uint8_t* bytes, int frames) {
    // The encoder may still hold references to the frame's buffers from the last send, so Gather
    // needs buffers of its own before writing; on failure nothing is appended and framesWaiting is
    // unchanged.
    if (av_frame_make_writable(frame) < 0) return;
    int channels = int(output.mChannelsPerFrame);
    for (int c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>(frame->extended_data[c]) + framesWaiting;
      for (int i = 0; i < frames; ++i) {
        int16_t sample;
        // Sample c of frame i starts at byte 2 * (i * channels + c): in stereo, frame 3's second
        // sample starts at byte 14.
        std::memcpy(&sample, bytes + 2 * (size_t(i) * channels + c), 2);
        plane[i] = float(sample) * (1.0f / 32768.0f);
      }
    }
    framesWaiting += frames;
  }

  // Sends the gathered frame (a short one only at the end).
  bool SendGathered() {
    // The frame goes out with only the gathered length, which is below 1024 only for the last
    // frame of the stream; its timestamp counts samples sent before it.
    frame->nb_samples = framesWaiting;
    frame->pts = framesSent;
    framesSent += framesWaiting;
    framesWaiting = 0;
    bool sent = avcodec_send_frame(codec, frame) >= 0;
    // Restores the full length, which av_frame_make_writable uses if it has to allocate new
    // buffers before the next Gather.
    frame->nb_samples = kFramesPerPacket;
    return sent;
  }
};

OSStatus AudioConverterNew(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                           AudioConverterRef* converter) {
  if (!in || !out || !converter) return kAudio_ParamError;
  *converter = nullptr;
  // Only 16-bit interleaved PCM with 1 to 8 channels and no padding is accepted, encoded to the
  // AAC format with flags equal to 2 at the same channel count and sample rate, between 7350 and
  // 96000 Hz; nothing is resampled or remixed.
  if (in->mFormatID != kAudioFormatLinearPCM || in->mBitsPerChannel != 16 || in->mChannelsPerFrame < 1 ||
      in->mChannelsPerFrame > 8 || in->mBytesPerFrame != 2 * in->mChannelsPerFrame ||
      out->mFormatID != kAudioFormatMPEG4AAC || out->mFormatFlags != 2 ||
      out->mChannelsPerFrame != in->mChannelsPerFrame || out->mSampleRate != in->mSampleRate ||
      in->mSampleRate < 7350 || in->mSampleRate > 96000)
    return kAudioConverterErr_FormatNotSupported;
  // The encoder is not made yet: it is opened when a packet or the current output description is
  // first asked for, and properties can be set until then.
  auto* made = new OpaqueAudioConverter;
  made->input = *in;
  made->output = *out;
  *converter = made;
  return 0;
}

OSStatus AudioConverterDispose(AudioConverterRef converter) {
  delete converter;
  return 0;
}

OSStatus AudioConverterGetPropertyInfo(AudioConverterRef converter, AudioConverterPropertyID property,
                                       uint32_t* size, bool* writable) {
  if (!converter || !size) return kAudio_ParamError;
  // Before opening every listed property except the rate list reports writable; after opening none
  // does.
  bool settable = !converter->opened;
  switch (property) {
    case kAudioConverterApplicableEncodeBitRates:
      *size = uint32_t(converter->ApplicableRates().size() * sizeof(AudioValueRange));
      settable = false;
      break;
    case kAudioConverterCurrentOutputStreamDescription: *size = sizeof(AudioStreamBasicDescription); break;
    case kAudioConverterInputChannelLayout: *size = sizeof(AudioChannelLayout); break;
    case kAudioConverterCodecQuality:
    case kAudioCodecPropertyBitRateControlMode:
    case kAudioConverterEncodeBitRate:
    case kAudioConverterPropertyMaximumOutputPacketSize: *size = 4; break;
    default: return kAudioConverterErr_PropertyNotSupported;
  }
  if (writable) *writable = settable;
  return 0;
}

OSStatus AudioConverterGetProperty(AudioConverterRef converter, AudioConverterPropertyID property, uint32_t* size,
                                   void* data) {
  uint32_t needed = 0;
  // Shares the support check with GetPropertyInfo, so a null converter or unknown property is
  // refused the same way; the caller's size must hold the needed bytes and is set to exactly that
  // on success.
  if (OSStatus status = AudioConverterGetPropertyInfo(converter, property, &needed, nullptr)) return status;
  if (!data || *size < needed) return kAudioConverterErr_BadPropertySizeError;
  switch (property) {
    case kAudioConverterApplicableEncodeBitRates: {
      auto* ranges = static_cast<AudioValueRange*>(data);
      for (int rate : converter->ApplicableRates()) *ranges++ = {double(rate), double(rate)};
      break;
    }
    case kAudioConverterCurrentOutputStreamDescription:
      // Reading this property opens the encoder, after which no property can be set.
      if (!converter->Open()) return kAudioConverterErr_FormatNotSupported;
      std::memcpy(data, &converter->output, sizeof converter->output);
      break;
    case kAudioConverterPropertyMaximumOutputPacketSize: {
      uint32_t bytes = kMaxPacketBytes * converter->output.mChannelsPerFrame / 8;
      std::memcpy(data, &bytes, 4);
      break;
    }
    case kAudioConverterCodecQuality: std::memcpy(data, &converter->quality, 4); break;
    case kAudioCodecPropertyBitRateControlMode: std::memcpy(data, &converter->bitRateMode, 4); break;
    case kAudioConverterEncodeBitRate: {
      // Before opening this is the rate last set, or 0 when none was; after opening it is the rate
      // the encoder was given, including the default chosen by Open.
      uint32_t rate = uint32_t(converter->codec ? converter->codec->bit_rate : converter->bitRate);
      std::memcpy(data, &rate, 4);
      break;
    }
    // Only the input channel layout reaches here, since GetPropertyInfo refused every other
    // property; the tag's low bits carry the input channel count, the same bits SetProperty
    // checks.
    default: {
      AudioChannelLayout layout{};
      layout.mChannelLayoutTag = 0x640000 | converter->input.mChannelsPerFrame;
      std::memcpy(data, &layout, sizeof layout);
    }
  }
  *size = needed;
  return 0;
}

OSStatus AudioConverterSetProperty(AudioConverterRef converter, AudioConverterPropertyID property, uint32_t size,
                                   const void* data) {
  if (!converter || !data) return kAudio_ParamError;
  // Refused after the first Open attempt, successful or not.
  if (converter->opened) return kAudioConverterErr_OperationNotSupported;
  uint32_t value = 0;
  if (size >= 4) std::memcpy(&value, data, 4);
  switch (property) {
    case kAudioConverterInputChannelLayout:
      // The layout's channel count (its tag's low 16 bits) must be the input's.
      if (size < 12 || (value & 0xFFFF) != converter->input.mChannelsPerFrame) return kAudio_ParamError;
      // The layout is only checked; nothing of it is stored.
      return 0;
    case kAudioConverterCodecQuality:
      if (size != 4 || value > 0x7F) return kAudio_ParamError;
      converter->quality = value;
      return 0;
    case kAudioCodecPropertyBitRateControlMode:
      if (size != 4 || value > 3) return kAudio_ParamError;
      converter->bitRateMode = value;
      return 0;
    case kAudioConverterEncodeBitRate:
      if (size != 4 || value == 0) return kAudio_ParamError;
      converter->bitRate = int(value);
      return 0;
    default: return kAudioConverterErr_PropertyNotSupported;
  }
}

OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc inputProc,
                                         void* userData, uint32_t* packets, AudioBufferList* out,
                                         AudioStreamPacketDescription* description) {
  if (!converter || !inputProc || !packets || !out || out->mNumberBuffers < 1) return kAudio_ParamError;
  uint32_t wanted = *packets;
  *packets = 0;
  if (wanted == 0) return 0;
  if (!converter->Open()) return kAudioConverterErr_FormatNotSupported;
  AVCodecContext* codec = converter->codec;
  // Alternates between asking the encoder for a packet and feeding it, until a packet is ready or
  // the stream has ended; at most one packet is returned per call, however many were wanted.
  for (;;) {
    int received = converter->outputEnded ? AVERROR_EOF : avcodec_receive_packet(codec, converter->packet);
    if (received == 0) break;
    // Once the drain has given its last packet, every later call returns here with *packets 0 and
    // does not ask the encoder again.
    if (received == AVERROR_EOF) {
      converter->outputEnded = true;
      return 0;  // the end of the stream: no packet
    }
    if (received != AVERROR(EAGAIN)) return kAudioConverterErr_InvalidInputSize;
    // The encoder wants input: gather a whole packet's frames from the callback.
    while (!converter->inputEnded && converter->framesWaiting < kFramesPerPacket) {
      uint32_t count = uint32_t(kFramesPerPacket - converter->framesWaiting);
      AudioBufferList input{1, {{converter->input.mChannelsPerFrame, 0, nullptr}}};
      AudioStreamPacketDescription* descriptions = nullptr;
      OSStatus status = inputProc(converter, &count, &input, &descriptions, userData);
      if (status != 0) return status;  // nothing yet: what was gathered waits for the next call
      // Zero frames from the callback mark the end of input; inputEnded is never cleared, so the
      // callback is not called again.
      if (count == 0) {
        converter->inputEnded = true;
        break;
      }
      // Only what both the packet's remaining room and the callback's buffer allow is gathered:
      // with 1000 frames waiting and 100 offered, 24 are taken.
      count = std::min<uint32_t>(count, uint32_t(kFramesPerPacket - converter->framesWaiting));
      count = std::min<uint32_t>(count, input.mBuffers[0].mDataByteSize / converter->input.mBytesPerFrame);
      converter->Gather(static_cast<const uint8_t*>(input.mBuffers[0].mData), int(count));
    }
    // Full packets are sent as they fill; at the end a partial frame is sent once, and the next
    // pass with nothing waiting sends the drain request instead.
    if (converter->framesWaiting == kFramesPerPacket || (converter->inputEnded && converter->framesWaiting > 0)) {
      if (!converter->SendGathered()) return kAudioConverterErr_InvalidInputSize;
    } else if (converter->inputEnded) {
      avcodec_send_frame(codec, nullptr);  // drain what the encoder still holds
    }
  }
  AVPacket* packet = converter->packet;
  // A packet larger than the caller's first buffer is released and the call fails, so that packet
  // is not delivered by any later call.
  if (uint32_t(packet->size) > out->mBuffers[0].mDataByteSize) {
    av_packet_unref(packet);
    return kAudioConverterErr_InvalidInputSize;
  }
  std::memcpy(out->mBuffers[0].mData, packet->data, size_t(packet->size));
  out->mBuffers[0].mDataByteSize = uint32_t(packet->size);
  if (description) *description = {0, kFramesPerPacket, uint32_t(packet->size)};
  av_packet_unref(packet);
  *packets = 1;
  return 0;
}
