#include "tools/vhtool/SoundCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/LFileName.h"
#include "sound/LConvertChannels.h"
#include "sound/LConvertRate.h"
#include "sound/LPeakLimit.h"
#include "sound/LRawFile.h"
#include "sound/LSoundProcess.h"
#include "sound/LSoundBuffer.h"
#include "sound/LSoundTime.h"
#include "sound/LWaveFile.h"
#include "sound/LWaveFormat.h"
#include "tools/vhtool/EncodedSoundFile.h"
#include "sound/LSoundFiles.h"
#include "tools/vhtool/ToolOutput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool sound info [--stats] [INPUT OPTIONS] FILE...\n"
    "       vhtool sound convert [INPUT OPTIONS] IN OUT [--encoding E | --preferred] [--quiet]\n"
    "                            [--rate HZ [--approximate]] [--channels N] [--gain DB]\n"
    "                            [--limit DBFS] [--start TIME] [--duration TIME] [--bitrate KBPS]\n"
    "       vhtool sound codec get\n"
    "       vhtool sound codec set NAME [--rate HZ] [--channels N]\n"
    "\n"
    "WAVE files (.wav, or any file that begins as one) describe themselves: 8- and 16-bit PCM,\n"
    "A-law, u-law and mono IMA ADPCM are read. A .vox file is VOX ADPCM (mono, 8000 Hz unless\n"
    "--input-rate says otherwise). Other files are headerless sample data, described by the input\n"
    "options:\n"
    "  --input-encoding E   s16le s16be u8 s8 f32le f32be ulaw alaw\n"
    "  --input-rate HZ      samples per second\n"
    "  --input-channels N   1 to 255\n"
    "info prints format, rate, channels, encoding, frames and duration; --stats adds peak and RMS\n"
    "in dBFS. convert writes by the output's extension: a .wav file in 16-bit PCM, or in\n"
    "--encoding pcm8|pcm16|alaw|ulaw, or in the saved preferred WAVE format with --preferred (its\n"
    "encoding; rate and channels stay the input's); VOX to a .vox file; headerless data otherwise,\n"
    "in --encoding E (default: the input's, s16le for ADPCM). The output appears only when it is\n"
    "complete.\n"
    "--rate converts the sample rate (--approximate: a nearby ratio with a smaller filter table),\n"
    "--channels between mono and stereo, --gain multiplies by DB decibels (-100 to 42), --limit\n"
    "keeps peaks under DBFS (-60 to 0) with a look-ahead limiter, after the gain. --start and\n"
    "--duration cut the result: seconds (12.5) or H:MM:SS.mmm.\n"
    "An .mp3 output is encoded by LAME (at --bitrate, else the \"MP3Encoder\" settings; one or two\n"
    "channels; with LAME's tag frame, so that players know the length and decoders drop the\n"
    "encoder's delay), an .aac output as AAC LC in ADTS frames (--bitrate, default 64 per channel;\n"
    "at one of the rates AAC has: 7350 to 96000 Hz). Sound without samples gives no .mp3 or .aac\n"
    "file. The codec libraries come from the component folder (vhtool components). info does not\n"
    "read them.\n"
    "codec get shows the preferred WAVE format; codec set saves one: NAME is PCM8, PCM16, ALAW,\n"
    "ULAW or MULAW (default rate 44100 Hz, 2 channels).\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 wrong arguments.\n";

constexpr int kBlockFrames = 4096;

struct Options {
  bool stats = false, quiet = false, preferred = false, approximate = false;
  std::string inputEncoding, outputEncoding;
  long inputRate = 0, inputChannels = 0, rate = 0, channels = 0;
  double gainDb = 0, limitDbfs = 1;  // a limit above 0 dBFS: none
  long bitRate = 0;
  int64_t startMs = -1, durationMs = -1;
  std::vector<std::string> files;
};

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vhtool sound: %s\n%s", text.c_str(), kUsage);
  return 2;
}

bool ParseCount(const char* text, long minimum, long maximum, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return end != text && !*end && !errno && value >= minimum && value <= maximum;
}

bool OpenInput(const std::string& path, const Options& options, LSoundFileInput& input, std::string& problem,
               bool& usage) {
  return LOpenSoundFile(path, {options.inputEncoding, options.inputRate, options.inputChannels}, input, problem,
                             usage);
}

double Decibels(double ratio) { return ratio > 0 ? 20 * std::log10(ratio) : -INFINITY; }

