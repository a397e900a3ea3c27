#pragma once
// MP3 through the bound LAME library. Samples are fed to LAME at most 8192 frames a call (its
// output of those fits the 32,768-byte buffer), everything LAME gives is kept until pulled, and
// the packets are the MP3 frames one by one, each stamped by the samples before it (LAME's opening
// placeholder for the "Info" frame, which only a file writer could fill in, is left out). The stream is
// described by what LAME actually encodes (lame_get_brate, lame_get_out_samplerate after its
// parameters are initialised), not by what was asked for.

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/LLameDLL.h"
#include "codecs/LMp3EncodeSettings.h"
#include "sound/LSoundEncoder.h"

class LSoundEncoderMP3 : public LSoundEncoder {
 public:
  static constexpr int kOutputBufferSize = 32768;
  static constexpr int kFramesPerCall = 8192;

  // More than two channels are refused (failed). lamePath "" binds the installed component.
  LSoundEncoderMP3(int sampleRate, uint8_t channels, int bitRateKbps, const LMp3EncodeSettings& settings,
                   bool& failed, const std::string& lamePath = "");
  ~LSoundEncoderMP3() override = default;

  bool Encode(const int* samples, int frames) override;
  // Ends the stream: LAME's last frames become packets, and LAME is closed.
  bool Flush() override;
  bool GetNextPacket(LMediaPacket& packet) override;

  // What the stream is: LAME's output rate and bit rate (kbit/s; the mean for variable rates).
  int OutputSampleRate() const { return outputRate; }
  int BitRateKbps() const { return bitRate; }
  int SamplesPerFrame() const { return outputRate >= 32000 ? 1152 : 576; }
  const std::string& Problem() const { return problem; }

 private:
  // The length of the MP3 frame whose header starts at `at`, 0 when there is no valid one.
  static size_t FrameLength(const uint8_t* at, size_t available);

  bool initFailed = false;
  bool finished = false;
  int sampleRate;
  uint8_t channels;
  int outputRate = 0;
  int bitRate = 0;
  LLameDLLMP3Encoder lame;
  std::vector<uint8_t> outputBuffer;
  std::vector<uint8_t> pending;  // LAME's output; what lies before pendingStart is pulled
  size_t pendingStart = 0;
  std::vector<float> floats;
  uint64_t framesOut = 0;
  bool infoFrameChecked = false;
  std::string problem;
};
