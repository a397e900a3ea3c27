#include "sound/LPeakLimit.h"

#include <algorithm>
#include <cstdio>

#include "sound/LSoundBuffer.h"

LSRCPeakLimit::LSRCPeakLimit(const LSoundSource& wrapped, int32_t threshold) : LSoundProcessBase(wrapped) {
  range = std::clamp(threshold, 1, kMaxThreshold);  // t << 9 must fit in 32 bits
  blockLen = std::max(sampleRate < 286755 ? sampleRate / 35 : 8192, 16);
  lookahead = 3 * blockLen;
  offset = lookahead;  // restarts at the first read
  for (std::vector<int32_t>* buffer : {&current, &next1, &next2}) buffer->assign(size_t(blockLen) * channels, 0);
}

int32_t LSRCPeakLimit::BlockGain(int32_t peak) const {
  if (peak <= range) return kUnity;
  return int32_t(((int64_t(range) << 9) / ((int64_t(peak) + 64) >> 6)) << 9);
}

int32_t LSRCPeakLimit::ReadBlock(std::vector<int32_t>& into) {
  source->Read(into.data(), blockLen);
  return BlockGain(GetBufferPeak(into.data(), blockLen, channels));
}

void LSRCPeakLimit::SetRamp() {
  int32_t average = int32_t((int64_t(gainPrev) + gainCurrent + gainNext1 + gainNext2) / 4);
  int32_t target = std::min({gainCurrent, gainNext1, average});
  int32_t difference = target - gain;
  slope = difference / blockLen;
  gain += difference % blockLen;
}

void LSRCPeakLimit::Restart() {
  gainPrev = gainCurrent = ReadBlock(current);
  gainNext1 = ReadBlock(next1);
  gainNext2 = ReadBlock(next2);
  gain = gainCurrent;
  SetRamp();
  offset = 0;
}

void LSRCPeakLimit::NextBlock() {
  std::swap(current, next1);
  std::swap(next1, next2);
  gainPrev = gainCurrent;
  gainCurrent = gainNext1;
  gainNext1 = gainNext2;
  gainNext2 = ReadBlock(next2);
  SetRamp();
  offset = 0;
}

void LSRCPeakLimit::Read(int32_t* buffer, int frames) {
  while (frames > 0) {
    if (offset >= lookahead) {
      Restart();
    } else if (offset >= blockLen) {
      NextBlock();
    }
    int count = std::min(frames, blockLen - offset);
    const int32_t* in = current.data() + size_t(offset) * channels;
    size_t values = size_t(count) * channels;
    if (gain >= kUnity && slope == 0) {
      std::copy_n(in, values, buffer);
    } else {
      for (int frame = 0; frame < count; ++frame) {
        // s × g / 2^24 from the parts of s and g above and below 12 bits (each part's product
        // truncated), in 64 bits so that no value of s can overflow it.
        int64_t g = gain;
        for (int channel = 0; channel < channels; ++channel) {
          int64_t s = *in++;
          *buffer++ = int32_t((((g & 0xFFF) * (s >> 12)) >> 12) + (((s & 0xFFF) * (g >> 12)) >> 12) + (g >> 12) * (s >> 12));
        }
        gain += slope;
      }
      buffer -= values;
    }
    buffer += values;
    offset += count;
    frames -= count;
  }
}

int64_t LSRCPeakLimit::GetPositionSample() const {
  long behind = offset - lookahead;
  source->ControlMessage(6, &behind);
  return std::max<int64_t>(source->GetPositionSample() + behind, 0);
}

void LSRCPeakLimit::Seek(int64_t frame) {
  // Blocks lie on the grid a read from frame 0 makes. A ramp ends exactly on its target, so the
  // state at a block's start follows from the gains of the two blocks before it, its own and the
  // two after it: a restart two blocks back (frame 0 at the latest, where a read from the start
  // begins) reaches the block holding the frame in the state a straight read has there.
  int64_t block = frame >= 0 ? frame / blockLen : -((-frame + blockLen - 1) / blockLen);
  int64_t first = block >= 2 ? block - 2 : std::min<int64_t>(block, 0);
  source->Seek(first * blockLen);
  Restart();
  for (int64_t at = first; at < block; ++at) {
    gain += slope * blockLen;  // as the block's frames would have moved it
    NextBlock();
  }
  offset = int32_t(frame - block * blockLen);
  gain += slope * offset;
}

bool LSRCPeakLimit::ControlMessage(int message, long* value) {
  if (message == 4 && value) {
    *value = lookahead - offset;
    return true;
  }
  if (message == 1 && value) {
    long behind = offset - lookahead;
    source->ControlMessage(6, &behind);
    *value -= behind;
    source->ControlMessage(1, value);
    return true;
  }
  return source->ControlMessage(message, value);
}

void LSPPeakLimit::OpenSource(LSoundSource& source) const {
  if (source->range <= threshold) return;
  source = LSoundSource(new LSRCPeakLimit(source, threshold));
}

void LSPPeakLimit::GetName(char* name) const { std::snprintf(name, 64, "%s", "Peak Limiter"); }