int Info(const Options& options) {
  if (options.files.empty()) return UsageError("info: no file");
  int status = 0;
  for (const std::string& path : options.files) {
    LSoundFileInput input;
    std::string problem;
    bool usage;
    if (!OpenInput(path, options, input, problem, usage)) {
      std::fprintf(stderr, "vhtool sound: %s\n", problem.c_str());
      status = 1;
      continue;
    }
    LSoundSource& source = input.source;
    int64_t frames = source->GetEndSample();
    LSoundTime duration{int32_t(std::min<int64_t>(frames * 1000 / source->sampleRate, INT32_MAX))};
    std::printf("%s: %s, %d Hz, %d channel%s, %s, %lld frames, %s\n", path.c_str(), input.kind.c_str(),
                source->sampleRate, source->channels, source->channels == 1 ? "" : "s", input.encoding.c_str(),
                (long long)frames, duration._GetText().c_str());
    if (!options.stats) continue;
    std::vector<int32_t> block(size_t(kBlockFrames) * source->channels);
    int32_t peak = 0;
    long double squares = 0;
    for (int64_t done = 0; done < frames; done += kBlockFrames) {
      int count = int(std::min<int64_t>(kBlockFrames, frames - done));
      source->Read(block.data(), count);
      peak = std::max(peak, GetBufferPeak(block.data(), count, source->channels));
      squares += (long double)GetBufferMeanSquare(block.data(), count, source->channels) * count * source->channels;
    }
    double values = double(frames) * source->channels;
    double rms = values > 0 ? std::sqrt(double(squares) / values) : 0;
    std::printf("  peak %.2f dBFS, RMS %.2f dBFS\n", Decibels(peak / 524288.0), Decibels(rms / 16384.0));
  }
  return status;
}

// The WAVE format an encoding name asks for; tag 0 for a name that is not one.
LWaveFileFormat WaveFormatNamed(const std::string& name, int32_t rate, uint8_t channels) {
  static const char* const kNames[] = {"pcm8", "pcm16", "alaw", "ulaw"};
  for (const char* known : kNames)
    if (name == known) return LWaveFileFormat(rate, channels, known);
  return {};
}

// Applies the conversions and effects the options ask for, in order: channels down, rate,
// channels up, gain, limiter.
bool ApplyEffects(const Options& options, LSoundSource& source, std::string& problem) {
  uint8_t channels = options.channels ? uint8_t(options.channels) : source->channels;
  if (channels != source->channels && (channels > 2 || source->channels > 2)) {
    problem = "--channels converts between mono and stereo; the input has " + std::to_string(source->channels);
    return false;
  }
  LSPConvChannels toChannels(channels);
  if (source->channels > channels) toChannels.OpenSource(source);
  if (options.rate && options.rate != source->sampleRate)
    LSPConvertRate(int32_t(options.rate), options.approximate).OpenSource(source);
  if (source->channels != channels) toChannels.OpenSource(source);
  if (options.gainDb != 0) LSPGain(int32_t(std::lround(std::pow(10, options.gainDb / 20) * LSRCGain::kUnity))).OpenSource(source);
  if (options.limitDbfs <= 0)
    LSPPeakLimit(int32_t(std::lround(std::pow(10, options.limitDbfs / 20) * kSoundFullScale))).OpenSource(source);
  if (source->error) {
    problem = "the conversion cannot be made";
    return false;
  }
  return true;
}

// The frames to write after seeking to --start.
int64_t SelectFrames(const Options& options, LSoundSource& source) {
  int64_t end = source->GetEndSample();
  int64_t first = options.startMs > 0 ? options.startMs * source->sampleRate / 1000 : 0;
  if (first > 0) source->Seek(first);
  int64_t frames = std::max<int64_t>(end - first, 0);
  if (options.durationMs >= 0) frames = std::min(frames, options.durationMs * source->sampleRate / 1000);
  return frames;
}

bool ParseTime(const char* text, int64_t& ms) {
  if (!*text || !LSoundTime::IsValid(text, false)) return false;
  LSoundTime time;
  time.SetText(text);
  ms = time.ms;
  return true;
}

bool ParseDecibels(const char* text, double minimum, double maximum, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && !*end && value >= minimum && value <= maximum;
}

