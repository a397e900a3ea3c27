/*
 * Decodes IMA ADPCM blocks into interleaved samples at 16 times the 16-bit scale. A table built at
 * compile time gives each step's differences to DecodeSample, which moves one channel's predictor
 * and step index on by one 4-bit code. The constructor clamps the block alignment and works out
 * the frames in a block from that clamped value before handing both to LBlockSoundSource.
 * DecodeBlock starts every channel from its 4-byte header and then decodes the codes: mono walks
 * the bytes low nibble first, and more channels take groups of 4 bytes per channel, each group
 * giving 8 frames.
 */
#include "sound/LIMAADPCM.h"

#include <algorithm>


namespace {

// The difference each step index and code magnitude add, built as the decoder defines it: step >> 3,
// plus step, step >> 1 and step >> 2 for code bits 2, 1 and 0 (each shift truncating on its own).
struct DiffTable {
  int32_t diff[89][8];
  constexpr DiffTable() : diff() {
    for (int index = 0; index < 89; ++index) {
      int32_t step = LIMAStepTable[index];
      for (int code = 0; code < 8; ++code)
        diff[index][code] = (step >> 3) + (code & 4 ? step : 0) + (code & 2 ? step >> 1 : 0) + (code & 1 ? step >> 2 : 0);
    }
  }
};
constexpr DiffTable kDiffs;

}  // namespace

int32_t LIMAADPCM::DecodeSample(uint8_t code) {
  // Only the three magnitude bits choose the difference; bit 8 sets its sign on the next line.
  int32_t diff = kDiffs.diff[stepIndex][code & 7];
  predictor = std::clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
  // All four bits index the step change, so the sign bit does not affect it.
  stepIndex = std::clamp(stepIndex + LIMAIndexTab4[code & 15], 0, 88);
  // The factor of 16 brings the sample to the scale of kRange (32767 × 16).
  return predictor * 16;
}

uint32_t LIMASoundSource::HeldBlockAlign(uint32_t blockAlign, uint8_t channels) {
  // At least one 4-byte header per channel, with 0 channels counted as 1, and at most
  // kMaxBlockAlign: a stereo alignment of 2 becomes 8.
  return std::clamp<uint32_t>(blockAlign, 4 * uint32_t(std::max<uint8_t>(channels, 1)), kMaxBlockAlign);
}

int64_t LIMASoundSource::FramesIn(int64_t bytes, uint32_t channels) {
  int64_t headers = 4 * int64_t(channels);
  if (bytes < headers) return 0;
  // Mono: 256 bytes give 2 × 256 − 7 = 505 frames. Stereo: 2048 bytes give 1 + (2048 − 8) / 8 × 8
  // = 2041; a partial group adds nothing.
  return channels == 1 ? 2 * bytes - 7 : 1 + (bytes - headers) / headers * 8;
}

LIMASoundSource::LIMASoundSource(int descriptor, int32_t sampleRate, uint8_t channels, int64_t dataBytes,
                                 uint32_t blockAlign)
    : LBlockSoundSource(descriptor, sampleRate, channels, kRange, dataBytes, HeldBlockAlign(blockAlign, channels),
                        uint32_t(FramesIn(HeldBlockAlign(blockAlign, channels), std::max<uint8_t>(channels, 1)))) {
  CountFrames();
}

void LIMASoundSource::DecodeBlock(const uint8_t* block, size_t, int32_t* out) {
  uint32_t count = channels;
  LIMAADPCM states[255];
  for (uint32_t c = 0; c < count; ++c) {
    const uint8_t* header = &block[4 * c];
    // The header byte may be up to 255, so the step index is held to 88 before it indexes the
    // tables.
    states[c] = {int16_t(header[0] | header[1] << 8), std::min<int32_t>(header[2], 88)};
    out[c] = states[c].predictor * 16;
  }
  if (count == 1) {
    // 2 × blockAlign − 7 frames: the header's and two for each byte after it.
    for (uint32_t k = 1, byte = 4; k < framesPerBlock; k += 2, ++byte) {
      out[k] = states[0].DecodeSample(block[byte] & 15);
      out[k + 1] = states[0].DecodeSample(block[byte] >> 4);
    }
    return;
  }
  // Groups of 4 bytes per channel, each 8 frames of that channel.
  uint32_t groupBytes = 4 * count;
  // Frame 0 comes from the header, and each group fills 8 frames from 1 + group × 8.
  for (uint32_t group = 0; 1 + group * 8 < framesPerBlock; ++group) {
    for (uint32_t c = 0; c < count; ++c) {
      const uint8_t* codes = &block[groupBytes + group * groupBytes + 4 * c];
      // The interleaved position of frame 1 + group × 8 for channel c; the frames that follow lie
      // count values apart.
      int32_t* frame = out + (1 + size_t(group) * 8) * count + c;
      for (uint32_t i = 0; i < 4; ++i) {
        frame[(2 * i) * count] = states[c].DecodeSample(codes[i] & 15);
        frame[(2 * i + 1) * count] = states[c].DecodeSample(codes[i] >> 4);
      }
    }
  }
}

LSoundSource LIMAWaveOpenSource(int descriptor, int64_t dataBytes, int32_t sampleRate, uint8_t channels,
                                uint32_t blockAlign) {
  return LSoundSource(new LIMASoundSource(descriptor, sampleRate, channels, dataBytes, blockAlign));
}
