// vh-encode: the editor's side, for people and tests. Reads a YUV4MPEG2 clip (or makes a test
// pattern), drives the helper over the message channel, and writes what comes back: an Annex-B
// H.264 stream, or a media file with sound in the container the output's name asks for.

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediafile/LMediaFileWriter.h"
#include "foundation/LFileName.h"
#include "foundation/LImageBuffer.h"
#include "foundation/LRational.h"
#include "helper/LHelperProcess.h"
#include "helper/LVideoHelper.h"
#include "image/LConvertPixelFormat.h"
#include "image/LConvertYUYV.h"
#include "mux/LClipInfoFile.h"
#include "platform/application/LApplication.h"
#include "platform/files/LFileIdentity.h"
#include "platform/files/LStopCleanup.h"
#include "platform/files/LTemporaryOutput.h"
#include "platform/xpc/LXpcService.h"
#include "quicktime/LAVCConfiguration.h"
#include "sound/LSoundFiles.h"
#include "sound/LSoundTone.h"
#include "codecs/LCodecSoundFiles.h"
#include "storage/LRecord.h"
#include "tools/vh-encode/LEditorSession.h"
#include "tools/vh-encode/LY4MReader.h"

namespace {

constexpr const char* kUsage =
    "usage: vh-encode [options] [INPUT.y4m] -o OUTPUT\n"
    "\n"
    "Encodes a YUV4MPEG2 clip (4:2:0) through the videohelper service. The output's name chooses\n"
    "the file: .h264 an Annex-B H.264 stream; .mp4 .m4v .mov .mkv .flv (sound as AAC), .avi (MP3)\n"
    "and .m2ts/.mts (BDAV with LPCM sound and its clip information) a media file. The helper is\n"
    "started when nobody serves it, and ended again. Outputs appear only when complete: a failed\n"
    "write or a stop (Ctrl-C, SIGTERM, SIGHUP: exit status 128 + signal) leaves no file, and no\n"
    "output may be an input or another output.\n"
    "\n"
    "  -o, --output FILE             where the result goes (required)\n"
    "  --audio FILE                  sound from a file vhtool sound reads (WAVE, VOX)\n"
    "  --tone HZ                     a sine tone at -12 dBFS as the sound\n"
    "  --no-audio                    no sound (the default without --audio or --tone)\n"
    "  --audio-bitrate KBPS          MP3's or AAC's bit rate\n"
    "  --clpi PATH                   where a BDAV stream's clip information goes (default beside it)\n"
    "  --test-pattern WxH[@FPS]      a generated moving picture instead of an input file\n"
    "  --frames N                    how many frames (of the pattern; at most N of a file)\n"
    "  --type avi|mp4|mov|flv|m2ts|mkv   the output settings type (default: the output's, else mp4)\n"
    "  --pixel-format bgra|rgb24|yuyv422|yuv420p   what is sent to the helper (default yuv420p)\n"
    "  --quality N                   0…1024 (512 normal, 768 high, 1024 lossless; default: the settings')\n"
    "  --bitrate KBPS                average bit rate instead of quality\n"
    "  --keyint N                    at most N frames between key frames\n"
    "  --force-keyframe-every N      ask for a key frame every N frames\n"
    "  --quiet                       no progress\n"
    "  -h, --help                    this text\n";

struct Options {
  std::string input, output, type, pixelFormat = "yuv420p", audio, clipInfo;
  double tone = 0;
  long audioBitRate = 0;
  int patternWidth = 0, patternHeight = 0;
  double patternRate = 25.0;
  long frames = -1;
  int quality = -1, bitrate = 0, keyint = 0, forceEvery = 0;
  bool quiet = false;
};

LEditorSession* gSession = nullptr;  // once connected: a helper this run started is ended on failure too
LMediaFileWriter* gWriter = nullptr;  // its unfinished file goes on failure
LTemporaryOutput* gStream = nullptr;  // the raw stream being written: it goes on failure

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "\nvh-encode: %s\n", message.c_str());
  if (gWriter) gWriter->Abandon();
  if (gStream) ::unlink(gStream->Path().c_str());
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
    } else if (arg == "--audio") {
      options.audio = value();
    } else if (arg == "--tone") {
      options.tone = double(Number("--tone", value(), 1, 20000));
    } else if (arg == "--no-audio") {
      options.audio.clear(), options.tone = 0;
    } else if (arg == "--audio-bitrate") {
      options.audioBitRate = Number("--audio-bitrate", value(), 8, 640);
    } else if (arg == "--clpi") {
      options.clipInfo = value();
    } else if (!arg.empty() && arg[0] == '-') {
      Fail("unknown option " + arg + " (see --help)");
    } else if (options.input.empty()) {
      options.input = arg;
    } else {
      Fail("more than one input file");
    }
  }
  if (options.output.empty()) Fail("no output file (-o OUTPUT.h264, .mp4, .mkv …)");
  if (!options.audio.empty() && options.tone > 0) Fail("--audio or --tone, not both");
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


