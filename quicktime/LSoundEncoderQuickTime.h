#pragma once
// Sound compression through the audio converter (platform/audiotoolbox): 16-bit samples are
// buffered in a byte ring, converted whenever a whole output packet's worth is there, and the
// packets queue until pulled. The AAC form also makes the 2-byte AudioSpecificConfig.
//
// Against the obvious reading of its first design: packet n is stamped n × frames per packet (a
// time estimated from the bytes produced drifted by seconds on quiet passages), Flush drains the
// converter to the end of its stream (a single round left the encoder's delayed packets behind), a
// block larger than the ring is taken in parts, loud samples saturate instead of wrapping, sound
// after Flush is refused rather than dropped, and the sampling-frequency index is the rate's exact
// place in the standard's table (a rate outside it is refused, not labelled as its neighbour).

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/LMediaPacket.h"
#include "platform/audiotoolbox/AudioToolbox.h"
#include "sound/LSoundEncoder.h"

enum LQTAACProfile : int { kAACMain = 1, kAACLowComplexity = 2, kAACSSR = 3, kAACLTP = 4, kAACSBR = 5 };
using LQTAudioBitRateMode = int;   // -1: the converter's default
using LQTAudioQualityLevel = int;  // -1: the converter's default

class LSoundEncoderQuickTime : public LSoundEncoder {
 public:
  static constexpr size_t kRingFrames = 32768;

  LSoundEncoderQuickTime(uint32_t formatID, uint32_t formatFlags, int sampleRate, uint8_t channels, int bitRateKbps,
                         LQTAudioBitRateMode mode, LQTAudioQualityLevel quality, bool threadSafe);
  ~LSoundEncoderQuickTime() override;

  // Internal samples (20-bit) to 16-bit, saturating.
  bool Encode(const int* samples, int frames) override;
  // 16-bit interleaved bytes; blocks larger than the ring are taken in parts. False after Flush:
  // the stream has ended, and a new one needs a new encoder.
  bool EncodeLSF16(const void* data, unsigned long bytes);
  // Converts what is left, padded with silence to a whole packet, and drains the converter. A
  // stream without samples ends without packets.
  bool Flush() override;
  bool GetNextPacket(LMediaPacket& packet) override;
  bool IsFinished() const;
  int GetInputSamplesNumber() const { return int(outputFormat.mFramesPerPacket); }
  bool InitFailed() const { return initFailed; }
  // Packets waiting to be pulled.
  size_t PacketsWaiting();

 protected:
  bool initFailed = false;
  int sampleRate;
  uint8_t channels;

 private:
  bool Init();
  void RunConverter();
  static OSStatus InputDataCallback(AudioConverterRef converter, uint32_t* packets, AudioBufferList* data,
                                    AudioStreamPacketDescription** descriptions, void* encoder);
  size_t RingUsed() const { return (writeIndex + ring.size() - readIndex) % ring.size(); }
  size_t RingFree() const { return ring.size() - 1 - RingUsed(); }
  void RingRead(uint8_t* out, size_t count);

  int bytesPerSecond;
  std::deque<LMediaPacket> packets;
  bool flushing = false;
  bool streamEnded = false;  // the converter has given its last packet
  uint64_t packetsMade = 0;
  uint32_t formatID, formatFlags;
  LQTAudioQualityLevel qualityLevel;
  LQTAudioBitRateMode bitRateMode;
  std::vector<uint8_t> ring;  // channels × 32768 + 1 bytes; one stays empty
  size_t readIndex = 0, writeIndex = 0;
  std::vector<uint8_t> inputBuffer, outputBuffer;
  std::vector<int16_t> converted;  // Encode's 16-bit samples, kept between calls
  uint32_t maxPacketSize = 0;
  bool threadSafe;
  std::recursive_mutex packetLock;
  AudioConverterRef converter = nullptr;
  AudioStreamBasicDescription inputFormat{}, outputFormat{};
};

class LSoundEncoderQuickTimeAAC : public LSoundEncoderQuickTime {
 public:
  // 7 channels have no AAC channel configuration and are refused; 8 are configuration 7 (7.1).
  // Only the rates of the standard's table are taken (kSamplingFrequencies).
  LSoundEncoderQuickTimeAAC(LQTAACProfile profile, int sampleRate, uint8_t channels, int bitRateKbps,
                            LQTAudioBitRateMode mode, LQTAudioQualityLevel quality, bool threadSafe);
  const uint8_t* GetExtraData() const { return initFailed ? nullptr : audioSpecificConfig; }
  // Frames of priming in front of the sound: the first packet decodes to silence that is not
  // part of the input (a writer that can say so stamps the packets that much earlier).
  static constexpr int kPrimingFrames = 1024;
  int GetExtraDataSize() const { return initFailed ? 0 : 2; }
  // The sampling frequencies of ISO/IEC 14496-3, by their index.
  static constexpr int kSamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
  // The index of a rate in that table; -1 for a rate that is not in it (refused: the stream would
  // be labelled with another rate and play at another speed).
  static int SamplingFrequencyIndex(int sampleRate);
  // The rate of the table nearest to a rate, for sound that must be converted first.
  static int NearestSamplingFrequency(int sampleRate);

 private:
  uint8_t audioSpecificConfig[2] = {};
};
