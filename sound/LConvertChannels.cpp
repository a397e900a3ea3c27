/*
 * Wraps a sound source to change its channel count: LSRCConvChannels pulls the wrapped source in
 * pieces into a scratch buffer, and a subclass's Convert rewrites each piece with the target count
 * per frame. LSPConvChannels::OpenSource chooses the subclass from the two counts and swaps the
 * caller's source for the wrapper. LSPConvertSourceRateChannels places channel changes around the
 * rate converter.
 */
#include "sound/LConvertChannels.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "sound/LConvertRate.h"

// The scratch buffer is sized by the wrapped source's channel count, while channels is set to the
// target count after the base takes the source's format.
LSRCConvChannels::LSRCConvChannels(const LSoundSource& wrapped, uint8_t targetChannels)
    : LSoundProcessBase(wrapped), scratch(size_t(kPieceFrames) * wrapped->channels) {
  channels = targetChannels;
}

void LSRCConvChannels::Read(int32_t* buffer, int frames) {
  while (frames > 0) {
    // Each piece fits the scratch buffer's kPieceFrames frames: a read of 20000 frames becomes
    // 8192, 8192 and 3616.
    int piece = std::min(frames, kPieceFrames);
    source->Read(scratch.data(), piece);
    Convert(buffer, scratch.data(), piece);
    buffer += size_t(piece) * channels;
    frames -= piece;
  }
}

void LSRCConvMonoStereo::Convert(int32_t* out, const int32_t* in, int frames) const {
  for (int frame = 0; frame < frames; ++frame, out += 2) out[0] = out[1] = in[frame];
}

void LSRCConvStereoMono::Convert(int32_t* out, const int32_t* in, int frames) const {
  // The sum in 64 bits: two loud values must not wrap.
  for (int frame = 0; frame < frames; ++frame, in += 2) out[frame] = int32_t((int64_t(in[0]) + in[1]) / 2);
}

LSRCDownmix::LSRCDownmix(const LSoundSource& wrapped, uint8_t targetChannels, uint32_t channelMask, bool scaled)
    : LSRCConvChannels(wrapped, targetChannels), inChannels(wrapped->channels) {
  constexpr double kHalfPower = 0.70710678118654752;  // −3 dB
  bool layout51 = inChannels == 6 && (channelMask == kLChannelMask51Back || channelMask == kLChannelMask51Side);
  auto weight = [&](int out, int in) -> double& { return weights[size_t(out) * kMaxChannels + size_t(in)]; };
  // Inputs run L, R, C, LFE, Ls, Rs; the LFE at index 3 keeps weight 0.
  if (layout51 && channels == 2) {  // L + 0.7071 C + 0.7071 Ls, R + 0.7071 C + 0.7071 Rs
    for (int side = 0; side < 2; ++side) {
      weight(side, side) = 1;
      weight(side, 2) = kHalfPower;
      weight(side, 4 + side) = kHalfPower;
    }
  } else if (layout51) {  // 0.7071 (L + R) + C + 0.5 (Ls + Rs)
    weight(0, 0) = weight(0, 1) = kHalfPower;
    weight(0, 2) = 1;
    weight(0, 4) = weight(0, 5) = 0.5;
  } else if (channels == 1) {
    for (int in = 0; in < inChannels; ++in) weight(0, in) = 1;
  } else {
    // Even channels to the left, odd ones to the right, an odd count's last one to both.
    for (int in = 0; in < inChannels; ++in) weight(in % 2, in) = 1;
    // With 3 inputs, 0 and 2 go left and 1 goes right, then 2 also goes right, so each side's
    // weights sum to 2.
    if (inChannels % 2) weight(1, inChannels - 1) = 1;
  }
  // The largest weight sum over the outputs: 5.1 to stereo gives 1 + 0.7071 + 0.7071 = 2.414, so
  // scaling turns L's weight into 0.414; unscaled, range grows by 2.414 instead, capped at
  // INT32_MAX.
  double loudest = 0;
  for (int out = 0; out < channels; ++out) {
    double sum = 0;
    for (int in = 0; in < inChannels; ++in) sum += Weight(out, in);
    loudest = std::max(loudest, sum);
  }
  if (scaled) {
    for (double& value : weights) value /= loudest;
  } else {
    range = int32_t(std::min<double>(double(range) * loudest, INT32_MAX));
  }
}

// The weighted sum is taken in double, rounded by nearbyint and clamped to 32 bits, since unscaled
// weights can exceed the input's range.
void LSRCDownmix::Convert(int32_t* out, const int32_t* in, int frames) const {
  for (int frame = 0; frame < frames; ++frame, in += inChannels) {
    for (int channel = 0; channel < channels; ++channel) {
      double sum = 0;
      for (int input = 0; input < inChannels; ++input) sum += Weight(channel, input) * in[input];
      *out++ = int32_t(std::clamp<double>(std::nearbyint(sum), INT32_MIN, INT32_MAX));
    }
  }
}

void LSRCConvCopy::Convert(int32_t* out, const int32_t* in, int frames) const {
  uint8_t inChannels = source->channels;
  for (int frame = 0; frame < frames; ++frame, in += inChannels)
    for (int channel = 0; channel < channels; ++channel) *out++ = in[channel % inChannels];
}

bool LSPConvChannels::Converts(uint8_t from) const {
  return from == channels || (from <= LSRCDownmix::kMaxChannels && channels <= 2) || from <= 2;
}

void LSPConvChannels::OpenSource(LSoundSource& source) const {
  if (source->error || source->channels == 0 || channels == 0 || source->channels == channels) return;
  // Mono to stereo and stereo to mono are tested before the downmix branch, which would also
  // accept them, so stereo to mono averages instead of using downmix weights.
  if (source->channels == 1 && channels == 2) {
    source = LSoundSource(new LSRCConvMonoStereo(source));
  } else if (source->channels == 2 && channels == 1) {
    source = LSoundSource(new LSRCConvStereoMono(source));
  } else if (source->channels <= LSRCDownmix::kMaxChannels && channels <= 2) {
    source = LSoundSource(new LSRCDownmix(source, channels, channelMask, scaled));
  } else if (source->channels <= 2) {
    source = LSoundSource(new LSRCConvCopy(source, channels));
  } else {
    source = LSoundSource(new LSoundSourceError(source->sampleRate, channels, LSoundSourceBase::kUnsupported));
  }
}

void LSPConvChannels::GetName(char* name) const { std::snprintf(name, 64, "%s", "Channel Conversion"); }

// For 6 channels at 96 kHz to stereo at 48 kHz, the downmix comes first and the rate converter
// filters 2 channels; for mono at 44.1 kHz to stereo, the rate changes on one channel, then it is
// copied.
void LSPConvertSourceRateChannels(int32_t rate, uint8_t channels, LSoundSource& source) {
  LSPConvChannels toChannels(channels);
  if (source->channels > channels) toChannels.OpenSource(source);
  if (source->sampleRate != rate) LSPConvertRate(rate).OpenSource(source);
  if (source->channels != channels) toChannels.OpenSource(source);
}
