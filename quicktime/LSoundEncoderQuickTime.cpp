/*
 * Encodes interleaved 16-bit PCM through an AudioConverter. EncodeLSF16 copies whole frames into a
 * byte ring and runs the converter, which pulls its input back out of the ring through
 * InputDataCallback. Each output packet is copied into an LMediaPacket and queued, under
 * packetLock when threadSafe, for GetNextPacket to take. Flush marks the stream as ending, after
 * which no input is accepted, and runs the converter until it reports the end. The AAC subclass
 * also checks the rate and channel count and builds the two-byte AudioSpecificConfig.
 */
#include "quicktime/LSoundEncoderQuickTime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t kMaxOutputPacket = 32768;
// Indexed by channel count from 1 to 8; entry 0 is never used because Init refuses zero channels.
constexpr uint32_t kLayoutTags[9] = {0,
                                     kAudioChannelLayoutTag_Mono,
                                     kAudioChannelLayoutTag_Stereo,
                                     kAudioChannelLayoutTag_MPEG_3_0_A,
                                     kAudioChannelLayoutTag_MPEG_4_0_A,
                                     kAudioChannelLayoutTag_MPEG_5_0_A,
                                     kAudioChannelLayoutTag_MPEG_5_1_A,
                                     kAudioChannelLayoutTag_MPEG_6_1_A,
                                     kAudioChannelLayoutTag_MPEG_7_1_A};

// No data yet: the converter stops and passes this on.
constexpr OSStatus kNoDataYet = 1;

}  // namespace

LSoundEncoderQuickTime::LSoundEncoderQuickTime(uint32_t formatID, uint32_t formatFlags, int sampleRate,
                                               uint8_t channels, int bitRateKbps, LQTAudioBitRateMode mode,
                                               LQTAudioQualityLevel quality, bool threadSafe)
    : sampleRate(sampleRate),
      channels(channels),
      bytesPerSecond(bitRateKbps * 125),
      formatID(formatID),
      formatFlags(formatFlags),
      qualityLevel(quality),
      bitRateMode(mode),
      ring(size_t(channels) * kRingFrames + 1),
      threadSafe(threadSafe) {
  // Every public entry point checks initFailed, so a failed encoder takes no input and yields no
  // packets.
  initFailed = !Init();
}

LSoundEncoderQuickTime::~LSoundEncoderQuickTime() {
  if (converter) AudioConverterDispose(converter);
}

