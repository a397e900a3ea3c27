/*
 * Writes one sound file through libavcodec's encoder and FFmpeg's container writer, in a format
 * picked from kFormats by extension. The constructor opens the encoder, then the multiplexer, adds
 * the encoder's stream and initialises the container, stopping at the first failure with `problem`
 * holding its reason. Write turns internal samples into doubles for WriteFine, which encodes them
 * and hands each packet to the multiplexer through Deliver. Finish flushes the encoder and ends
 * the container, or abandons it after any failure; the destructor abandons a file never finished.
 */
#include "mediafile/LSoundFileWriterFFMPEG.h"

#include <cstring>

#include "foundation/LFileName.h"

namespace {

// Both rate lists ascend and end in 0, which is what RateFor's scan and RatesText's separators
// rely on.
constexpr int32_t kOpusRates[] = {8000, 12000, 16000, 24000, 48000, 0};
constexpr int32_t kAACRates[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000, 0};
// AAC's bit rate unless one is asked for, as for the bare .aac files.
constexpr int64_t kAACBitRatePerChannel = 64000;

const LSoundFileWriterFFMPEG::Format kFormats[] = {
    {".flac", "FLAC", "flac", "flac", true, nullptr, nullptr},
    {".opus", "Opus", "opus", "libopus", false, kOpusRates, nullptr},
    {".ogg", "Vorbis", "ogg", "libvorbis", false, nullptr, nullptr},
    {".m4a", "AAC in MP4", "ipod", "aac", false, kAACRates, "MP4 goes back to write its sizes and index"},
};

}  // namespace

const LSoundFileWriterFFMPEG::Format* LSoundFileWriterFFMPEG::ForExtension(const std::string& extension) {
  for (const Format& format : kFormats)
    if (extension == format.extension) return &format;
  return nullptr;
}

int32_t LSoundFileWriterFFMPEG::RateFor(const Format& format, int32_t rate) {
  if (!format.rates) return rate;
  int32_t highest = 0;
  // The first listed rate at or above the request wins: Opus with 44100 gives 48000, and 96000
  // finds none, so it gives the highest, 48000.
  for (const int32_t* taken = format.rates; *taken; ++taken) {
    if (*taken >= rate) return *taken;
    highest = *taken;
  }
  return highest;
}

std::string LSoundFileWriterFFMPEG::RatesText(const Format& format) {
  std::string text;
  for (const int32_t* taken = format.rates; taken && *taken; ++taken)
    text += (text.empty() ? "" : taken[1] ? ", " : " or ") + std::to_string(*taken);
  return text.empty() ? text : text + " Hz";
}

LSoundFileWriterFFMPEG::LSoundFileWriterFFMPEG(const Format& format, int descriptor, int32_t sampleRate,
                                               uint8_t channels, int64_t bitRate, int bitsPerSample, bool inOrder)
    : LSoundSinkBase(sampleRate, channels), output(descriptor) {
  // The sink stays failed through every early return below; only full success clears it.
  error = kFailed;
  if (descriptor < 0) {
    Fail("no output");
    return;
  }
  LFFMPEGSoundEncoder::Settings settings;
  settings.encoder = format.encoder;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  // The AAC format is recognised by its rate table: stereo with no asked rate gets 2 × 64000 =
  // 128000, and other lossy formats get 0, the encoder's default.
  settings.bitRate = format.lossless            ? 0
                     : bitRate > 0              ? bitRate
                     : format.rates == kAACRates ? kAACBitRatePerChannel * channels
                                                 : 0;
  settings.bitsPerSample = format.lossless ? bitsPerSample : 16;
  encoder = std::make_unique<LFFMPEGSoundEncoder>(settings);
  if (!encoder->IsOpen()) {
    Fail(format.name + std::string(": ") + encoder->Problem());
    return;
  }
  multiplexer = std::make_unique<LMultiplexerFFMPEG>(output, std::string(), format.container, inOrder);
  if (!multiplexer->IsUsable()) {
    Fail(multiplexer->ErrorText());
    return;
  }
  stream = multiplexer->AddEncodedStream(encoder->Context());
  if (stream < 0) {
    Fail(std::string("FFmpeg's ") + format.container + " writer takes no " + format.name + " stream");
    return;
  }
  if (!multiplexer->Init()) {
    Fail(multiplexer->ErrorText());
    return;
  }
  error = kNoError;
}

LSoundFileWriterFFMPEG::~LSoundFileWriterFFMPEG() {
  if (multiplexer && !finished) multiplexer->Abandon();
}

bool LSoundFileWriterFFMPEG::Fail(const std::string& text) {
  // Keeps the first reason; later failures only set the error.
  if (problem.empty()) problem = text;
  error = kFailed;
  return false;
}

bool LSoundFileWriterFFMPEG::Deliver(AVPacket* packet) {
  // A refused packet records the multiplexer's reason and returns false to the encoder.
  return multiplexer->WriteEncodedPacket(packet, stream) || Fail(multiplexer->ErrorText());
}

void LSoundFileWriterFFMPEG::Write(const int32_t* buffer, int frames) {
  if (error || frames < 1) return;
  // Interleaved: frames × channels values.
  converted.resize(size_t(frames) * channels);
  for (size_t i = 0; i < converted.size(); ++i) converted[i] = buffer[i] / kFineScale;
  WriteFine(converted.data(), frames);
}

void LSoundFileWriterFFMPEG::WriteFine(const double* buffer, int frames) {
  if (error || frames < 1) return;
  if (!encoder->Encode(buffer, frames, [this](AVPacket* packet) { return Deliver(packet); })) {
    Fail(encoder->Problem());
    return;
  }
  // Counts only frames the encoder took.
  framesWritten += frames;
}

bool LSoundFileWriterFFMPEG::Finish() {
  // A repeated call answers again without flushing a second time.
  if (finished) return !error;
  finished = true;
  // Flushes only when nothing failed before; a failed flush then abandons the file below.
  if (!error && !encoder->Flush([this](AVPacket* packet) { return Deliver(packet); })) Fail(encoder->Problem());
  if (error) {
    if (multiplexer) multiplexer->Abandon();
    return false;
  }
  if (!multiplexer->Finish()) return Fail(multiplexer->ErrorText());
  return true;
}