// The pictures as they come back, turned into what the media file writer takes: Annex-B access
// units with the parameter sets before every key frame. The writer is set up when the decoder
// configuration arrives (before the first packet); both run on the connection's thread.
class ContainerOutput {
 public:
  ContainerOutput(LMediaFileWriter& writer, int width, int height, LRational rate, const LSoundSource& sound,
                  long audioBitRate, bool lengthPrefixed)
      : writer(writer), width(width), height(height), rate(rate), sound(sound), audioBitRate(audioBitRate),
        lengthPrefixed(lengthPrefixed) {}

  void SetRecord(const std::string& record) {
    std::vector<unsigned char> sps, pps;
    LParseAVCConfiguration(reinterpret_cast<const unsigned char*>(record.data()), record.size(), lengthSize, sps, pps);
    parameterSets = sps;
    parameterSets.insert(parameterSets.end(), pps.begin(), pps.end());
    if (started) return;
    started = true;
    bool ready = writer.SetVideo(width, height, rate, parameterSets) &&
                 (!sound.Get() || sound->error || writer.SetSound(sound, audioBitRate)) && writer.Start();
    if (!ready) SetProblem(writer.ErrorText());
  }

  void Write(const std::string& bytes, bool keyFrame) {
    if (!Problem().empty()) return;
    if (!started) return SetProblem("a picture came before the decoder configuration");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<unsigned char> unit;
    static const unsigned char kStartCode[4] = {0, 0, 0, 1};
    if (keyFrame) unit = parameterSets;
    if (lengthPrefixed) {
      LAppendAnnexBUnits(unit, data, bytes.size(), lengthSize, kStartCode, sizeof kStartCode);
    } else {
      unit.insert(unit.end(), data, data + bytes.size());
    }
    if (!writer.WriteVideo(unit, keyFrame)) SetProblem(writer.ErrorText());
  }

  std::string Problem() {
    std::lock_guard<std::mutex> hold(lock);
    return problem;
  }

 private:
  void SetProblem(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    if (problem.empty()) problem = text;
  }

  LMediaFileWriter& writer;
  int width, height;
  LRational rate;
  LSoundSource sound;
  long audioBitRate;
  bool lengthPrefixed;
  bool started = false;
  uint8_t lengthSize = 4;
  std::vector<unsigned char> parameterSets;
  std::mutex lock;
  std::string problem;
};

bool IsRawStreamName(const std::string& path) {
  std::string extension = LLowerExtension(path);
  return extension == ".h264" || extension == ".264" || extension == ".h26l";
}

// The settings type that goes with a container's name (MP4 for names of no container).
std::string TypeForOutput(const std::string& path) {
  std::string extension = LLowerExtension(path);
  if (extension == ".m4v") return "mp4";
  if (extension == ".mts") return "m2ts";
  for (const char* type : {"mov", "mkv", "flv", "avi", "m2ts"})
    if (extension == std::string(".") + type) return type;
  return "mp4";
}

}  // namespace

