#pragma once
// MP3 through the bound LAME library. Samples are fed to LAME at most 8192 frames a call (its
// output of those fits the 32,768-byte buffer), everything LAME gives is kept until pulled, and
// the packets are the MP3 frames one by one, each stamped by the samples before it. The stream is
// described by what LAME actually encodes (lame_get_brate, lame_get_out_samplerate after its
// parameters are initialised), not by what was asked for.
//
// LAME opens its stream with a placeholder frame for its tag (the "Info" frame, "Xing" for
// variable rates: frame and byte counts, a seek table, the encoder delay and padding), which it
// can fill in only at the end. The placeholder is not a packet (in a container it would be a frame
// of silence before the sound); InfoFrame() holds it, and after Flush the finished tag, for a
// writer of bare MP3 files to put first and rewrite at the end: players then read the true
// duration and decoders drop the delay and padding. A stream without samples has no frames at all.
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

  // False after Flush (the stream is over; a new one needs a new encoder).
  bool Encode(const int* samples, int frames) override;
  // Ends the stream: LAME's last frames become packets, its tag is taken, and LAME is closed.
  bool Flush() override;
  bool GetNextPacket(LMediaPacket& packet) override;

  // What the stream is: LAME's output rate and bit rate (kbit/s; the mean for variable rates).
  int OutputSampleRate() const { return outputRate; }
  int BitRateKbps() const { return bitRate; }
  int SamplesPerFrame() const { return outputRate >= 32000 ? 1152 : 576; }
  const std::string& Problem() const { return problem; }
  // The frame that comes first in an MP3 file: LAME's placeholder once the first packet has been
  // pulled, its finished tag (of the same size) after Flush; empty when LAME makes none.
  const std::vector<uint8_t>& InfoFrame() const { return infoFrame; }

 private:
  // The length of the MP3 frame whose header starts at `at`, 0 when there is no valid one.
  static size_t FrameLength(const uint8_t* at, size_t available);

  bool initFailed = false;
  bool finished = false;
  uint8_t channels;
  int outputRate = 0;
  int bitRate = 0;
  LLameDLLMP3Encoder lame;
  std::vector<uint8_t> outputBuffer;
  std::vector<uint8_t> pending;  // LAME's output; what lies before pendingStart is pulled
  size_t pendingStart = 0;
  std::vector<float> floats;
  uint64_t framesIn = 0, framesOut = 0;
  bool infoFrameChecked = false;
  std::vector<uint8_t> infoFrame;
  std::string problem;
};
