#pragma once
// Channel conversion. Mono goes to both channels, stereo mixes to the average (truncating toward
// zero). Up to 8 channels mix down to mono or stereo: the 5.1 layout a WAVE file's channel mask
// names by ITU-R BS.775 (the LFE left out), any other with equal weights; mono and stereo go up to
// any count by copying. Other pairs are not converted: the result is an error source.

#include <cstdint>
#include <vector>

#include "sound/LSoundProcess.h"
#include "sound/LSoundSource.h"

class LSRCConvChannels : public LSoundProcessBase {
 public:
  static constexpr int kPieceFrames = 8192;
  LSRCConvChannels(const LSoundSource& wrapped, uint8_t targetChannels);
  void Read(int32_t* buffer, int frames) override;

 protected:
  // Converts frames of the scratch buffer into out.
  virtual void Convert(int32_t* out, const int32_t* in, int frames) const = 0;

 private:
  std::vector<int32_t> scratch;
};

class LSRCConvMonoStereo : public LSRCConvChannels {
 public:
  explicit LSRCConvMonoStereo(const LSoundSource& wrapped) : LSRCConvChannels(wrapped, 2) {}

 protected:
  void Convert(int32_t* out, const int32_t* in, int frames) const override;
};

class LSRCConvStereoMono : public LSRCConvChannels {
 public:
  explicit LSRCConvStereoMono(const LSoundSource& wrapped) : LSRCConvChannels(wrapped, 1) {}

 protected:
  void Convert(int32_t* out, const int32_t* in, int frames) const override;
};

// WAVE channel masks of the 5.1 layout: front left, right and centre, LFE, and two back or two
// side channels, in that order.
constexpr uint32_t kLChannelMask51Back = 0x3F;
constexpr uint32_t kLChannelMask51Side = 0x60F;

// Up to 8 channels mixed down to mono or stereo, each output value the rounded sum of its inputs
// times their weights. Scaled, the weights of every output add up to at most 1, so the mix never
// exceeds its input's range; unscaled (for a limiter after it), they keep the layout's own levels.
class LSRCDownmix : public LSRCConvChannels {
 public:
  static constexpr int kMaxChannels = 8;
  LSRCDownmix(const LSoundSource& wrapped, uint8_t targetChannels, uint32_t channelMask, bool scaled);
  // The weight of input channel `in` in output channel `out`.
  double Weight(int out, int in) const { return weights[size_t(out) * kMaxChannels + size_t(in)]; }

 protected:
  void Convert(int32_t* out, const int32_t* in, int frames) const override;

 private:
  uint8_t inChannels;
  double weights[2 * kMaxChannels] = {};
};

// Mono or stereo copied up to any count: output channel c is input channel c mod the input's count.
class LSRCConvCopy : public LSRCConvChannels {
 public:
  LSRCConvCopy(const LSoundSource& wrapped, uint8_t targetChannels) : LSRCConvChannels(wrapped, targetChannels) {}

 protected:
  void Convert(int32_t* out, const int32_t* in, int frames) const override;
};

class LSPConvChannels : public LSoundProcess {
 public:
  static constexpr int kType = 3;
  // channelMask: the input's WAVE channel mask (0 when it has none); scaled: see LSRCDownmix.
  explicit LSPConvChannels(uint8_t channels, uint32_t channelMask = 0, bool scaled = true)
      : channels(channels), channelMask(channelMask), scaled(scaled) {}

  // The same source when it has an error, no channels, or the target count already (or the
  // target is 0); mono ↔ stereo, up to 8 channels down to mono or stereo, and mono or stereo up
  // to any count converted; any other pair an error source (kUnsupported).
  void OpenSource(LSoundSource& source) const override;
  // Whether OpenSource converts from that many channels.
  bool Converts(uint8_t from) const;
  void GetName(char* name) const override;
  int GetSoundProcessType() const override { return kType; }
  LSoundProcess* GetNewCopy() const override { return new LSPConvChannels(channels, channelMask, scaled); }

  uint8_t channels;
  uint32_t channelMask;
  bool scaled;
};

// Gives the source the rate and channel count asked for: fewer channels before the rate changes,
// more after it, so that the converter filters as few channels as it can.
void LSPConvertSourceRateChannels(int32_t rate, uint8_t channels, LSoundSource& source);
