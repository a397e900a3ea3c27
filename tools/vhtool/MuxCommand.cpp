#include "tools/vhtool/MuxCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/LMultiplexerFFMPEG.h"
#include "foundation/LMediaPacket.h"
#include "mux/LH264StreamReader.h"
#include "mux/LMultiplexerAVI.h"
#include "mux/LMultiplexerTS.h"
#include "mux/LOutputStreamFileNotify.h"
#include "settings/LCodecIds.h"
#include "settings/LVideoOutputSettings.h"
#include "tools/vhtool/MuxSound.h"
#include "tools/vhtool/ToolOutput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool mux VIDEO.h264 --fps N[/D] -o OUT [--audio FILE [--audio-bitrate KBPS]] [--clpi PATH]\n"
    "\n"
    "Puts an H.264 elementary stream (Annex-B, as vh-encode, ffmpeg or x264 write it) into a file\n"
    "by the output's extension:\n"
    "  .m2ts .mts   BDAV transport stream, with its clip information file beside it (OUT.clpi) or\n"
    "               at PATH; sound as LPCM, 96 kHz stereo 24-bit\n"
    "  .avi         AVI (OpenDML indices beyond the first gigabyte); sound as MP3 (LAME)\n"
    "  .mp4 .m4v .mov .mkv .flv   through FFmpeg's writers; sound as AAC\n"
    "--audio adds sound from any file vhtool sound reads (WAVE, VOX; headerless data with the\n"
    "--input-encoding/--input-rate/--input-channels options of vhtool sound), cut or padded with\n"
    "silence to the length of the picture; --audio-bitrate sets MP3's and AAC's bit rate.\n"
    "Every picture is one frame of the given rate (e.g. 25, 30000/1001); IDR pictures are the key\n"
    "frames. Streams with B-frames are refused: encode them with --bframes 0.\n"
    "\n"
    "Exit status: 0 done, 1 the input or the output failed, 2 wrong arguments.\n";

// Prepended to access units that lack one: BDAV players expect each picture to begin with it.
constexpr uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vhtool mux: %s\n%s", text.c_str(), kUsage);
  return 2;
}

int Failure(const std::string& text) {
  std::fprintf(stderr, "vhtool mux: %s\n", text.c_str());
  return 1;
}

bool ParseRate(const char* text, LRational& rate) {
  char* end = nullptr;
  errno = 0;
  long long num = std::strtoll(text, &end, 10), den = 1;
  if (end == text || errno) return false;
  if (*end == '/') {
    const char* denominator = end + 1;
    den = std::strtoll(denominator, &end, 10);
    if (end == denominator || errno) return false;
  }
  if (*end || num <= 0 || den <= 0 || num > INT32_MAX || den > INT32_MAX) return false;
  rate = {int32_t(num), int32_t(den)};
  return true;
}

enum class Container { kBDAV, kAVI, kFFmpeg };

struct Arguments {
  std::string input, output, clipInfo, audio;
  LToolRawDescription raw;
  long audioBitRate = 0;
  LRational rate = {0, 0};
  Container container = Container::kBDAV;
};

// The SPS and PPS of an access unit, each behind a start code: the decoder configuration the
// MP4, Matroska and FLV writers turn into their own records.
std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> sets;
  size_t i = 0, n = unit.size();
  auto startCode = [&](size_t at) { return at + 3 <= n && unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1; };
  while (i < n && !startCode(i)) ++i;
  while (i < n) {
    size_t begin = i + 3, end = begin;
    while (end < n && !startCode(end)) ++end;
    size_t stop = end;
    while (stop > begin && unit[stop - 1] == 0) --stop;  // the zero of a 4-byte start code
    int type = begin < n ? unit[begin] & 0x1F : 0;
    if (type == 7 || type == 8) {
      static const uint8_t kStart[] = {0, 0, 0, 1};
      sets.insert(sets.end(), kStart, kStart + 4);
      sets.insert(sets.end(), unit.begin() + long(begin), unit.begin() + long(stop));
    }
    i = end;
  }
  return sets;
}

