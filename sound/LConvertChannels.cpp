#include "sound/LConvertChannels.h"

#include <algorithm>
#include <cstdio>

#include "sound/LConvertRate.h"

LSRCConvChannels::LSRCConvChannels(const LSoundSource& wrapped, uint8_t targetChannels)
    : LSoundProcessBase(wrapped), scratch(size_t(kPieceFrames) * wrapped->channels) {
  channels = targetChannels;
}

void LSRCConvChannels::Read(int32_t* buffer, int frames) {
  while (frames > 0) {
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

void LSPConvChannels::OpenSource(LSoundSource& source) const {
  if (source->error || source->channels == 0 || channels == 0 || source->channels == channels) return;
  if (source->channels == 1 && channels == 2) {
    source = LSoundSource(new LSRCConvMonoStereo(source));
  } else if (source->channels == 2 && channels == 1) {
    source = LSoundSource(new LSRCConvStereoMono(source));
  } else {
    source = LSoundSource(new LSoundSourceError(source->sampleRate, channels, LSoundSourceBase::kUnsupported));
  }
}

void LSPConvChannels::GetName(char* name) const { std::snprintf(name, 64, "%s", "Channel Conversion"); }

void LSPConvertSourceRateChannels(int32_t rate, uint8_t channels, LSoundSource& source) {
  LSPConvChannels toChannels(channels);
  if (source->channels > channels) toChannels.OpenSource(source);
  if (source->sampleRate != rate) LSPConvertRate(rate).OpenSource(source);
  if (source->channels != channels) toChannels.OpenSource(source);
}
