#include "tools/vhtool/MuxCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/LMediaPacket.h"
#include "mux/LH264StreamReader.h"
#include "mux/LMultiplexerAVI.h"
#include "mux/LMultiplexerTS.h"
#include "mux/LOutputStreamFileNotify.h"
#include "settings/LVideoOutputSettings.h"
#include "tools/vhtool/ToolOutput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool mux VIDEO.h264 --fps N[/D] -o OUT.m2ts [--clpi PATH]\n"
    "       vhtool mux VIDEO.h264 --fps N[/D] -o OUT.avi\n"
    "\n"
    "Puts an H.264 elementary stream (Annex-B, as vh-encode, ffmpeg or x264 write it) into a BDAV\n"
    "transport stream, with its clip information file beside it (OUT.clpi) or at PATH, or into an\n"
    "AVI file (OpenDML indices beyond the first gigabyte).\n"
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

enum class Container { kBDAV, kAVI };

struct Arguments {
  std::string input, output, clipInfo;
  LRational rate = {0, 0};
  Container container = Container::kBDAV;
};

// The multiplexer for the output's container, its video stream declared; null (and the error
// said) when the stream cannot be declared.
std::unique_ptr<LMultiplexer> MakeMultiplexer(const Arguments& arguments, const LH264StreamReader& reader,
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

  LTemporaryOutput file(arguments.output);
  int descriptor = file.TakeDescriptor();
  if (descriptor < 0) return Failure("cannot create " + arguments.output + ": " + std::strerror(errno));

  std::string error;
  uint64_t frames = 0;
  {
    LOutputStreamFileNotify output(descriptor);
    LVideoOutputSettings settings;
    std::unique_ptr<LMultiplexer> multiplexer = MakeMultiplexer(arguments, reader, output, settings, error);
    bool bdav = arguments.container == Container::kBDAV;
    int stream = bdav ? int(LMultiplexerTS::kStreamVideo) : int(LMultiplexerAVI::kStreamVideo);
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
      progress.Update(reader.BytesRead(), "  " + std::to_string(frames) + " frames");
    }
    progress.Done();
    if (error.empty() && result == LH264StreamReader::kError) error = reader.ErrorText();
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
  if (extension == ".avi") {
    arguments.container = Container::kAVI;
    if (!arguments.clipInfo.empty()) return UsageError("--clpi goes with a .m2ts output only");
    return Mux(arguments);
  }
  if (extension != ".m2ts" && extension != ".mts")
    return UsageError("unknown output type \"" + extension + "\" (.m2ts or .avi)");
  if (arguments.clipInfo.empty()) arguments.clipInfo = LClipInfoPath(arguments.output);
  if (arguments.clipInfo.empty())
    return UsageError("the output path is too long for a clip information file beside it: name one with --clpi");
  return Mux(arguments);
}