// The multiplexer for the output's container with its streams declared; null (and the error
// said) when a stream cannot be declared.
std::unique_ptr<LMultiplexer> MakeMultiplexer(const Arguments& arguments, const LH264StreamReader& reader,
                                              const LH264AccessUnit& first, LMuxSound* sound,
                                              LOutputStreamFileNotify& output, LVideoOutputSettings& settings,
                                              std::string& error) {
  double fps = double(arguments.rate.num) / arguments.rate.den;
  if (arguments.container == Container::kBDAV) {
    settings.type = kOutputM2TS;
    settings.m2ts.bdav = true;
    settings.m2ts.wideScreen = true;
    std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", arguments.output.c_str());
    settings.framerate = fps;
    auto multiplexer = std::make_unique<LMultiplexerTS>(output, settings);
    multiplexer->SetClipInfoPath(arguments.clipInfo);
    if (sound) sound->stream = LMultiplexerTS::kStreamSound;
    return multiplexer;
  }
  if (arguments.container == Container::kFFmpeg) {
    auto multiplexer = std::make_unique<LMultiplexerFFMPEG>(output, arguments.output);
    int video = multiplexer->IsUsable() ? multiplexer->AddVideoStream(kCodecH264, int(reader.PictureWidth()),
                                                                      int(reader.PictureHeight()), arguments.rate)
                                        : -1;
    std::vector<uint8_t> sets = ParameterSets(first.bytes);
    if (video < 0 || sets.empty() || !multiplexer->SetExtraData(video, sets.data(), sets.size())) {
      error = !multiplexer->ErrorText().empty() ? multiplexer->ErrorText()
              : sets.empty()                     ? "the first picture has no parameter sets"
                                                 : "the video stream cannot be declared";
      return nullptr;
    }
    if (sound) {
      std::vector<uint8_t> config = sound->ExtraData();
      sound->stream = multiplexer->AddSoundStream(kCodecAAC, sound->SampleRate(), sound->Channels(), sound->BitRateKbps());
      if (sound->stream < 0 || !multiplexer->SetExtraData(sound->stream, config.data(), config.size())) {
        error = "the sound stream cannot be declared";
        return nullptr;
      }
    }
    return multiplexer;
  }
  BITMAPINFOHEADER format;
  format.biWidth = int32_t(reader.PictureWidth());
  format.biHeight = int32_t(reader.PictureHeight());
  format.biCompression = 0x34363248;  // "H264"
  format.biSizeImage = uint32_t(format.biWidth * format.biHeight * 3);
  auto multiplexer = std::make_unique<LMultiplexerAVI>(output);
  if (multiplexer->AddVideoStream(format, fps) < 0) {
    error = multiplexer->ErrorText();
    return nullptr;
  }
  if (sound) {
    WAVEFORMATEX wave;
    wave.wFormatTag = kWaveFormatMPEGLayer3;
    wave.nChannels = sound->Channels();
    wave.nSamplesPerSec = uint32_t(sound->SampleRate());
    wave.nAvgBytesPerSec = uint32_t(sound->BitRateKbps() * 1000 / 8);
    wave.nBlockAlign = 1;
    wave.wBitsPerSample = 0;
    std::vector<uint8_t> fields = sound->ExtraData();
    wave.cbSize = uint16_t(fields.size());
    sound->stream = multiplexer->AddSoundStream(wave, fields.data(), fields.size());
    if (sound->stream < 0) {
      error = multiplexer->ErrorText().empty() ? "the sound stream cannot be declared" : multiplexer->ErrorText();
      return nullptr;
    }
  }
  return multiplexer;
}

// The stream goes to a temporary file beside the output and is renamed over it only when
// everything was written, so a failure never leaves a file that looks complete.
int Mux(const Arguments& arguments) {
  LH264StreamReader reader;
  if (!reader.Open(arguments.input)) return Failure(reader.ErrorText());
  LH264AccessUnit unit;
  LH264StreamReader::Result result = reader.Next(unit);  // the picture size comes with the first
  if (result == LH264StreamReader::kError) return Failure(reader.ErrorText());
  if (result == LH264StreamReader::kEnd) return Failure(arguments.input + ": no pictures");

  std::unique_ptr<LMuxSound> sound;
  if (!arguments.audio.empty()) {
    sound = std::make_unique<LMuxSound>();
    std::string problem;
    bool usage = false;
    LMuxSound::Codec codec = arguments.container == Container::kBDAV  ? LMuxSound::kLPCM
                             : arguments.container == Container::kAVI ? LMuxSound::kMP3
                                                                      : LMuxSound::kAAC;
    if (!sound->Open(arguments.audio, arguments.raw, codec, arguments.audioBitRate, problem, usage))
      return usage ? UsageError(problem) : Failure(problem);
  }

  LTemporaryOutput file(arguments.output);
  int descriptor = file.TakeDescriptor();
  if (descriptor < 0) return Failure("cannot create " + arguments.output + ": " + std::strerror(errno));

  std::string error;
  uint64_t frames = 0;
  {
    LOutputStreamFileNotify output(descriptor);
    LVideoOutputSettings settings;
    std::unique_ptr<LMultiplexer> multiplexer =
        MakeMultiplexer(arguments, reader, unit, sound.get(), output, settings, error);
    bool bdav = arguments.container == Container::kBDAV;
    int stream = bdav ? int(LMultiplexerTS::kStreamVideo) : arguments.container == Container::kAVI ? int(LMultiplexerAVI::kStreamVideo) : 0;
    LToolProgress progress("vhtool mux", reader.FileSize());
    if (multiplexer && !multiplexer->Init()) error = multiplexer->ErrorText();
    for (; error.empty() && result == LH264StreamReader::kUnit; result = reader.Next(unit)) {
      LMediaPacket packet;
      size_t prefix = unit.hasDelimiter || !bdav ? 0 : sizeof kAccessUnitDelimiter;
      packet.size = int32_t(prefix + unit.bytes.size());
      if (prefix + unit.bytes.size() > size_t(INT32_MAX) || !packet.data.SetArraySizeLarge(size_t(packet.size))) {
        error = "a picture too large to hold";
        break;
      }
      std::memcpy(packet.data.array, kAccessUnitDelimiter, prefix);
      std::memcpy(packet.data.array + prefix, unit.bytes.data(), unit.bytes.size());
      packet.pts = packet.dts = int64_t(frames);
      packet.timeBase = {arguments.rate.den, arguments.rate.num};
      packet.flags = unit.isKeyFrame ? LMediaPacket::kFlagKeyFrame : 0;
      if (!multiplexer->WritePacket(packet, stream)) error = multiplexer->ErrorText();
      ++frames;
      // The sound up to the end of this picture.
      if (error.empty() && sound)
        sound->FeedUpTo(int64_t(frames) * arguments.rate.den, arguments.rate.num, *multiplexer, error);
      progress.Update(reader.BytesRead(), "  " + std::to_string(frames) + " frames");
    }
    progress.Done();
    if (error.empty() && result == LH264StreamReader::kError) error = reader.ErrorText();
    if (error.empty() && sound) sound->Finish(*multiplexer, error);
    if (multiplexer && !error.empty())
      multiplexer->Abandon();
    else if (multiplexer && !multiplexer->Finish())
      error = multiplexer->ErrorText();
  }
  if (error.empty() && !file.Commit())
    error = "cannot rename the stream to " + arguments.output + ": " + std::strerror(errno);
  return error.empty() ? 0 : Failure(error);
}

}  // namespace

