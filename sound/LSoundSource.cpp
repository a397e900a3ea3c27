/*
 * Sources and sinks share a few behaviors here. Their constructors replace a zero channel count or
 * a rate below 1 and record the error. The error source reads zeros. The default fine-sample paths
 * go through a temporary internal buffer and the two conversion functions.
 */
#include "sound/LSoundSource.h"

#include <cmath>
#include <cstring>
#include <vector>

LSoundSourceBase::LSoundSourceBase(int32_t sampleRate, uint8_t channels, int32_t range)
    : sampleRate(sampleRate), channels(channels), range(range) {
  if (sampleRate < 1) {
    this->sampleRate = 44100;
    error = kBadFormat;
  }
  // With 1 channel in place of 0, every frames × channels size stays nonzero for whoever still
  // reads the object.
  if (channels == 0) {
    this->channels = 1;
    error = kBadFormat;
  }
}

LSoundSourceError::LSoundSourceError(int32_t sampleRate, uint8_t channels, uint16_t errorCode)
    : LSoundSourceBase(sampleRate, channels, kSoundRangeDefault) {
  // This is set after the base constructor, so the given code replaces any kBadFormat the base set
  // for a bad rate or channel count.
  error = errorCode;
}

void LSoundSourceError::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  std::memset(buffer, 0, sizeof(int32_t) * size_t(frames) * channels);
}

void LInternalToFine(double* out, const int32_t* in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = in[i] / kFineScale;
}

void LFineToInternal(int32_t* out, const double* in, size_t count) {
  // Rounded half up as the stored formats round; held within what 32-bit arithmetic carries.
  for (size_t i = 0; i < count; ++i) out[i] = int32_t(LFineToSteps(in[i], kFineScale, -16777216.0, 16777216.0));
}

void LSoundSourceBase::ReadFine(double* buffer, int frames) {
  if (frames < 1) return;
  // The buffer is sized from the mended channel count: a 3-frame stereo read converts 6 values.
  std::vector<int32_t> values(size_t(frames) * channels);
  Read(values.data(), frames);
  LInternalToFine(buffer, values.data(), values.size());
}

void LSoundSinkBase::WriteFine(const double* buffer, int frames) {
  if (frames < 1) return;
  std::vector<int32_t> values(size_t(frames) * channels);
  LFineToInternal(values.data(), buffer, values.size());
  Write(values.data(), frames);
}

LSoundSinkBase::LSoundSinkBase(int32_t sampleRate, uint8_t channels) : sampleRate(sampleRate), channels(channels) {
  if (channels == 0) {
    this->channels = 1;
    error = kFailed;
  }
}

LSoundSinkError::LSoundSinkError(int32_t sampleRate, uint8_t channels) : LSoundSinkBase(sampleRate, channels) {
  error = kFailed;
}

LSoundProcessBase::LSoundProcessBase(const LSoundSource& wrapped)
    : LSoundSourceBase(wrapped->sampleRate, wrapped->channels, wrapped->range), source(wrapped) {
  // Any error of the wrapped source, whatever its code, shows here as kSourceError.
  if (wrapped->error) error = kSourceError;
}
