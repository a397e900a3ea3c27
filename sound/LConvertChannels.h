#pragma once
// Channel conversion between mono and stereo: mono goes to both channels, stereo mixes to the
// average (truncating toward zero). Other pairs are not converted: the result is an error source.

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

class LSPConvChannels : public LSoundProcess {
 public:
  static constexpr int kType = 3;
  explicit LSPConvChannels(uint8_t channels) : channels(channels) {}

  // The same source when it has an error, no channels, or the target count already (or the
  // target is 0); mono ↔ stereo converted; any other pair an error source (kUnsupported).
  void OpenSource(LSoundSource& source) const override;
  void GetName(char* name) const override;
  int GetSoundProcessType() const override { return kType; }
  LSoundProcess* GetNewCopy() const override { return new LSPConvChannels(channels); }

  uint8_t channels;
};

// Gives the source the rate and channel count asked for: fewer channels before the rate changes,
// more after it, so that the converter filters as few channels as it can.
void LSPConvertSourceRateChannels(int32_t rate, uint8_t channels, LSoundSource& source);