bool LSoundEncoderQuickTime::Init() {
  if (channels < 1) return false;
  // Input is packed signed 16-bit PCM with one frame per packet, so a frame takes 2 bytes per
  // channel (4 for stereo).
  inputFormat = {double(sampleRate), kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                 2u * channels, 1, 2u * channels, channels, 16, 0};
  // The zero fields are left for the converter to choose; the full description is read back below.
  outputFormat = {double(sampleRate), formatID, formatFlags, 0, 0, 0, channels, 0, 0};
  if (AudioConverterNew(&inputFormat, &outputFormat, &converter) != 0 || !converter) return false;
  if (channels <= 8) {
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = kLayoutTags[channels];
    AudioConverterSetProperty(converter, kAudioConverterInputChannelLayout, sizeof layout, &layout);
  }
  // A value of -1 leaves the converter's default quality in place.
  if (qualityLevel != -1) {
    uint32_t value = uint32_t(qualityLevel);
    AudioConverterSetProperty(converter, kAudioConverterCodecQuality, 4, &value);
  }
  if (bitRateMode != -1) {
    uint32_t value = uint32_t(bitRateMode);
    uint32_t size = 0;
    if (AudioConverterSetProperty(converter, kAudioCodecPropertyBitRateControlMode, 4, &value) == 0 &&
        AudioConverterGetPropertyInfo(converter, kAudioConverterApplicableEncodeBitRates, &size, nullptr) == 0 &&
        size >= sizeof(AudioValueRange)) {
      std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
      AudioConverterGetProperty(converter, kAudioConverterApplicableEncodeBitRates, &size, ranges.data());
      // The first applicable rate that reaches the request, or the highest there is.
      uint32_t rate = uint32_t(ranges.back().mMinimum);
      for (const AudioValueRange& range : ranges) {
        if (int64_t(range.mMinimum) >= int64_t(bytesPerSecond) * 8) {
          rate = uint32_t(range.mMinimum);
          break;
        }
      }
      AudioConverterSetProperty(converter, kAudioConverterEncodeBitRate, 4, &rate);
    }
  }
  uint32_t size = sizeof outputFormat;
  // A zero frames-per-packet is refused because packet timestamps and RunConverter's threshold are
  // both built from it.
  if (AudioConverterGetProperty(converter, kAudioConverterCurrentOutputStreamDescription, &size, &outputFormat) != 0 ||
      outputFormat.mFramesPerPacket == 0)
    return false;
  // Uses the format's constant packet size if it has one, otherwise the converter's maximum;
  // either way it is capped at 32768 and sized into outputBuffer.
  maxPacketSize = outputFormat.mBytesPerPacket;
  if (maxPacketSize == 0) {
    size = 4;
    AudioConverterGetProperty(converter, kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacketSize);
  }
  if (maxPacketSize == 0 || maxPacketSize > kMaxOutputPacket) maxPacketSize = kMaxOutputPacket;
  outputBuffer.resize(maxPacketSize);
  return true;
}

bool LSoundEncoderQuickTime::Encode(const int* samples, int frames) {
  if (initFailed || flushing || frames < 0) return false;
  converted.resize(size_t(frames) * channels);
  for (size_t i = 0; i < converted.size(); ++i)
    converted[i] = int16_t(std::clamp((int64_t(samples[i]) + 8) >> 4, int64_t(-32768), int64_t(32767)));
  return EncodeLSF16(converted.data(), converted.size() * 2);
}

bool LSoundEncoderQuickTime::EncodeLSF16(const void* data, unsigned long bytes) {
  if (initFailed || flushing) return false;  // after Flush the stream is over: nothing is taken
  const uint8_t* from = static_cast<const uint8_t*>(data);
  const size_t frameBytes = 2u * channels;
  while (bytes > 0) {
    // Only whole frames are copied: with 4-byte stereo frames and 10 bytes free, 8 are taken.
    size_t part = std::min<size_t>(bytes, RingFree() / frameBytes * frameBytes);
    if (part == 0) {
      RunConverter();  // makes room: every whole packet's input leaves the ring
      part = std::min<size_t>(bytes, RingFree() / frameBytes * frameBytes);
      // With no room even after converting, the call fails; the bytes already copied stay in the
      // ring.
      if (part == 0) return false;
    }
    for (size_t done = 0; done < part;) {
      // The copy is split where the ring wraps back to its start.
      size_t run = std::min(part - done, ring.size() - writeIndex);
      std::memcpy(ring.data() + writeIndex, from + done, run);
      writeIndex = (writeIndex + run) % ring.size();
      done += run;
    }
    from += part;
    bytes -= part;
    RunConverter();
  }
  return true;
}

// Copies count bytes out of the ring, wrapping at its end; callers ask for no more than RingUsed.
void LSoundEncoderQuickTime::RingRead(uint8_t* out, size_t count) {
  while (count > 0) {
    size_t run = std::min(count, ring.size() - readIndex);
    std::memcpy(out, ring.data() + readIndex, run);
    readIndex = (readIndex + run) % ring.size();
    out += run;
    count -= run;
  }
}

bool LSoundEncoderQuickTime::Flush() {
  if (initFailed) return false;
  flushing = true;
  while (!streamEnded) RunConverter();
  return true;
}

