#pragma once
// The sound encoders as the FFmpeg writer drives them: 16-bit interleaved sound in (WriteSound),
// the end of the stream (EndOfStream), and every packet handed in order to the writer's sound
// packet function. The AAC one hands packets over from a thread of its own, which sleeps until
// packets are made or the stream ends; the MP3 one hands them over as it encodes.

#include <atomic>
#include <cstdint>
#include <memory>

#include "codecs/LMp3EncodeSettings.h"
#include "codecs/LSoundEncoderMP3.h"
#include "foundation/LArray.h"
#include "foundation/LMediaPacket.h"
#include "foundation/LSignalObject.h"
#include "foundation/LThread.h"
#include "quicktime/LSoundEncoderQuickTime.h"

// Where the encoded sound goes (the FFmpeg writer's sound stream).
class LSoundPacketWriter {
 public:
  virtual bool WriteSoundPacket(LMediaPacket& packet) = 0;

 protected:
  ~LSoundPacketWriter() = default;
};

class LSoundEncoderThreadFFMPEG : public LThread {
 public:
  virtual bool WriteSound(const void* data, unsigned long bytes) = 0;
  virtual bool EndOfStream() = 0;
  virtual void GetExtraInfo(LArray<unsigned char>& out) const = 0;
  virtual int GetInputSamplesNumber() const = 0;
  virtual bool IsFinished() const = 0;
};

class LSoundEncoderThreadFFMPEGAAC : public LSoundEncoderThreadFFMPEG {
 public:
  LSoundEncoderThreadFFMPEGAAC(LSoundPacketWriter& writer, int sampleRate, uint8_t channels, int bitRateKbps);
  // Stops the thread (after it handed over what was made) before the encoder goes.
  ~LSoundEncoderThreadFFMPEGAAC() override;

  bool InitFailed() const { return encoder.InitFailed(); }
  bool WriteSound(const void* data, unsigned long bytes) override;
  bool EndOfStream() override;
  void GetExtraInfo(LArray<unsigned char>& out) const override;
  int GetInputSamplesNumber() const override { return encoder.GetInputSamplesNumber(); }
  // The stream ended and every packet was handed over.
  bool IsFinished() const override { return finished.load(); }

 protected:
  void ThreadFunction() override;

 private:
  LSoundPacketWriter& writer;
  LSoundEncoderQuickTimeAAC encoder;
  LSignalObject packetsMade;
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
};

class LSoundEncoderThreadFFMPEGMP3 : public LSoundEncoderThreadFFMPEG {
 public:
  LSoundEncoderThreadFFMPEGMP3(LSoundPacketWriter& writer, int sampleRate, uint8_t channels, int bitRateKbps,
                               const LMp3EncodeSettings& settings);
  bool InitFailed() const { return failed; }
  const LSoundEncoderMP3& Encoder() const { return encoder; }
  bool WriteSound(const void* data, unsigned long bytes) override;
  bool EndOfStream() override;
  void GetExtraInfo(LArray<unsigned char>& out) const override { out.SetArraySize(0); }
  int GetInputSamplesNumber() const override { return 1152; }
  bool IsFinished() const override { return finished; }

 protected:
  void ThreadFunction() override {}

 private:
  bool Drain();

  LSoundPacketWriter& writer;
  bool failed = true;
  uint8_t channels;
  LSoundEncoderMP3 encoder;
  LArray<int> scratch;
  bool finished = false;
};
