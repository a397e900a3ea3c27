#pragma once
// A sound sink that writes a sound file FFmpeg encodes and contains: FLAC (.flac), Opus in Ogg
// (.opus), Vorbis in Ogg (.ogg) and AAC LC in MP4 (.m4a). The encoder is libavcodec's
// (codecs/LFFMPEGSoundEncoder.h), the container FFmpeg's writer through our multiplexer
// (mediafile/LMultiplexerFFMPEG.h), both reached through the run-time binding. The encoder's delay
// and the last packet's length are stated in the container (Ogg's granule positions, MP4's edit
// list), so that a reader gets exactly the frames written. Nothing is written until the encoder
// and the container are open: an FFmpeg that lacks either leaves the output untouched.

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/LFFMPEGSoundEncoder.h"
#include "mediafile/LMultiplexerFFMPEG.h"
#include "mux/LOutputStreamFileNotify.h"
#include "sound/LSoundSource.h"

class LSoundFileWriterFFMPEG : public LSoundSinkBase {
 public:
  struct Format {
    const char* extension;   // ".flac"
    const char* name;        // "FLAC", as messages name it
    const char* container;   // FFmpeg's writer
    const char* encoder;     // libavcodec's encoder
    bool lossless;           // keeps every sample: no bit rate; 24 bits from wider input
    const int32_t* rates;    // the rates the codec takes, 0 at the end; null: any
    const char* seekReason;  // why the file cannot be written in order; null when it can
  };
  // The format written for an output extension (".flac"), or null.
  static const Format* ForExtension(const std::string& extension);
  // The rate a sound of `rate` Hz is converted to for the format: the rate itself when the codec
  // takes it, else the lowest it takes above (nothing of the sound is lost), else its highest.
  static int32_t RateFor(const Format& format, int32_t rate);
  // "8000, 12000, 16000, 24000 or 48000 Hz" ("" for a format of any rate).
  static std::string RatesText(const Format& format);

  // Writes to `descriptor` (taken: it is closed at the end). bitRate in bits per second (0: the
  // encoder's default, 64 kbit/s a channel for AAC); bitsPerSample for lossless formats (16 or
  // 24). inOrder: the descriptor is a pipe or a device, never sought.
  LSoundFileWriterFFMPEG(const Format& format, int descriptor, int32_t sampleRate, uint8_t channels, int64_t bitRate,
                         int bitsPerSample, bool inOrder);
  ~LSoundFileWriterFFMPEG() override;

  void Write(const int32_t* buffer, int frames) override;
  void WriteFine(const double* buffer, int frames) override;
  // Drains the encoder, ends the container and closes the output; false when anything failed.
  bool Finish();
  // Why the file could not be begun or written ("" when it was). A failed write keeps the
  // system's errno in OutputError().
  const std::string& Problem() const { return problem; }
  int OutputError() const { return output.Error(); }

 private:
  bool Fail(const std::string& text);
  bool Deliver(AVPacket* packet);

  LOutputStreamFileNotify output;
  std::unique_ptr<LFFMPEGSoundEncoder> encoder;
  std::unique_ptr<LMultiplexerFFMPEG> multiplexer;
  int stream = -1;
  std::vector<double> converted;  // internal samples as fine ones
  bool finished = false;
  std::string problem;
};