void LSoundEncoderQuickTime::RunConverter() {
  // One packet's worth of input bytes: stereo with 1024 frames per packet gives 4096. Outside a
  // flush, conversion stops once this much or less remains.
  const size_t threshold = size_t(inputFormat.mBytesPerFrame) * outputFormat.mFramesPerPacket;
  do {
    if (streamEnded) return;
    uint32_t count = 1;
    AudioBufferList output{1, {{channels, maxPacketSize, outputBuffer.data()}}};
    OSStatus status = AudioConverterFillComplexBuffer(converter, InputDataCallback, this, &count, &output, nullptr);
    // A packet produced alongside kNoDataYet is still kept; the status only says the converter ran
    // out of input afterwards.
    if ((status == 0 || status == kNoDataYet) && count == 1 && output.mBuffers[0].mDataByteSize > 0) {
      LMediaPacket packet;
      packet.size = int32_t(output.mBuffers[0].mDataByteSize);
      packet.data.SetArraySize(size_t(packet.size));
      std::memcpy(packet.data.array, outputBuffer.data(), size_t(packet.size));
      packet.flags = LMediaPacket::kFlagKeyFrame;
      packet.timeBase = {1, sampleRate};
      // Timestamps count samples from the first packet made: the third packet, with 1024 frames
      // per packet, gets pts 2048 in a 1/sampleRate time base.
      packet.pts = int64_t(packetsMade++) * outputFormat.mFramesPerPacket;
      std::unique_lock<std::recursive_mutex> hold(packetLock, std::defer_lock);
      if (threadSafe) hold.lock();
      packets.push_back(std::move(packet));
    } else if (status == 0 && count == 0) {
      if (flushing) streamEnded = true;  // the converter's stream is over
      return;
    } else {
      return;  // no input yet, or a converter error: nothing this round
    }
  } while (flushing || RingUsed() > threshold);
}

OSStatus LSoundEncoderQuickTime::InputDataCallback(AudioConverterRef, uint32_t* packetCount, AudioBufferList* data,
                                                   AudioStreamPacketDescription** descriptions, void* object) {
  auto* encoder = static_cast<LSoundEncoderQuickTime*>(object);
  // Missing arguments are answered with a nonzero error status, which RunConverter treats as
  // nothing produced this round.
  if (!packetCount || !data || !encoder) return -8960;
  if (descriptions) *descriptions = nullptr;
  size_t available = encoder->RingUsed();
  size_t frameBytes = encoder->inputFormat.mBytesPerFrame;
  data->mNumberBuffers = 1;
  data->mBuffers[0].mNumberChannels = encoder->channels;
  if (available == 0) {
    *packetCount = 0;
    data->mBuffers[0].mDataByteSize = 0;
    data->mBuffers[0].mData = encoder->inputBuffer.data();
    // Outside a flush an empty ring pauses the converter with kNoDataYet. While flushing, 0 with
    // zero packets tells the converter that the input has ended.
    return encoder->flushing ? 0 : kNoDataYet;
  }
  size_t wanted = frameBytes * *packetCount;
  size_t handed;
  // When asked for 1024 stereo frames (4096 bytes) with 1000 bytes left, the 1000 bytes are handed
  // over followed by 3096 zero bytes.
  if (encoder->flushing && wanted > available) {
    // The end of the stream: what is left, padded with silence to the frames asked for.
    encoder->inputBuffer.assign(wanted, 0);
    encoder->RingRead(encoder->inputBuffer.data(), available);
    handed = wanted;
  } else {
    // Rounded down to whole frames of what is both asked for and available.
    handed = std::min(wanted, available) / frameBytes * frameBytes;
    // Whole frames that lie in one piece of the ring are handed from it without a copy: the
    // converter takes them before anything is written again.
    size_t contiguous = (encoder->ring.size() - encoder->readIndex) / frameBytes * frameBytes;
    if (contiguous > 0) {
      handed = std::min(handed, contiguous);
      data->mBuffers[0].mDataByteSize = uint32_t(handed);
      data->mBuffers[0].mData = encoder->ring.data() + encoder->readIndex;
      encoder->readIndex = (encoder->readIndex + handed) % encoder->ring.size();
      *packetCount = uint32_t(handed / frameBytes);
      return 0;
    }
    encoder->inputBuffer.resize(std::max<size_t>(handed, 1));
    encoder->RingRead(encoder->inputBuffer.data(), handed);
    *packetCount = uint32_t(handed / frameBytes);
  }
  data->mBuffers[0].mDataByteSize = uint32_t(handed);
  data->mBuffers[0].mData = encoder->inputBuffer.data();
  return 0;
}

