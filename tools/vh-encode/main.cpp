// vh-encode: the editor's side, for people and tests. Reads a YUV4MPEG2 clip (or makes a test
// pattern), drives the helper over the message channel, and writes what comes back as an Annex-B
// H.264 stream.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LImageBuffer.h"
#include "helper/LHelperProcess.h"
#include "helper/LVideoHelper.h"
#include "image/LConvertPixelFormat.h"
#include "image/LConvertYUYV.h"
#include "platform/application/LApplication.h"
#include "platform/xpc/LXpcService.h"
#include "quicktime/LAVCConfiguration.h"
#include "storage/LRecord.h"
#include "tools/vh-encode/LEditorSession.h"
#include "tools/vh-encode/LY4MReader.h"

namespace {

constexpr const char* kUsage =
    "usage: vh-encode [options] [INPUT.y4m] -o OUTPUT.h264\n"
    "\n"
    "Encodes a YUV4MPEG2 clip (4:2:0) through the videohelper service into an H.264 stream\n"
    "(Annex-B, playable by ffplay). The helper is started when nobody serves it, and ended again.\n"
    "\n"
    "  -o, --output FILE             where the stream goes (required)\n"
    "  --test-pattern WxH[@FPS]      a generated moving picture instead of an input file\n"
    "  --frames N                    how many frames (of the pattern; at most N of a file)\n"
    "  --type avi|mp4|mov|flv|m2ts|mkv   the output settings type (default mp4)\n"
    "  --pixel-format bgra|rgb24|yuyv422|yuv420p   what is sent to the helper (default yuv420p)\n"
    "  --quality N                   0…1024 (512 normal, 768 high, 1024 lossless; default: the settings')\n"
    "  --bitrate KBPS                average bit rate instead of quality\n"
    "  --keyint N                    at most N frames between key frames\n"
    "  --force-keyframe-every N      ask for a key frame every N frames\n"
    "  --quiet                       no progress\n"
    "  -h, --help                    this text\n";

struct Options {
  std::string input, output, type = "mp4", pixelFormat = "yuv420p";
  int patternWidth = 0, patternHeight = 0;
  double patternRate = 25.0;
  long frames = -1;
  int quality = -1, bitrate = 0, keyint = 0, forceEvery = 0;
  bool quiet = false;
};

LEditorSession* gSession = nullptr;  // once connected: a helper this run started is ended on failure too

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "\nvh-encode: %s\n", message.c_str());
  if (gSession) gSession->ShutdownIfLaunched();
  LUnregisterRunningApplication();
  std::_Exit(1);
}

long Number(const char* option, const char* text, long minimum, long maximum) {
  char* end = nullptr;
  long value = text ? std::strtol(text, &end, 10) : 0;
  if (!text || !*text || *end || value < minimum || value > maximum)
    Fail(std::string(option) + " needs a number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "-o" || arg == "--output") {
      options.output = value();
    } else if (arg == "--test-pattern") {
      const char* text = value();
      if (std::sscanf(text, "%dx%d@%lf", &options.patternWidth, &options.patternHeight, &options.patternRate) < 2 ||
          options.patternWidth < 2 || options.patternHeight < 2 || options.patternWidth > 8192 ||
          options.patternHeight > 8192 || options.patternRate <= 0 || options.patternRate > 1000)
        Fail("--test-pattern needs WxH or WxH@FPS, e.g. 1280x720@30");
    } else if (arg == "--frames") {
      options.frames = Number("--frames", value(), 1, 10000000);
    } else if (arg == "--type") {
      options.type = value();
    } else if (arg == "--pixel-format") {
      options.pixelFormat = value();
    } else if (arg == "--quality") {
      options.quality = int(Number("--quality", value(), 0, 1024));
    } else if (arg == "--bitrate") {
      options.bitrate = int(Number("--bitrate", value(), 1, 1000000));
    } else if (arg == "--keyint") {
      options.keyint = int(Number("--keyint", value(), 1, 100000));
    } else if (arg == "--force-keyframe-every") {
      options.forceEvery = int(Number("--force-keyframe-every", value(), 1, 100000));
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      Fail("unknown option " + arg + " (see --help)");
    } else if (options.input.empty()) {
      options.input = arg;
    } else {
      Fail("more than one input file");
    }
  }
  if (options.output.empty()) Fail("no output file (-o OUTPUT.h264)");
  if (options.input.empty() == (options.patternWidth == 0)) Fail("give either an input file or --test-pattern");
  if (options.patternWidth && options.frames < 0) options.frames = 100;
  return options;
}

