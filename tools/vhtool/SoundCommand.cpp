#include "tools/vhtool/SoundCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sound/LRawFile.h"
#include "sound/LSoundBuffer.h"
#include "sound/LSoundTime.h"
#include "tools/vhtool/ToolOutput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool sound info [--stats] [INPUT OPTIONS] FILE...\n"
    "       vhtool sound convert [INPUT OPTIONS] IN OUT [--encoding E] [--quiet]\n"
    "\n"
    "A .vox file is VOX ADPCM (mono, 8000 Hz unless --input-rate says otherwise). Other files are\n"
    "headerless sample data, described by the input options:\n"
    "  --input-encoding E   s16le s16be u8 s8 f32le f32be ulaw alaw\n"
    "  --input-rate HZ      samples per second\n"
    "  --input-channels N   1 to 255\n"
    "info prints format, rate, channels, encoding, frames and duration; --stats adds peak and RMS\n"
    "in dBFS. convert writes VOX to a .vox output and headerless data otherwise, in --encoding E\n"
    "(default: the input's, s16le for VOX); the output appears only when it is complete.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 wrong arguments.\n";

constexpr int kBlockFrames = 4096;

struct Options {
  bool stats = false, quiet = false;
  std::string inputEncoding, outputEncoding;
  long inputRate = 0, inputChannels = 0;
  std::vector<std::string> files;
};

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vhtool sound: %s\n%s", text.c_str(), kUsage);
  return 2;
}

bool IsVox(const std::string& path) { return LToolLowerExtension(path) == ".vox"; }

bool ParseCount(const char* text, long minimum, long maximum, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return end != text && !*end && !errno && value >= minimum && value <= maximum;
}

// How the input file is to be read; the text says what is missing when it cannot be.
bool DescribeInput(const std::string& path, const Options& options, LRawSettings& settings, std::string& problem) {
  if (IsVox(path)) {
    settings = {int32_t(options.inputRate ? options.inputRate : 8000), 1, LRawFile::kVOX};
    return true;
  }
  if (options.inputEncoding.empty() || !options.inputRate || !options.inputChannels) {
    problem = path + ": headerless sound data: describe it with --input-encoding, --input-rate and --input-channels";
    return false;
  }
  settings = {int32_t(options.inputRate), uint8_t(options.inputChannels), LRawFile::FormatFromName(options.inputEncoding.c_str())};
  return true;
}

bool OpenInput(const std::string& path, const LRawSettings& settings, LSoundSource& source, std::string& problem) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = path + ": not a file";
    return false;
  }
  source = LRawFile::OpenSource(path.c_str(), settings);
  if (source->error) {
    problem = path + ": cannot be read";
    return false;
  }
  return true;
}

double Decibels(double ratio) { return ratio > 0 ? 20 * std::log10(ratio) : -INFINITY; }

int Info(const Options& options) {
  if (options.files.empty()) return UsageError("info: no file");
  int status = 0;
  for (const std::string& path : options.files) {
    LRawSettings settings;
    LSoundSource source;
    std::string problem;
    if (!DescribeInput(path, options, settings, problem) || !OpenInput(path, settings, source, problem)) {
      std::fprintf(stderr, "vhtool sound: %s\n", problem.c_str());
      status = 1;
      continue;
    }
    int64_t frames = source->GetEndSample();
    LSoundTime duration{int32_t(std::min<int64_t>(frames * 1000 / source->sampleRate, INT32_MAX))};
    std::printf("%s: %s, %d Hz, %d channel%s, %s, %lld frames, %s\n", path.c_str(),
                settings.format == LRawFile::kVOX ? "VOX ADPCM" : "raw", source->sampleRate, source->channels,
                source->channels == 1 ? "" : "s", LRawFile::FormatName(settings.format), (long long)frames,
                duration._GetText().c_str());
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

int Convert(const Options& options) {
  if (options.files.size() != 2) return UsageError("convert: one input and one output");
  const std::string& input = options.files[0];
  const std::string& output = options.files[1];
  LRawSettings in;
  LSoundSource source;
  std::string problem;
  if (!DescribeInput(input, options, in, problem)) return UsageError(problem);
  LRawSettings out = in;
  if (IsVox(output)) {
    if (in.channels != 1) return UsageError(output + ": VOX files are mono; the input has " + std::to_string(in.channels) + " channels");
    out.format = LRawFile::kVOX;
  } else {
    std::string encoding = !options.outputEncoding.empty() ? options.outputEncoding
                           : in.format == LRawFile::kVOX    ? "s16le"
                                                            : options.inputEncoding;
    out.format = LRawFile::FormatFromName(encoding.c_str());
    if (out.format <= LRawFile::kVOX) return UsageError("unknown encoding \"" + encoding + "\"");
  }
  if (!OpenInput(input, in, source, problem)) {
    std::fprintf(stderr, "vhtool sound: %s\n", problem.c_str());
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
    LSoundSink sink = LRawFile::OpenSink(file.Path().c_str(), out);
    int64_t frames = source->GetEndSample();
    LToolProgress progress("vhtool sound", uint64_t(std::max<int64_t>(frames, 0)), options.quiet);
    std::vector<int32_t> block(size_t(kBlockFrames) * in.channels);
    for (int64_t done = 0; done < frames && !sink->error; done += kBlockFrames) {
      int count = int(std::min<int64_t>(kBlockFrames, frames - done));
      source->Read(block.data(), count);
      sink->Write(block.data(), count);
      progress.Update(uint64_t(done + count));
    }
    progress.Done();
    written = !sink->error;
  }
  if (!written || !file.Commit()) {
    std::fprintf(stderr, "vhtool sound: writing %s failed%s%s\n", output.c_str(), written ? ": " : "",
                 written ? std::strerror(errno) : " (disk full or file too large?)");
    return 1;
  }
  return 0;
}

}  // namespace

int RunSoundCommand(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string verb = argv[1];
  if (verb != "info" && verb != "convert") return UsageError("unknown command \"" + verb + "\"");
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
  return verb == "info" ? Info(options) : Convert(options);
}
