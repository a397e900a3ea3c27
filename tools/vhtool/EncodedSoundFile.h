#pragma once
// A sound sink that encodes to a bare compressed file: MP3 frames one after another behind LAME's
// tag frame (rewritten, finished, at the end), or AAC frames each behind its ADTS header. The
// frames are gathered and written 64 KiB at a time rather than one or two writes a frame. Finish
// ends the stream; a failed encode or write sets the sink's error.

#include <memory>
#include <string>
#include <vector>

#include "codecs/LSoundEncoderAAC.h"
#include "codecs/LSoundEncoderMP3.h"
#include "sound/LSoundSource.h"

class LEncodedSoundFile : public LSoundSinkBase {
 public:
  enum Kind { kMP3, kAAC };
  // bitRateKbps 0: the MP3 settings' rate, or 64 kbit/s per channel for AAC.
  LEncodedSoundFile(Kind kind, const std::string& path, int32_t sampleRate, uint8_t channels, int bitRateKbps);
  ~LEncodedSoundFile() override;

  void Write(const int32_t* buffer, int frames) override;
  // Flushes the encoder and writes its last packets; false when anything failed.
  bool Finish();
  // Why the encoder could not be made ("" when it was).
  const std::string& Problem() const { return problem; }

 private:
  bool WritePackets();
  // Appends to the gathered bytes, writing them out once there are kWriteBytes.
  bool Put(const uint8_t* bytes, size_t length);
  bool WriteGathered();

  static constexpr size_t kWriteBytes = 65536;
  std::vector<uint8_t> gathered;

  Kind kind;
  int descriptor = -1;
  std::unique_ptr<LSoundEncoderMP3> mp3;
  std::unique_ptr<LSoundEncoderAAC> aac;
  LSoundEncoder* encoder = nullptr;
  std::string problem;
  bool finished = false;
  size_t infoFrameSize = 0;  // the MP3 tag frame at the start of the file
};