int SettingsType(const std::string& name) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"avi", kOutputAVI}, {"mp4", kOutputMP4}, {"mov", kOutputMOV},
                {"flv", kOutputFLV}, {"m2ts", kOutputM2TS}, {"mkv", kOutputMKV}};
  for (const auto& entry : kTypes)
    if (name == entry.name) return entry.type;
  Fail("unknown --type " + name + " (avi, mp4, mov, flv, m2ts or mkv)");
}

pixelformat_t PixelFormat(const std::string& name) {
  if (name == "bgra") return PF_B8G8R8A8;
  if (name == "rgb24") return PF_B8G8R8;
  if (name == "yuyv422") return PF_YUYV422;
  if (name == "yuv420p") return PF_YUV420P;
  Fail("unknown --pixel-format " + name + " (bgra, rgb24, yuyv422 or yuv420p)");
}

// A moving test picture: gradients, a sweeping bar and colour fields.
void MakePattern(LImageBuffer& picture, long index) {
  int width = picture.width, height = picture.height;
  uint8_t* luma = picture.Plane(0);
  uint8_t* u = picture.Plane(1);
  uint8_t* v = picture.Plane(2);
  int bar = int((index * 7) % width);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      luma[size_t(y) * picture.stride + size_t(x)] =
          uint8_t(std::abs(x - bar) < width / 32 ? 235 : 16 + ((x + y + int(index) * 3) * 219 / (width + height)) % 220);
  for (uint32_t y = 0; y < picture.ChromaRows(); ++y)
    for (uint32_t x = 0; x < picture.strideU; ++x) {
      u[size_t(y) * picture.strideU + x] = uint8_t(128 + int(x * 100 / picture.strideU) - 50);
      v[size_t(y) * picture.strideV + x] = uint8_t(128 + int(y * 100 / picture.ChromaRows()) - 50 + int(index % 20));
    }
}

// Writes the stream: packets in Annex-B form as they are; length-prefixed ones converted, with
// the record's SPS and PPS before every key frame.
class AnnexBWriter {
 public:
  explicit AnnexBWriter(FILE* output) : file(output) {}
  void SetRecord(const std::string& record) {
    std::vector<unsigned char> sps, pps;
    LParseAVCConfiguration(reinterpret_cast<const unsigned char*>(record.data()), record.size(), lengthSize, sps, pps);
    parameterSets = sps;
    parameterSets.insert(parameterSets.end(), pps.begin(), pps.end());
  }
  void Write(const std::string& bytes, bool keyFrame, bool lengthPrefixed) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!lengthPrefixed) {
      Put(data, bytes.size());
      return;
    }
    static const unsigned char kStartCode[4] = {0, 0, 0, 1};
    std::vector<unsigned char> converted;
    if (keyFrame) converted = parameterSets;
    LAppendAnnexBUnits(converted, data, bytes.size(), lengthSize, kStartCode, sizeof kStartCode);
    Put(converted.data(), converted.size());
  }
  bool failed = false;

 private:
  void Put(const unsigned char* data, size_t size) {
    if (size && std::fwrite(data, 1, size, file) != size) failed = true;
  }
  FILE* file;
  std::vector<unsigned char> parameterSets;
  uint8_t lengthSize = 4;
};

void ShowProgress(long done, long total, double seconds) {
  double rate = seconds > 0 ? done / seconds : 0;
  int filled = total > 0 ? int(30 * done / total) : 0;
  std::fprintf(stderr, "\r[%.*s%*s] %ld%s frames  %.1f fps ", filled, "##############################", 30 - filled, "",
               done, total > 0 ? ("/" + std::to_string(total)).c_str() : "", rate);
}

}  // namespace

