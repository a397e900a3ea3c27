/*
 * Turns one sound file into encoded packets for the multiplexer, in step with the pictures. Open
 * picks the encoder for the codec and converts the source where that codec needs it. FeedUpTo is
 * then called with picture times and encodes the source's frames up to each one. Drain writes
 * every finished packet to the stream index held in `stream`, and Finish flushes the encoder at
 * the end.
 */
#include "tools/vhtool/MuxSound.h"

#include <algorithm>

#include "ffmpeg/LMp3EncodeSettings.h"
#include "ffmpeg/LSoundEncoderAAC.h"
#include "ffmpeg/LSoundEncoderMP3.h"
#include "foundation/LByteWriter.h"
#include "sound/LConvertChannels.h"
#include "sound/LConvertRate.h"
#include "sound/LSoundEncoderPCM.h"

namespace {
// The most frames read and encoded per step; block holds this many frames times the channel count.
constexpr int kBlockFrames = 4096;
}  // namespace

LMuxSound::~LMuxSound() = default;

bool LMuxSound::Open(const std::string& path, const LToolRawDescription& raw, Codec chosen, long bitRateKbps,
                     std::string& problem, bool& usage) {
  codec = chosen;
  LToolSoundInput input;
  if (!LToolOpenSoundInput(path, raw, input, problem, usage)) return false;
  source = input.source;
  // Failures past this point come from the sound, not from the arguments.
  usage = false;
  switch (codec) {
    case kLPCM:
      // What the stream's LPCM descriptor states: 96 kHz, stereo, 24 bits.
      LSPConvertSourceRateChannels(96000, 2, source);
      encoder = std::make_unique<LSoundEncoderPCM>(96000, 2, true);
      // The bit rate works out as 96000 × 2 × 24 / 1000 = 4608 kbit/s.
      rate = 96000, channels = 2, bitRate = 96000 * 2 * 24 / 1000;
      break;
    case kMP3: {
      if (source->channels > 2) {
        problem = path + ": MP3 holds one or two channels; this has " + std::to_string(source->channels);
        return false;
      }
      LMp3EncodeSettings settings;
      // When a rate is given, the MP3 is constant bit rate at that rate; 0 leaves the settings'
      // own mode.
      if (bitRateKbps > 0) {
        settings.constantBitRate = true;
        settings.cbrBitRate = uint16_t(bitRateKbps);
      }
      bool failed = true;
      auto made = std::make_unique<LSoundEncoderMP3>(source->sampleRate, source->channels, int(bitRateKbps), settings, failed);
      if (failed) {
        problem = "MP3: " + made->Problem();
        return false;
      }
      mp3 = made.get();
      // The encoder's output rate, not the source's, is reported as the stream's rate.
      rate = made->OutputSampleRate(), channels = source->channels, bitRate = made->BitRateKbps();
      encoder = std::move(made);
      break;
    }
    case kAAC: {
      // Rates that AAC does not take are resampled to 48000 Hz. The default bit rate is 64 kbit/s
      // per channel, so 128 for stereo.
      if (source->sampleRate < 7350 || source->sampleRate > 96000) LSPConvertRate(48000).OpenSource(source);
      channels = source->channels;
      bitRate = bitRateKbps > 0 ? int(bitRateKbps) : 64 * channels;
      auto made = std::make_unique<LSoundEncoderAAC>(source->sampleRate, channels, bitRate, true);
      if (made->InitFailed()) {
        problem = path + ": AAC takes 1 to 6 or 8 channels; this has " + std::to_string(channels);
        return false;
      }
      aac = made.get();
      rate = source->sampleRate;
      encoder = std::move(made);
      break;
    }
  }
  // Checked after the switch, so that a failed conversion in any branch above is caught.
  if (source->error) {
    problem = path + ": the sound cannot be converted for this container";
    return false;
  }
  // Sized after conversion, because the LPCM branch can change the channel count to 2.
  block.resize(size_t(kBlockFrames) * source->channels);
  return true;
}

std::vector<uint8_t> LMuxSound::ExtraData() const {
  std::vector<uint8_t> extra;
  if (aac) {
    extra.assign(aac->GetExtraData(), aac->GetExtraData() + aac->GetExtraDataSize());
  } else if (mp3) {
    LByteWriter out(extra);
    out.PutLE16(1);                                               // wID: MPEG
    out.PutLE32(4);                                               // fdwFlags
    // This is the layer-3 frame length in bytes: 128 kbit/s at 44100 Hz gives 128 × 144000 / 44100
    // = 417.
    out.PutLE16(uint32_t(int64_t(bitRate) * 144000 / rate));      // nBlockSize
    out.PutLE16(1);                                               // nFramesPerBlock
    out.PutLE16(0);                                               // nCodecDelay
  }
  return extra;
}

bool LMuxSound::Drain(LMultiplexer& multiplexer, std::string& error) {
  LMediaPacket packet;
  while (encoder->GetNextPacket(packet)) {
    // AAC's priming before the start: MP4 and MOV then say so in an edit list.
    if (aac) packet.pts -= LSoundEncoderQuickTimeAAC::kPrimingFrames;
    if (!multiplexer.WritePacket(packet, stream)) {
      error = multiplexer.ErrorText();
      return false;
    }
  }
  return true;
}

bool LMuxSound::FeedUpTo(int64_t numerator, int64_t denominator, LMultiplexer& multiplexer, std::string& error) {
  // The source's frames up to that time; past the file's end the source reads silence.
  int64_t target = numerator * source->sampleRate / denominator;
  while (framesRead < target) {
    int count = int(std::min<int64_t>(kBlockFrames, target - framesRead));
    source->Read(block.data(), count);
    if (!encoder->Encode(block.data(), count)) {
      error = "the sound encoder refused a block";
      return false;
    }
    framesRead += count;
    // Drained after every block, so each block's packets reach the multiplexer before the next
    // picture is written.
    if (!Drain(multiplexer, error)) return false;
  }
  return true;
}

bool LMuxSound::Finish(LMultiplexer& multiplexer, std::string& error) {
  // Flush, then Drain, collects the last packets the encoder held back.
  if (!encoder->Flush()) {
    error = "the sound encoder could not end its stream";
    return false;
  }
  return Drain(multiplexer, error);
}
