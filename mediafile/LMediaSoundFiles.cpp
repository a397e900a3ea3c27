#include "mediafile/LMediaSoundFiles.h"

#include <algorithm>
#include <string>

#include "mediafile/LMediaDemuxer.h"
#include "mediafile/LMediaSoundSource.h"
#include "sound/LSoundFiles.h"

namespace {

constexpr const char* kExtensions[] = {".flac", ".opus", ".ogg", ".oga", ".m4a"};

// The container as a person names it, from FFmpeg's list of names.
std::string ContainerName(const std::string& formatName) {
  if (formatName == "flac") return "FLAC";
  if (formatName == "ogg") return "Ogg";
  if (formatName.rfind("mov,mp4", 0) == 0) return "MP4";
  return formatName;
}

// The file's first sound stream, from the start of its sound: "FLAC (flac)", "Ogg (opus)".
bool ReadMediaSound(const std::string& path, LSoundFileInput& input, std::string& problem) {
  LMediaDemuxer demuxer;
  if (!demuxer.Open(path, problem)) return false;
  for (const LMediaDemuxer::Stream& stream : demuxer.Streams()) {
    if (stream.kind != LMediaDemuxer::kSound) continue;
    // Sound starts at its first time, or at 0 where the encoder's delay lies before it.
    int64_t start = stream.start == LMediaDemuxer::kNoTime ? 0 : std::max<int64_t>(stream.start, 0);
    const AVCodecParameters* parameters = demuxer.Parameters(stream.index);
    int64_t length = -1;
    if (demuxer.FormatName() == "ogg" && stream.codec == AV_CODEC_ID_OPUS && stream.duration != LMediaDemuxer::kNoTime &&
        parameters) {
      // FFmpeg's Ogg reader counts Opus's pre-skip into the stated length; the decoder drops it.
      int64_t end = LRescaleRational(stream.start + stream.duration, stream.timeBase, LRational{1, stream.sampleRate},
                                     kLRoundNearest);
      length = std::max<int64_t>(0, end - parameters->initial_padding -
                                        LRescaleRational(start, stream.timeBase, LRational{1, stream.sampleRate},
                                                         kLRoundNearest));
    }
    auto* source = new LMediaSoundSource(demuxer, stream.index, start, stream.timeBase, length);
    input.source = LSoundSource(source);
    if (source->error) {
      problem = source->Problem();
      return false;
    }
    input.kind = ContainerName(demuxer.FormatName()) + " (" + stream.codecName + ")";
    input.encoding = stream.codecName;
    input.channelMask = uint32_t(source->ChannelMask());
    // Samples wider than 16 bits (and decoders' floats) go to raw data as 32-bit floats, as from a
    // WAVE file; 16-bit ones stay 16-bit.
    int bits = parameters ? parameters->bits_per_raw_sample : 0;
    input.rawFormat = bits > 0 && bits <= 16 ? LRawFile::kS16LE : LRawFile::kF32;
    return true;
  }
  problem = path + ": no sound stream (it holds " +
            (demuxer.Streams().empty() ? std::string("nothing") : demuxer.Streams().front().Describe()) + ")";
  return false;
}

}  // namespace

void LRegisterMediaSoundFiles() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  for (const char* extension : kExtensions) LRegisterSoundFileReader(extension, ReadMediaSound);
}