int main(int argc, char** argv) {
  LKeepFreedPicturesMapped();
  Options options = Parse(argc, argv);
  int settingsType = SettingsType(options.type);
  pixelformat_t sendFormat = PixelFormat(options.pixelFormat);

  LY4MReader reader;
  int width = options.patternWidth, height = options.patternHeight;
  double frameRate = options.patternRate;
  std::string error;
  if (!options.input.empty()) {
    if (!reader.Open(options.input, error)) Fail(error);
    width = reader.width, height = reader.height, frameRate = reader.frameRate;
  }
  // The channel's folder is checked first: without it nothing may be launched or written.
  std::string folderProblem = LXpcServiceFolderProblem();
  if (!folderProblem.empty()) Fail("cannot use the service folder: " + folderProblem);
  // Close-on-exec ("e"): a helper launched from here must not hold the output open.
  FILE* output = std::fopen(options.output.c_str(), "wbe");
  if (!output) Fail("cannot write " + options.output + ": " + std::strerror(errno));

  // The codec block: the type's defaults with what the options change.
  LVideoOutputSettings settings;
  settings.LoadPreset(settingsType, LRecord());
  LVideoOutputSettings::tagCodecData codecData;
  settings.GetFFMPEGCodecData(codecData);
  if (options.quality >= 0) codecData.qtv.quality = options.quality;
  codecData.qtv.useAverageBitrate = options.bitrate > 0;
  if (options.bitrate > 0) codecData.qtv.averageBitrate = options.bitrate;
  codecData.qtv.useKeyFrameInterval = options.keyint > 0;
  if (options.keyint > 0) codecData.qtv.maxKeyFrameInterval = options.keyint;

  // The helper serves only while an editor runs: this program is the editor now.
  LRegisterRunningApplication(kEditorBundleIdentifier, kEditorLocalizedName);
  LEditorSession session;
  bool lengthPrefixed = settingsType == kOutputMP4 || settingsType == kOutputMOV;
  AnnexBWriter writer(output);
  session.onExtraData = [&](const std::string& record) { writer.SetRecord(record); };
  session.onPacket = [&](const std::string& bytes, int64_t, int32_t flags) {
    writer.Write(bytes, (flags & 1) != 0, lengthPrefixed);
  };
  if (!session.Connect(error)) Fail(error);
  gSession = &session;

  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(sendFormat, width, height);
  format.frameRate = frameRate;
  format.aspectRatio = {1, 1};
  if (!session.Create(settingsType, codecData, format, error)) Fail(error);
  if (format.format != sendFormat) Fail("the helper asks for another pixel format than --pixel-format");

  LImageBuffer source(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  LImageBuffer sent(LImageFormat::WithDefaultPitches(sendFormat, width, height));
  if (!source.AllocateStorage() || !sent.AllocateStorage()) Fail("not enough memory for a picture");
  bool progress = !options.quiet && isatty(2);
  auto start = std::chrono::steady_clock::now();
  long index = 0;
  for (; options.frames < 0 || index < options.frames; ++index) {
    if (options.input.empty()) {
      MakePattern(source, index);
    } else {
      if (source.CalculateBufferSize() < reader.FrameBytes()) Fail("picture sizes do not agree");
      if (!reader.ReadFrame(source.Data(), error)) {
        if (!error.empty()) Fail(error);
        break;
      }
    }
    const LImageBuffer* frame = &source;
    if (sendFormat == PF_YUYV422) {
      LConvertYUV420PToYUYV422(sent, source);
      frame = &sent;
    } else if (sendFormat != PF_YUV420P) {
      LConvertPixelFormat(sent, source);
      frame = &sent;
    }
    int position = int(double(index) * 1000.0 / frameRate + 0.5);
    bool force = options.forceEvery > 0 && index > 0 && index % options.forceEvery == 0;
    if (!session.SendFrame(frame->Format(), frame->Data(), frame->CalculateBufferSize(), position, force, error)) Fail(error);
    if (progress && index % 5 == 0)
      ShowProgress(index + 1, options.frames, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!session.Flush(error)) Fail(error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (progress) ShowProgress(index, index, seconds), std::fputc('\n', stderr);
  if (!session.Destroy(error)) Fail(error);
  session.ShutdownIfLaunched();
  LUnregisterRunningApplication();
  if (std::fclose(output) != 0 || writer.failed) Fail("could not write all of " + options.output);
  if (!options.quiet)
    std::fprintf(stderr, "vh-encode: %ld frames in %.2f s (%.1f fps) → %s\n", index, seconds, seconds > 0 ? index / seconds : 0.0,
                 options.output.c_str());
  return 0;
}
