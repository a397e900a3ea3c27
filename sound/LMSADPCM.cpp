/*
 * Turns a Microsoft ADPCM format chunk into a block layout and decodes blocks into interleaved
 * samples at 16 times the 16-bit scale. Set fills LMSADPCMLayout from the format fields, and the
 * source keeps a copy and passes its block alignment and frames per block to LBlockSoundSource.
 * DecodeBlock sets up one LMSADPCMChannel per channel from the headers, writes the two header
 * frames, then decodes the codes, one channel after another.
 */
#include "sound/LMSADPCM.h"

#include <algorithm>

#include "foundation/LByteOrder.h"

namespace {

}  // namespace

const std::pair<int32_t, int32_t> LMSADPCMLayout::kStandardCoefficients[7] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

int64_t LMSADPCMLayout::FramesIn(int64_t bytes) const {
  int64_t headers = 7 * int64_t(channels);
  if (bytes < headers) return 0;
  // Mono 256 bytes: 2 + 249 × 2 = 500 frames; the result never goes past framesPerBlock.
  return std::min<int64_t>(2 + (bytes - headers) * 2 / channels, framesPerBlock);
}

bool LMSADPCMLayout::Set(uint16_t channelCount, uint16_t align, const std::vector<uint8_t>& extension) {
  channels = channelCount;
  blockAlign = align;
  if (channels < 1 || blockAlign < 7 * channels) return false;
  // Mono 256-byte blocks give 2 + 249 × 2 = 500.
  uint32_t fits = 2 + (blockAlign - 7 * channels) * 2 / channels;
  coefficients.clear();
  // A chunk with no count fields gets the seven standard pairs and as many frames as the block
  // holds.
  if (extension.size() < 4) {
    framesPerBlock = fits;
    coefficients.assign(std::begin(kStandardCoefficients), std::end(kStandardCoefficients));
    return true;
  }
  uint32_t declared = LGetLE16(&extension[0]);
  uint32_t count = LGetLE16(&extension[2]);
  if (declared > fits || count < 1 || count > kMaxCoefficients || extension.size() < 4 + 4 * size_t(count)) return false;
  // A declared count of 0 means as many frames as the block holds.
  framesPerBlock = declared ? declared : fits;
  for (uint32_t i = 0; i < count; ++i)
    coefficients.emplace_back(int16_t(LGetLE16(&extension[4 + 4 * i])), int16_t(LGetLE16(&extension[6 + 4 * i])));
  return true;
}

LMSADPCMSoundSource::LMSADPCMSoundSource(int descriptor, int32_t sampleRate, const LMSADPCMLayout& layout,
                                         int64_t dataBytes)
    : LBlockSoundSource(descriptor, sampleRate, uint8_t(layout.channels), kRange, dataBytes, layout.blockAlign,
                        layout.framesPerBlock),
      layout(layout) {
  CountFrames();
}

void LMSADPCMSoundSource::DecodeBlock(const uint8_t* block, size_t, int32_t* out) {
  uint32_t count = channels;
  LMSADPCMChannel states[255];
  for (uint32_t c = 0; c < count; ++c) {
    // A predictor index past the table takes the first pair.
    uint32_t predictor = block[c];
    // The header stores fields by kind: all predictor bytes first, then each 2-byte field for
    // every channel, so the offsets are count, 3 × count and 5 × count.
    const auto& pair = layout.coefficients[predictor < layout.coefficients.size() ? predictor : 0];
    LMSADPCMChannel& state = states[c];
    state.coefficient1 = pair.first;
    state.coefficient2 = pair.second;
    state.delta = int16_t(LGetLE16(block + count + 2 * c));
    state.sample1 = int16_t(LGetLE16(block + 3 * count + 2 * c));
    state.sample2 = int16_t(LGetLE16(block + 5 * count + 2 * c));
    // sample2 is the older frame, so it is output first; the second frame is written only when a
    // block holds it.
    out[c] = state.sample2 * 16;
    if (framesPerBlock > 1) out[count + c] = state.sample1 * 16;
  }
  // Codes in the order of the interleaved values that follow, two a byte, high nibble first.
  const uint8_t* codes = block + 7 * count;
  size_t values = size_t(framesPerBlock > 2 ? framesPerBlock - 2 : 0) * count;
  int32_t* next = out + 2 * size_t(count);
  uint32_t c = 0;
  // With an odd number of values, the low nibble of the last byte is not used: mono with 3 values
  // takes two codes from byte 0 and one from byte 1.
  for (size_t i = 0; i < values; i += 2) {
    uint8_t byte = codes[i / 2];
    next[i] = states[c].Decode(byte >> 4) * 16;
    if (++c == count) c = 0;
    if (i + 1 == values) break;
    next[i + 1] = states[c].Decode(byte & 15) * 16;
    if (++c == count) c = 0;
  }
}