bool LSoundEncoderQuickTime::GetNextPacket(LMediaPacket& packet) {
  if (initFailed) return false;
  std::unique_lock<std::recursive_mutex> hold(packetLock, std::defer_lock);
  if (threadSafe) hold.lock();
  if (packets.empty()) return false;
  LMediaPacket taken = std::move(packets.front());
  packets.pop_front();
  // A popped packet with no bytes is dropped and reported as no packet.
  if (taken.size <= 0) return false;
  LMediaPacketTake(packet, taken);
  return true;
}

size_t LSoundEncoderQuickTime::PacketsWaiting() {
  std::unique_lock<std::recursive_mutex> hold(packetLock, std::defer_lock);
  if (threadSafe) hold.lock();
  return packets.size();
}

// True once Flush has begun and the ring is empty; it does not look at streamEnded or at packets
// still queued.
bool LSoundEncoderQuickTime::IsFinished() const { return flushing && RingUsed() == 0; }

int LSoundEncoderQuickTimeAAC::SamplingFrequencyIndex(int rate) {
  const int* found = std::find(std::begin(kSamplingFrequencies), std::end(kSamplingFrequencies), rate);
  // Returns the rate's position in kSamplingFrequencies, or -1 when the rate is absent.
  return found == std::end(kSamplingFrequencies) ? -1 : int(found - std::begin(kSamplingFrequencies));
}

int LSoundEncoderQuickTimeAAC::NearestSamplingFrequency(int rate) {
  return *std::min_element(std::begin(kSamplingFrequencies), std::end(kSamplingFrequencies),
                           [rate](int a, int b) { return std::abs(int64_t(a) - rate) < std::abs(int64_t(b) - rate); });
}

LSoundEncoderQuickTimeAAC::LSoundEncoderQuickTimeAAC(LQTAACProfile profile, int sampleRate, uint8_t channels,
                                                     int bitRateKbps, LQTAudioBitRateMode mode,
                                                     LQTAudioQualityLevel quality, bool threadSafe)
    : LSoundEncoderQuickTime(kAudioFormatMPEG4AAC, uint32_t(profile), sampleRate, channels, bitRateKbps, mode, quality,
                             threadSafe) {
  // Channel configurations 1–6 are the count; 7 means eight channels (7.1); seven have none. A
  // rate outside the standard's table has no index: any index would make decoders play the stream
  // at another speed.
  int frequencyIndex = SamplingFrequencyIndex(sampleRate);
  // Seven channels, more than eight, or a rate missing from the table marks the encoder failed,
  // even if Init succeeded.
  if (channels == 7 || channels > 8 || frequencyIndex < 0) initFailed = true;
  if (initFailed) return;
  int configuration = channels == 8 ? 7 : channels;
  // Five bits of profile, then a four-bit frequency index and a four-bit channel configuration.
  // Profile 2, index 4 and 2 channels give 0x1000 | 0x200 | 0x10 = 0x1210, stored as 0x12, 0x10.
  uint16_t config = uint16_t(profile << 11 | frequencyIndex << 7 | configuration << 3);
  audioSpecificConfig[0] = uint8_t(config >> 8);
  audioSpecificConfig[1] = uint8_t(config);
}