int Convert(const Options& options) {
  if (options.files.size() != 2) return UsageError("convert: one input and one output");
  const std::string& inputPath = options.files[0];
  const std::string& output = options.files[1];
  bool toWave = LIsWaveName(output), toVox = LIsVoxName(output);
  std::string outputExtension = LLowerExtension(output);
  bool toMP3 = outputExtension == ".mp3", toAAC = outputExtension == ".aac";
  if (options.bitRate && !toMP3 && !toAAC) return UsageError("--bitrate is for .mp3 and .aac outputs");
  if ((toMP3 || toAAC) && !options.outputEncoding.empty()) return UsageError("--encoding is not for .mp3 and .aac outputs");
  if (options.preferred && !toWave) return UsageError("--preferred is for .wav outputs");
  if (options.preferred && !options.outputEncoding.empty()) return UsageError("--preferred or --encoding, not both");
  if (toWave && !options.outputEncoding.empty() && !WaveFormatNamed(options.outputEncoding, 8000, 1).IsValid())
    return UsageError("WAVE encodings are pcm8, pcm16, alaw and ulaw, not \"" + options.outputEncoding + "\"");
  if (toVox && !options.outputEncoding.empty()) return UsageError("a .vox output is always VOX ADPCM");
  if (!toWave && !toVox && !options.outputEncoding.empty() &&
      LRawFile::FormatFromName(options.outputEncoding.c_str()) <= LRawFile::kVOX)
    return UsageError("unknown encoding \"" + options.outputEncoding + "\"");

  LSoundFileInput input;
  std::string problem;
  bool usage;
  if (!OpenInput(inputPath, options, input, problem, usage)) {
    if (usage) return UsageError(problem);
    std::fprintf(stderr, "vhtool sound: %s\n", problem.c_str());
    return 1;
  }
  LSoundSource& source = input.source;
  if (!ApplyEffects(options, source, problem)) return UsageError(problem);
  LRawSettings out{source->sampleRate, source->channels, input.rawFormat};
  LWaveFileFormat wave;
  if (toVox) {
    if (source->channels != 1)
      return UsageError(output + ": VOX files are mono; the input has " + std::to_string(source->channels) + " channels");
    out.format = LRawFile::kVOX;
  } else if (toWave && options.preferred) {
    std::string codecPath;
    LWaveFileFormat preferred;
    if (!LWaveFileFormat::GetWavCodecFilePath(codecPath) || !preferred.LoadFromWavCodecFile(codecPath)) {
      std::fprintf(stderr, "vhtool sound: no preferred WAVE format is saved (vhtool sound codec set NAME)\n");
      return 1;
    }
    wave = LWaveFileFormat(source->sampleRate, source->channels, preferred.Name().c_str());
  } else if (toWave) {
    wave = WaveFormatNamed(options.outputEncoding.empty() ? "pcm16" : options.outputEncoding, source->sampleRate,
                           source->channels);
  } else if (!options.outputEncoding.empty()) {
    out.format = LRawFile::FormatFromName(options.outputEncoding.c_str());
  }

  int64_t frames = SelectFrames(options, source);
  // An MP3 or AAC file holds frames of sound: without any it would be no file a player opens.
  if ((toMP3 || toAAC) && frames == 0) {
    std::fprintf(stderr, "vhtool sound: %s: no sound to encode (the input%s is empty)\n", output.c_str(),
                 options.startMs > 0 || options.durationMs >= 0 ? ", as cut," : "");
    return 1;
  }

  // Written under a temporary name and renamed when complete.
  LTemporaryOutput file(output);
  if (file.TakeDescriptor() < 0) {
    std::fprintf(stderr, "vhtool sound: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  bool written;
  {
    LEncodedSoundFile* encoded = nullptr;
    LSoundSink sink;
    if (toMP3 || toAAC) {
      encoded = new LEncodedSoundFile(toMP3 ? LEncodedSoundFile::kMP3 : LEncodedSoundFile::kAAC, file.Path(),
                                      source->sampleRate, source->channels, int(options.bitRate));
      sink = LSoundSink(encoded);
      if (!encoded->Problem().empty()) {
        std::fprintf(stderr, "vhtool sound: %s: %s\n", output.c_str(), encoded->Problem().c_str());
        return 1;
      }
    } else {
      sink = toWave ? LWaveFile::OpenSink(file.Path().c_str(), wave) : LRawFile::OpenSink(file.Path().c_str(), out);
    }
    LToolProgress progress("vhtool sound", uint64_t(frames), options.quiet);
    std::vector<int32_t> block(size_t(kBlockFrames) * source->channels);
    for (int64_t done = 0; done < frames && !sink->error; done += kBlockFrames) {
      int count = int(std::min<int64_t>(kBlockFrames, frames - done));
      source->Read(block.data(), count);
      sink->Write(block.data(), count);
      progress.Update(uint64_t(done + count));
    }
    progress.Done();
    written = !sink->error && (!encoded || encoded->Finish());
  }
  if (!written || !file.Commit()) {
    std::fprintf(stderr, "vhtool sound: writing %s failed%s%s\n", output.c_str(), written ? ": " : "",
                 written ? std::strerror(errno) : " (disk full or file too large?)");
    return 1;
  }
  return 0;
}

int Codec(const Options& options) {
  std::string path;
  if (!LWaveFileFormat::GetWavCodecFilePath(path)) {
    std::fprintf(stderr, "vhtool sound: no data folder for the preferred format (is HOME set?)\n");
    return 1;
  }
  const std::vector<std::string>& words = options.files;
  if (words.size() == 1 && words[0] == "get") {
    LWaveFileFormat format;
    if (!format.LoadFromWavCodecFile(path)) {
      std::printf("no preferred WAVE format saved (%s): WAVE files are written as PCM16\n", path.c_str());
      return 0;
    }
    std::printf("%s, %u Hz, %d channel%s (%s)\n", format.Name().c_str(), format.sampleRate, format.channels,
                format.channels == 1 ? "" : "s", path.c_str());
    return 0;
  }
  if (words.size() == 2 && words[0] == "set") {
    std::string name = words[1];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "mulaw") name = "ulaw";
    LWaveFileFormat format = WaveFormatNamed(name, int32_t(options.rate ? options.rate : 44100),
                                             uint8_t(options.channels ? options.channels : 2));
    if (!format.IsValid()) return UsageError("codec set: NAME is PCM8, PCM16, ALAW, ULAW or MULAW");
    if (!format.SaveToWavCodecFile(path)) {
      std::fprintf(stderr, "vhtool sound: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  return UsageError("codec get, or codec set NAME");
}

}  // namespace

int RunSoundCommand(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string verb = argv[1];
  if (verb != "info" && verb != "convert" && verb != "codec") return UsageError("unknown command \"" + verb + "\"");
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--stats" && verb == "info") {
      options.stats = true;
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--preferred" && verb == "convert") {
      options.preferred = true;
    } else if (argument == "--rate" && hasValue && verb != "info") {
      if (!ParseCount(argv[++i], 1, 196000, options.rate)) return UsageError("--rate wants 1 to 196000 Hz");
    } else if (argument == "--channels" && hasValue && verb != "info") {
      if (!ParseCount(argv[++i], 1, 255, options.channels)) return UsageError("--channels wants 1 to 255");
    } else if (argument == "--bitrate" && hasValue && verb == "convert") {
      if (!ParseCount(argv[++i], 8, 640, options.bitRate)) return UsageError("--bitrate wants 8 to 640 kbit/s");
    } else if (argument == "--approximate" && verb == "convert") {
      options.approximate = true;
    } else if (argument == "--gain" && hasValue && verb == "convert") {
      if (!ParseDecibels(argv[++i], -100, 42, options.gainDb)) return UsageError("--gain wants -100 to 42 dB");
    } else if (argument == "--limit" && hasValue && verb == "convert") {
      if (!ParseDecibels(argv[++i], -60, 0, options.limitDbfs)) return UsageError("--limit wants -60 to 0 dBFS");
    } else if ((argument == "--start" || argument == "--duration") && hasValue && verb == "convert") {
      if (!ParseTime(argv[++i], argument == "--start" ? options.startMs : options.durationMs))
        return UsageError(argument + " wants seconds (12.5) or H:MM:SS.mmm");
    } else if (argument == "--input-encoding" && hasValue) {
      options.inputEncoding = argv[++i];
      int32_t format = LRawFile::FormatFromName(options.inputEncoding.c_str());
      if (format <= LRawFile::kVOX) return UsageError("unknown encoding \"" + options.inputEncoding + "\"");
    } else if (argument == "--encoding" && hasValue && verb == "convert") {
      options.outputEncoding = argv[++i];
    } else if (argument == "--input-rate" && hasValue) {
      if (!ParseCount(argv[++i], 1, 10000000, options.inputRate)) return UsageError("--input-rate wants a rate in Hz");
    } else if (argument == "--input-channels" && hasValue) {
      if (!ParseCount(argv[++i], 1, 255, options.inputChannels)) return UsageError("--input-channels wants 1 to 255");
    } else if (argument.size() > 1 && argument[0] == '-') {
      return UsageError("unknown option or missing value: " + argument);
    } else {
      options.files.push_back(argument);
    }
  }
  if (verb == "codec") return Codec(options);
  return verb == "info" ? Info(options) : Convert(options);
}
