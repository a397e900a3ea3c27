#pragma once
// One of libavcodec's sound encoders through the run-time binding (codecs/LFFMPEGManager.h):
// interleaved fine samples in (sound/LSampleFormats.h: 1.0 = full scale), FFmpeg's own packets
// out. The packets keep what a container needs to place the sound exactly: times and durations in
// 1/sample rate, the encoder's delay as negative times, a shorter last packet, and the side data
// some encoders add at the end (FLAC's final STREAMINFO). The reverse of LFFMPEGAudioDecoder.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codecs/LFFMPEGLog.h"
#include "codecs/LFFMPEGManager.h"

class LFFMPEGSoundEncoder {
 public:
  struct Settings {
    const char* encoder = nullptr;  // libavcodec's name: "flac", "libopus", "libvorbis", "aac"
    int sampleRate = 0;
    int channels = 0;
    int64_t bitRate = 0;        // bits per second; 0: the encoder's own default
    int bitsPerSample = 16;     // for encoders that store integers: 16, or 24 from wider input
  };
  // Takes a packet the encoder gave (it may take its data); false stops the encoding.
  using PacketHandler = std::function<bool(AVPacket* packet)>;

  explicit LFFMPEGSoundEncoder(const Settings& settings);
  ~LFFMPEGSoundEncoder();
  LFFMPEGSoundEncoder(const LFFMPEGSoundEncoder&) = delete;
  LFFMPEGSoundEncoder& operator=(const LFFMPEGSoundEncoder&) = delete;

  bool IsOpen() const { return context != nullptr; }
  // Why the encoder is not open, or why it stopped ("" when neither).
  const std::string& Problem() const { return problem; }
  // The opened encoder: its parameters describe the stream, its time base is 1/sample rate.
  const AVCodecContext* Context() const { return context; }

  // Encodes `frames` interleaved frames; every packet that is ready goes to `deliver`.
  bool Encode(const double* samples, int frames, const PacketHandler& deliver);
  // Encodes what is held and drains the encoder: its last packets go to `deliver`.
  bool Flush(const PacketHandler& deliver);

 private:
  bool Fail(const std::string& text);
  bool FailWith(const char* what, int code);
  // Sends the frame filled so far (the last may be shorter) and delivers what comes out.
  bool SendFrame(const PacketHandler& deliver);
  bool Receive(const PacketHandler& deliver);

  const LFFMPEGManager& manager;
  LFFMPEGLog log;  // keeps FFmpeg's messages off the terminal; the last one explains a failure
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int frameSize = 0;    // frames per encoder frame
  int filled = 0;       // frames in the frame being filled
  int64_t sent = 0;     // frames sent: the next frame's time
  bool flushed = false;
  std::string problem;
};