int main(int argc, char** argv) {
  LKeepFreedPicturesMapped();
  // A stop removes the files being written; a file size limit is a write error like any other.
  LInstallStopHandlers();
  Options options = Parse(argc, argv);
  bool rawStream = IsRawStreamName(options.output);
  LMediaFileWriter::Container container = LMediaFileWriter::kFFmpeg;
  std::string error;
  if (!rawStream && !LMediaFileWriter::ContainerFor(options.output, container, error)) Fail(error);
  if (rawStream && (!options.audio.empty() || options.tone > 0)) Fail("a .h264 stream has no sound: name a container");
  if (!options.clipInfo.empty() && (rawStream || container != LMediaFileWriter::kBDAV))
    Fail("--clpi goes with a .m2ts output only");
  // Before anything is written: no output may be an input, nor two outputs one file.
  std::vector<LFileRole> inputs, outputs = {{"the output", options.output}};
  if (!options.input.empty()) inputs.push_back({"the input", options.input});
  if (!options.audio.empty()) inputs.push_back({"the sound", options.audio});
  if (!rawStream && container == LMediaFileWriter::kBDAV)
    outputs.push_back({"the clip information file", options.clipInfo.empty() ? LClipInfoPath(options.output) : options.clipInfo});
  std::string clash = LFindFileClash(inputs, outputs);
  if (!clash.empty()) Fail(clash);
  if (options.type.empty()) options.type = rawStream ? "mp4" : TypeForOutput(options.output);
  int settingsType = SettingsType(options.type);
  pixelformat_t sendFormat = PixelFormat(options.pixelFormat);

  LY4MReader reader;
  int width = options.patternWidth, height = options.patternHeight;
  double frameRate = options.patternRate;
  if (!options.input.empty()) {
    if (!reader.Open(options.input, error)) Fail(error);
    width = reader.width, height = reader.height, frameRate = reader.frameRate;
  }
  LSoundSource sound(nullptr);
  sound.Close();
  bool withSound = false;
  if (!options.audio.empty()) {
    LSoundFileInput input;
    bool usage = false;
    LRegisterCodecSoundFiles();
    if (!LOpenSoundFile(options.audio, LRawDescription(), input, error, usage)) Fail(error);
    sound = input.source;
    withSound = true;
  } else if (options.tone > 0) {
    sound = LSoundSource(new LSRCTone(48000, 2, options.tone, -12));
    withSound = true;
  }
  // The channel's folder is checked first: without it nothing may be launched or written.
  std::string folderProblem = LXpcServiceFolderProblem();
  if (!folderProblem.empty()) Fail("cannot use the service folder: " + folderProblem);
  LMediaFileWriter writer;
  FILE* output = nullptr;
  std::unique_ptr<LTemporaryOutput> streamFile;
  if (rawStream) {
    // Under a temporary name (opened close-on-exec: a helper launched from here must not hold it).
    streamFile = std::make_unique<LTemporaryOutput>(options.output);
    int descriptor = streamFile->TakeDescriptor();
    output = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (!output) Fail("cannot write " + options.output + ": " + std::strerror(errno));
    gStream = streamFile.get();
  } else {
    if (!writer.Open(options.output, options.clipInfo)) Fail(writer.ErrorText());
    gWriter = &writer;
  }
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
  AnnexBWriter stream(output);
  ContainerOutput media(writer, width, height, LDoubleToRational(frameRate, 1001000), withSound ? sound : LSoundSource(),
                        options.audioBitRate, lengthPrefixed);
  session.onExtraData = [&](const std::string& record) {
    if (rawStream) stream.SetRecord(record);
    else media.SetRecord(record);
  };
  session.onPacket = [&](const std::string& bytes, int64_t, int32_t flags) {
    if (rawStream) stream.Write(bytes, (flags & 1) != 0, lengthPrefixed);
    else media.Write(bytes, (flags & 1) != 0);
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
    if (!rawStream && !media.Problem().empty()) Fail(media.Problem());
    if (progress && index % 5 == 0)
      ShowProgress(index + 1, options.frames, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!session.Flush(error)) Fail(error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (progress) ShowProgress(index, index, seconds), std::fputc('\n', stderr);
  if (!session.Destroy(error)) Fail(error);
  if (rawStream) {
    bool closed = std::fclose(output) == 0;
    if (!closed || stream.failed) Fail(options.output + ": " + std::strerror(errno));
    if (!streamFile->Commit()) Fail("cannot rename the file to " + options.output + ": " + std::strerror(errno));
    gStream = nullptr;
  } else {
    if (!media.Problem().empty()) Fail(media.Problem());
    if (!writer.Finish()) Fail(writer.ErrorText());
    gWriter = nullptr;
    for (const std::string& warning : writer.Warnings()) std::fprintf(stderr, "vh-encode: warning: %s\n", warning.c_str());
  }
  session.ShutdownIfLaunched();
  LUnregisterRunningApplication();
  if (!options.quiet) {
    std::fprintf(stderr, "vh-encode: %ld frames in %.2f s (%.1f fps) → %s\n", index, seconds, seconds > 0 ? index / seconds : 0.0,
                 options.output.c_str());
    for (const LMediaFileWriter::StreamReport& report : writer.Reports()) {
      if (rawStream) break;
      std::fprintf(stderr, "  %s: %lld %s, %.3f s, %llu bytes\n", report.kind.c_str(), (long long)report.units,
                   report.kind.rfind("video", 0) == 0 ? "frames" : "samples", report.seconds,
                   (unsigned long long)report.bytes);
    }
  }
  return 0;
}
