#include "codecs/LSoundEncoderMP3.h"

#include <algorithm>
#include <cstring>

#include "sound/LSampleFormats.h"

namespace {

// Bit rates (kbit/s) by index for MPEG-1 and MPEG-2/2.5 layer III, and sample rates by version.
constexpr int kBitRates[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                  {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
constexpr int kSampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

}  // namespace

LSoundEncoderMP3::LSoundEncoderMP3(int sampleRate, uint8_t channels, int, const LMp3EncodeSettings& settings,
                                   bool& failed, const std::string& lamePath)
    : channels(channels), lame(lamePath) {
  failed = initFailed = true;
  if (channels < 1 || channels > 2) {
    problem = "MP3 holds one or two channels, not " + std::to_string(channels);
    return;
  }
  if (!lame.Init()) {
    problem = lame.Problem().empty() ? "LAME cannot be initialised" : lame.Problem();
    return;
  }
  lame.SetChannelCount(channels);
  int mode = channels == 1 ? 3 : (settings.channelMode > 3 ? 0 : settings.channelMode);
  if (mode == 2) {
    lame.SetChannelModeForcedMSStereo(true);
  } else {
    lame.SetChannelModeForcedMSStereo(false);
    lame.SetChannelMode(mode);
  }
  if (settings.constantBitRate) {
    lame.SetUseVariableBitrate(false);
    lame.SetConstantBitrate(mode == 3 ? settings.cbrBitRate * 2 : settings.cbrBitRate);
    lame.SetConstantBitrateQuality(settings.highQuality ? 2 : 5);
  } else {
    lame.SetUseVariableBitrate(true);
    lame.SetVariableBitrateMin(settings.vbrMinBitRate);
    lame.SetVariableBitrateMax(settings.vbrMaxBitRate);
    lame.SetVariableBitrateQuality(settings.vbrQuality);
  }
  lame.SetErrorProtection(settings.errorProtection);
  lame.SetSampleRateInput(sampleRate);
  lame.SetSampleRateOutput(settings.OutputSampleRate(sampleRate));
  if (lame.InitParamsBeforeEncode() < 0) {
    problem = "LAME refused the parameters";
    return;
  }
  outputRate = lame.GetSampleRateOutput();
  bitRate = settings.constantBitRate ? lame.GetConstantBitrate() : lame.GetAverageBitrate();
  outputBuffer.resize(kOutputBufferSize);
  failed = initFailed = false;
}

bool LSoundEncoderMP3::Encode(const int* samples, int frames) {
  if (initFailed || finished || frames < 0) return false;
  floats.resize(size_t(std::min(frames, kFramesPerCall)) * 2);
  while (frames > 0) {
    int count = std::min(frames, kFramesPerCall);
    // LAME reads left/right pairs; a mono stream gives each value to both. One loop per channel
    // count, so that the compiler vectorises it.
    constexpr float kScale = 1.0f / 524288.0f;
    if (channels == 2) {
      for (size_t i = 0; i < size_t(count) * 2; ++i) floats[i] = float(samples[i]) * kScale;
    } else {
      for (int i = 0; i < count; ++i) floats[size_t(i) * 2] = floats[size_t(i) * 2 + 1] = float(samples[i]) * kScale;
    }
    int bytes = lame.EncodeFloatIEEEInterleaved(floats.data(), count, outputBuffer.data(), kOutputBufferSize);
    if (bytes < 0) {
      initFailed = true;  // LAME's failure ends the stream
      problem = "LAME failed to encode (" + std::to_string(bytes) + ")";
      return false;
    }
    pending.insert(pending.end(), outputBuffer.begin(), outputBuffer.begin() + bytes);
    samples += size_t(count) * channels;
    frames -= count;
    framesIn += uint64_t(count);
  }
  return true;
}

bool LSoundEncoderMP3::Flush() {
  if (initFailed || finished) return false;
  finished = true;
  if (framesIn == 0) {
    // Nothing was encoded: LAME's flush would invent frames of silence.
    lame.Close();
    return true;
  }
  int bytes = lame.Flush(outputBuffer.data(), kOutputBufferSize);
  if (bytes > 0) pending.insert(pending.end(), outputBuffer.begin(), outputBuffer.begin() + bytes);
  // The finished tag, the size of the placeholder LAME reserved for it.
  size_t tagSize = lame.GetLameTagFrame(nullptr, 0);
  if (tagSize > 0 && tagSize <= size_t(kOutputBufferSize) &&
      lame.GetLameTagFrame(outputBuffer.data(), size_t(kOutputBufferSize)) == tagSize &&
      (infoFrame.empty() || infoFrame.size() == tagSize))
    infoFrame.assign(outputBuffer.begin(), outputBuffer.begin() + long(tagSize));
  lame.Close();
  return bytes >= 0;
}

size_t LSoundEncoderMP3::FrameLength(const uint8_t* at, size_t available) {
  if (available < 4 || at[0] != 0xFF || (at[1] & 0xE0) != 0xE0) return 0;
  int version = (at[1] >> 3) & 3, layer = (at[1] >> 1) & 3;
  int bitIndex = at[2] >> 4, rateIndex = (at[2] >> 2) & 3, padding = (at[2] >> 1) & 1;
  if (version == 1 || layer != 1 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return 0;
  int kbps = kBitRates[version == 3 ? 0 : 1][bitIndex];
  int rate = kSampleRates[version][rateIndex];
  return size_t((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

bool LSoundEncoderMP3::GetNextPacket(LMediaPacket& packet) {
  if (initFailed) return false;
  // Frames are taken from pendingStart on; the taken bytes are dropped in one go when the rest is
  // short, rather than moving the rest forward for every frame.
  if (pendingStart > 0 && pendingStart >= pending.size() / 2) {
    pending.erase(pending.begin(), pending.begin() + long(pendingStart));
    pendingStart = 0;
  }
  const uint8_t* next = pending.data() + pendingStart;
  size_t left = pending.size() - pendingStart;
  size_t length = FrameLength(next, left);
  if (framesOut == 0 && !infoFrameChecked && length > 0 && length <= left) {
    // LAME opens the stream with a frame of zeros where its caller is meant to put the "Info" tag
    // at the end: it is not a packet (it would stand in a container as a frame of silence before
    // the sound) but the file writer's first frame.
    infoFrameChecked = true;
    bool placeholder = std::all_of(next + 4, next + length, [](uint8_t b) { return b == 0; });
    bool mpeg1 = (next[1] >> 3 & 3) == 3, mono = (next[3] >> 6) == 3;
    size_t tag = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    bool tagged = tag + 4 <= length && (std::memcmp(next + tag, "Xing", 4) == 0 || std::memcmp(next + tag, "Info", 4) == 0);
    if (placeholder || tagged) {
      if (infoFrame.empty()) infoFrame.assign(next, next + length);  // the tag, if Flush already made it, stays
      pendingStart += length;
      next += length;
      left -= length;
      length = FrameLength(next, left);
    }
  }
  if (length == 0 || length > left) {
    // Bytes that do not start a frame (never made by LAME) are dropped at the end of the stream.
    if (finished && length == 0) pending.clear(), pendingStart = 0;
    return false;
  }
  packet.data.SetArraySize(length);
  std::memcpy(packet.data.array, next, length);
  pendingStart += length;
  packet.size = int32_t(length);
  packet.flags = LMediaPacket::kFlagKeyFrame;
  packet.timeBase = {1, outputRate};
  packet.pts = int64_t(framesOut++) * SamplesPerFrame();
  return true;
}
