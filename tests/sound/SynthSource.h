/*
 * Makes test sources whose samples come from a function of frame and channel, for driving effects
 * with exactly known input. SynthSource keeps one position, set by Seek and advanced by Read, and
 * outputs zero outside 0 to length. Synth wraps it in an LSoundSource, Sine supplies a rounded
 * sine, and ReadFrames collects frames in pieces.
 */
#pragma once
// A source computed from a function of frame and channel, with positions, seeking and silence
// outside 0 … length, for driving effects with exactly known input.

#include <cmath>
#include <functional>

#include "sound/LSoundSource.h"

class SynthSource : public LSoundSourceBase {
 public:
  using Function = std::function<int32_t(int64_t frame, int channel)>;
  SynthSource(int32_t rate, uint8_t channels, int64_t length, Function function, int32_t range = 524272)
      : LSoundSourceBase(rate, channels, range), length(length), function(std::move(function)) {}
  void Read(int32_t* buffer, int frames) override {
    // Output is interleaved: with 2 channels, frame i fills buffer[2i] and buffer[2i+1]. Position
    // keeps advancing past length, so later reads give zeros.
    for (int i = 0; i < frames; ++i, ++position)
      for (int c = 0; c < channels; ++c)
        *buffer++ = position >= 0 && position < length ? function(position, c) : 0;
  }
  int64_t GetPositionSample() const override { return position; }
  int64_t GetEndSample() const override { return length; }
  // Silent from length on, because Read yields zero there.
  int64_t GetSilentFrom() const override { return length; }
  void Seek(int64_t frame) override { position = frame; }

 private:
  int64_t length;
  Function function;
  int64_t position = 0;
};

inline LSoundSource Synth(int32_t rate, uint8_t channels, int64_t length, SynthSource::Function function,
                          int32_t range = 524272) {
  return LSoundSource(new SynthSource(rate, channels, length, std::move(function), range));
}

// A sine of the given peak (internal units) and frequency.
inline SynthSource::Function Sine(double frequency, int32_t rate, double peak, double phase = 0) {
  return [=](int64_t frame, int) {
    return int32_t(std::lround(peak * std::sin(2 * M_PI * frequency * double(frame) / rate + phase)));
  };
}

inline std::vector<int32_t> ReadFrames(LSoundSource& source, int64_t frames) {
  std::vector<int32_t> out(size_t(frames) * source->channels);
  for (int64_t done = 0; done < frames;) {
    // Pieces of at most 5000 frames, so 12000 frames are read as 5000, 5000 and 2000.
    int piece = int(std::min<int64_t>(5000, frames - done));
    source->Read(out.data() + size_t(done) * source->channels, piece);
    done += piece;
  }
  return out;
}