int RunMuxCommand(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--fps" && hasValue) {
      if (!ParseRate(argv[++i], arguments.rate)) return UsageError("--fps wants N or N/D, e.g. 25 or 30000/1001");
    } else if ((argument == "-o" || argument == "--output") && hasValue) {
      arguments.output = argv[++i];
    } else if (argument == "--clpi" && hasValue) {
      arguments.clipInfo = argv[++i];
    } else if (argument == "--audio" && hasValue) {
      arguments.audio = argv[++i];
    } else if (argument == "--audio-bitrate" && hasValue) {
      char* end = nullptr;
      arguments.audioBitRate = std::strtol(argv[++i], &end, 10);
      if (!end || *end || arguments.audioBitRate < 8 || arguments.audioBitRate > 640)
        return UsageError("--audio-bitrate wants 8 to 640 kbit/s");
    } else if (argument == "--input-encoding" && hasValue) {
      arguments.raw.encoding = argv[++i];
    } else if (argument == "--input-rate" && hasValue) {
      arguments.raw.rate = std::strtol(argv[++i], nullptr, 10);
    } else if (argument == "--input-channels" && hasValue) {
      arguments.raw.channels = std::strtol(argv[++i], nullptr, 10);
    } else if (argument.size() > 1 && argument[0] == '-') {
      return UsageError("unknown option or missing value: " + argument);
    } else if (arguments.input.empty()) {
      arguments.input = argument;
    } else {
      return UsageError("one input at a time: " + argument);
    }
  }
  if (arguments.input.empty()) return UsageError("no input");
  if (arguments.output.empty()) return UsageError("no output (-o OUT.m2ts)");
  if (arguments.rate.num == 0) return UsageError("no frame rate (--fps N[/D])");
  std::string extension = LToolLowerExtension(arguments.output);
  if (extension == ".ts")
    return UsageError("a .ts stream holds MPEG-2 video; H.264 goes into a BDAV stream: name the output .m2ts");
  if (!arguments.audio.empty() && arguments.audio == arguments.output) return UsageError("the sound file is the output");
  if (extension == ".avi" || extension == ".mp4" || extension == ".m4v" || extension == ".mov" ||
      extension == ".mkv" || extension == ".flv") {
    arguments.container = extension == ".avi" ? Container::kAVI : Container::kFFmpeg;
    if (!arguments.clipInfo.empty()) return UsageError("--clpi goes with a .m2ts output only");
    return Mux(arguments);
  }
  if (extension != ".m2ts" && extension != ".mts")
    return UsageError("unknown output type \"" + extension + "\" (.m2ts, .mts, .avi, .mp4, .m4v, .mov, .mkv, .flv)");
  if (arguments.clipInfo.empty()) arguments.clipInfo = LClipInfoPath(arguments.output);
  if (arguments.clipInfo.empty())
    return UsageError("the output path is too long for a clip information file beside it: name one with --clpi");
  return Mux(arguments);
}
