#pragma once
// MP3 sound (a bare .mp3 file, or the data of a WAVE file with format tag 85) as a source: frames
// found by codecs/LMP3Frames, decoded by libavcodec's MP3 decoder through the binding. The source
// starts and ends where the LAME tag says the original did. Seeking is exact: decoding restarts
// some frames before the one sought (codecs/LMP3Frames.h: PrerollStart), so that the samples after
// a seek are those of a straight decode. That holds while the decoder takes every frame: one it
// refuses leaves its state as it was, so the frames after it depend on more of the past than any
// pre-roll covers, and near a damaged frame a seek may give other samples than a straight decode.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/LFFMPEGAudioDecoder.h"
#include "codecs/LMP3Frames.h"
#include "sound/LSoundSource.h"
#include "sound/LWaveFile.h"

class LMP3SoundSource : public LSoundSourceBase {
 public:
  // Takes the descriptor over; the stream lies in bytes [start, start + bytes) (-1: to the end of
  // the file). Errors: kNoFile without a file, kBadFormat without frames, kUndecodable without the
  // decoder (Problem says why).
  LMP3SoundSource(int descriptor, int64_t start, int64_t bytes);
  ~LMP3SoundSource() override;

  void Read(int32_t* buffer, int frames) override { ReadPieces(buffer, frames); }
  // The decoder's own precision (32-bit floats).
  void ReadFine(double* buffer, int frames) override { ReadPieces(buffer, frames); }
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return frames.length; }
  void Seek(int64_t frame) override { position = frame; }

  const std::string& Problem() const { return problem; }
  const LMP3Frames& Frames() const { return frames; }
  // How many times the decoder has refused a frame (each then reads as silence), pre-roll included.
  int64_t RefusedFrames() const { return refused; }

 private:
  template <class Sample>
  void ReadPieces(Sample* buffer, int count);
  // Makes `decoded` hold MP3 frame `index`, decoding on or starting again before it.
  void Load(int64_t index);
  void DecodeFrame(int64_t index);

  int fileHandle;
  LMP3Frames frames;
  std::unique_ptr<LFFMPEGAudioDecoder> decoder;
  static constexpr size_t kWindowBytes = 1 << 16;
  std::vector<uint8_t> window;  // the file from windowStart on, read ahead
  int64_t windowStart = 0;
  std::vector<double> decoded;  // the loaded frame's samples, interleaved
  int64_t loaded = -1;
  int64_t position = 0;
  int64_t refused = 0;
  std::string problem;
};

// The WAVE decoder for tag 85 (LWaveFile::RegisterDecoder), and a bare MP3 file.
LSoundSource LMP3WaveOpenSource(int descriptor, const LWaveHeader& header, int64_t dataBytes);
LSoundSource LMP3FileOpenSource(const char* path);
