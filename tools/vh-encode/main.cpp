// vh-encode: the editor's side, for people and tests. Reads any media file FFmpeg reads (a
// YUV4MPEG2 clip the fast way), or makes a test pattern, drives the helper over the message
// channel, and writes what comes back: an Annex-B H.264 stream, or a media file with sound in the
// container the output's name asks for.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "sound/LConvertChannels.h"
#include "sound/LSoundFiles.h"
#include "sound/LSoundTime.h"
#include "sound/LSoundTone.h"
#include "codecs/LCodecSoundFiles.h"
#include "storage/LRecord.h"
#include "tools/vh-encode/LEditorSession.h"
#include "tools/vh-encode/LMediaInput.h"
#include "mediafile/LMediaSoundSource.h"
#include "tools/vh-encode/LY4MReader.h"

namespace {

constexpr const char* kUsage =
    "usage: vh-encode [options] INPUT -o OUTPUT\n"
    "\n"
    "Encodes a clip through the videohelper service: any file FFmpeg reads (MP4, MOV, MKV, AVI,\n"
    "MPEG-TS …; its video stream decoded and converted to 8-bit 4:2:0, BT.601, limited range, with\n"
    "its sound) or a YUV4MPEG2 clip (4:2:0, read as it is). The output's name chooses the file:\n"
    ".h264 an Annex-B H.264 stream; .mp4 .m4v .mov .mkv .flv (sound as AAC), .avi (MP3) and\n"
    ".m2ts/.mts (BDAV with LPCM sound and its clip information) a media file. The frame rate and\n"
    "the sample aspect ratio are the input's; MP4, MOV, MKV and FLV keep each picture's time (a\n"
    "variable rate stays variable), AVI and BDAV hold a constant rate (pictures repeated into gaps\n"
    "or dropped where two meet: the summary counts them). The helper is started when nobody serves\n"
    "it, and ended again. Outputs appear only when complete: a failed write or a stop (Ctrl-C,\n"
    "SIGTERM, SIGHUP: exit status 128 + signal) leaves no file, and no output may be an input or\n"
    "another output. A damaged input is decoded as far as it can be: the output holds the pictures\n"
    "before the damage and vh-encode says where it lies and exits with status 1, or with\n"
    "--keep-going reads on past it (status 0, the damage listed).\n"
    "\n"
    "  -o, --output FILE             where the result goes (required)\n"
    "  --audio FILE                  the sound from a file vhtool sound reads (WAVE, MP3, VOX)\n"
    "                                instead of the input's\n"
    "  --audio-track N               the input's Nth sound track (1 = the first; default: the\n"
    "                                input's default track)\n"
    "  --tone HZ                     a sine tone at -12 dBFS as the sound\n"
    "  --no-audio                    no sound\n"
    "  --audio-bitrate KBPS          MP3's or AAC's bit rate\n"
    "  --start TIME                  begin at the first picture at or after TIME (seconds, 12.5, or\n"
    "                                H:MM:SS.mmm, from the first picture); the sound is cut there too\n"
    "  --duration TIME               end before TIME after the start\n"
    "  --keep-going                  read on past damage in the input\n"
    "  --clpi PATH                   where a BDAV stream's clip information goes (default beside it)\n"
    "  --test-pattern WxH[@FPS]      a generated moving picture instead of an input file\n"
    "  --frames N                    how many frames (of the pattern; at most N of a file)\n"
    "  --type avi|mp4|mov|flv|m2ts|mkv   the output settings type (default: the output's, else mp4)\n"
    "  --pixel-format bgra|rgb24|yuyv422|yuv420p   what is sent to the helper (default yuv420p)\n"
    "  --quality N                   0…1024 (512 normal, 768 high, 1024 lossless; default: the settings')\n"
    "  --bitrate KBPS                average bit rate instead of quality\n"
    "  --keyint N                    at most N frames between key frames\n"
    "  --force-keyframe-every N      ask for a key frame every N frames\n"
    "  --quiet                       no progress and no summary\n"
    "  -h, --help                    this text\n"
    "\n"
    "On a terminal vh-encode shows the frames done, the rate and the time left, and at the end a\n"
    "summary: what was read and how it was converted, the streams written, frames repeated or\n"
    "dropped.\n";

struct Options {
  std::string input, output, type, pixelFormat = "yuv420p", audio, clipInfo;
  double tone = 0;
  bool noAudio = false, keepGoing = false;
  int audioTrack = 0;  // 1 = the first; 0: the input's default
  double start = 0, duration = -1;  // seconds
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
      options.audio.clear(), options.tone = 0, options.noAudio = true;
    } else if (arg == "--audio-track") {
      options.audioTrack = int(Number("--audio-track", value(), 1, 1000));
    } else if (arg == "--start" || arg == "--duration") {
      const char* text = value();
      if (!*text || !LSoundTime::IsValid(text, false)) Fail(arg + " needs a time: seconds (12.5) or H:MM:SS.mmm");
      LSoundTime time;
      time.SetText(text);
      (arg == "--start" ? options.start : options.duration) = time.ms / 1000.0;
    } else if (arg == "--keep-going") {
      options.keepGoing = true;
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
  if (options.audioTrack > 0 && (!options.audio.empty() || options.tone > 0 || options.noAudio))
    Fail("--audio-track chooses the input's sound: not with --audio, --tone or --no-audio");
  if ((options.start > 0 || options.duration >= 0) && options.patternWidth) Fail("--start and --duration cut an input file");
  if (options.duration == 0) Fail("--duration needs a time above 0");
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
  int filled = total > 0 ? int(30 * std::min(done, total) / total) : 0;
  std::string left;
  if (total > done && rate > 0) {
    long remaining = std::lround((total - done) / rate);
    char text[32];
    std::snprintf(text, sizeof text, "  %ld:%02ld left", remaining / 60, remaining % 60);
    left = text;
  }
  std::fprintf(stderr, "\r[%.*s%*s] %ld%s frames  %.1f fps%s ", filled, "##############################", 30 - filled, "",
               done, total > 0 ? ("/" + std::to_string(total)).c_str() : "", rate, left.c_str());
}


// The pictures as they come back, turned into what the media file writer takes: Annex-B access
// units with the parameter sets before every key frame, and, for pictures of their own times, the
// time each was sent with (the helper gives pictures back in the order they were sent). The writer
// is set up when the decoder configuration arrives (before the first packet); both run on the
// connection's thread.
class ContainerOutput {
 public:
  struct Video {
    int width, height;
    LRational rate;
    LRational timeBase;  // of the pictures' times; {0, 0}: they follow at the rate
    LRational sampleAspect;
  };
  ContainerOutput(LMediaFileWriter& writer, const Video& video, const LSoundSource& sound, long audioBitRate,
                  bool lengthPrefixed)
      : writer(writer), video(video), sound(sound), audioBitRate(audioBitRate), lengthPrefixed(lengthPrefixed) {}

  // The time of the next picture sent, for pictures of their own times.
  void Expect(int64_t time) {
    std::lock_guard<std::mutex> hold(lock);
    times.push_back(time);
  }

  void SetRecord(const std::string& record) {
    std::vector<unsigned char> sps, pps;
    LParseAVCConfiguration(reinterpret_cast<const unsigned char*>(record.data()), record.size(), lengthSize, sps, pps);
    parameterSets = sps;
    parameterSets.insert(parameterSets.end(), pps.begin(), pps.end());
    if (started) return;
    started = true;
    bool ready = writer.SetVideo(video.width, video.height, video.rate, parameterSets) &&
                 (video.timeBase.den == 0 || writer.SetVideoTimeBase(video.timeBase)) &&
                 writer.SetSampleAspect(video.sampleAspect) &&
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
    int64_t time = 0;
    if (video.timeBase.den != 0) {
      std::lock_guard<std::mutex> hold(lock);
      if (times.empty()) return SetProblem("the helper gave back more pictures than it was sent");
      time = times.front();
      times.pop_front();
    }
    if (!writer.WriteVideo(unit, keyFrame, time)) SetProblem(writer.ErrorText());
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
  Video video;
  LSoundSource sound;
  long audioBitRate;
  bool lengthPrefixed;
  bool started = false;
  uint8_t lengthSize = 4;
  std::vector<unsigned char> parameterSets;
  std::mutex lock;
  std::deque<int64_t> times;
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

// Whether a file is a YUV4MPEG2 clip: a file by its first bytes, a pipe (which must not lose them)
// by its name. A file that cannot be read is left to the media reader to report.
bool IsY4M(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return LLowerExtension(path) == ".y4m";
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return false;
  char magic[10] = {};
  bool y4m = std::fread(magic, 1, sizeof magic, file) == sizeof magic && std::memcmp(magic, "YUV4MPEG2 ", 10) == 0;
  std::fclose(file);
  return y4m;
}

// The input's sound track `track` (1 = the first, 0 = the default one) as the sound; false when the
// input has no sound (and none was asked for by number).
bool OpenInputSound(const LMediaFileReader& reader, int track, LSoundSource& sound, uint32_t& channelMask) {
  std::vector<int> tracks = reader.SoundStreams();
  if (tracks.empty() && track == 0) return false;
  if (size_t(track) > tracks.size()) {
    std::string list;
    for (size_t i = 0; i < tracks.size(); ++i)
      list += (i ? ", " : "") + std::to_string(i + 1) + " " + reader.Demuxer().Streams()[size_t(tracks[i])].Describe();
    Fail(reader.Demuxer().Path() + ": no sound track " + std::to_string(track) + " (it has " +
         (tracks.empty() ? std::string("none") : list) + ")");
  }
  std::string error;
  sound = reader.OpenSound(track - 1, error);
  if (sound->error || !error.empty()) Fail(error + " (--no-audio leaves the sound out)");
  if (auto* media = dynamic_cast<const LMediaSoundSource*>(sound.Get())) channelMask = uint32_t(media->ChannelMask());
  return true;
}

// What was read from a media file and what became of it.
void PrintInputSummary(const LMediaInput& input, bool withItsSound) {
  const LMediaFileReader& reader = input.Reader();
  std::string streams;
  for (const LMediaDemuxer::Stream& stream : reader.Demuxer().Streams())
    streams += (streams.empty() ? "" : "; ") + stream.Describe();
  std::fprintf(stderr, "  input: %s (%s)\n", reader.Demuxer().Path().c_str(), streams.c_str());
  std::fprintf(stderr, "  pictures: %s\n", reader.ConversionText().c_str());
  if (input.Repeated() || input.Dropped()) {
    LRational rate = reader.FrameRate();
    std::fprintf(stderr, "  %lld frames repeated, %lld dropped (to a constant %.6g fps)\n", (long long)input.Repeated(),
                 (long long)input.Dropped(), double(rate.num) / rate.den);
  }
  if (!withItsSound && !reader.SoundStreams().empty()) std::fprintf(stderr, "  the input's sound is not used\n");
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

  // A YUV4MPEG2 clip is read as it is; any other file through FFmpeg.
  bool y4m = !options.input.empty() && IsY4M(options.input);
  LY4MReader reader;
  LMediaInput mediaInput;
  int width = options.patternWidth, height = options.patternHeight;
  double frameRate = options.patternRate;
  LRational rate = LDoubleToRational(frameRate, 1001000), sampleAspect = {1, 1}, timeBase = {0, 0};
  if (y4m) {
    if (!reader.Open(options.input, error)) Fail(error);
    width = reader.width, height = reader.height, frameRate = reader.frameRate;
    rate = LDoubleToRational(frameRate, 1001000);
  } else if (!options.input.empty()) {
    bool constantRate = rawStream || !LMediaFileWriter::CarriesTimes(container);
    if (!mediaInput.Open(options.input, {options.start, options.duration, constantRate, options.keepGoing}, error)) Fail(error);
    width = mediaInput.Reader().Width(), height = mediaInput.Reader().Height();
    rate = mediaInput.Reader().FrameRate(), sampleAspect = mediaInput.Reader().SampleAspect();
    frameRate = double(rate.num) / rate.den;
    if (!constantRate) timeBase = mediaInput.Reader().TimeBase();
  }
  if (!LMediaFileWriter::CheckFrameRate(rate, error)) Fail(options.input + ": " + error);
  LSoundSource sound(nullptr);
  sound.Close();
  bool withSound = false;
  uint32_t channelMask = 0;
  if (!options.audio.empty()) {
    LSoundFileInput input;
    bool usage = false;
    LRegisterCodecSoundFiles();
    if (!LOpenSoundFile(options.audio, LRawDescription(), input, error, usage)) Fail(error);
    sound = input.source;
    channelMask = input.channelMask;
    // The sound lines up with the input from its start: a cut takes the same part of it.
    if (options.start > 0) sound->Seek(std::llround(options.start * sound->sampleRate));
    withSound = true;
  } else if (options.tone > 0) {
    sound = LSoundSource(new LSRCTone(48000, 2, options.tone, -12));
    withSound = true;
  } else if (!options.input.empty() && !y4m && !options.noAudio && !rawStream) {
    withSound = OpenInputSound(mediaInput.Reader(), options.audioTrack, sound, channelMask);
  }
  // More channels than the container's codec holds are mixed down to stereo by their layout.
  int mixedFrom = 0;
  if (withSound && !rawStream && !LMediaFileWriter::HoldsChannels(container, sound->channels)) {
    mixedFrom = sound->channels;
    LSPConvChannels(2, channelMask).OpenSource(sound);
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
  ContainerOutput mediaOutput(writer, {width, height, rate, timeBase, sampleAspect}, withSound ? sound : LSoundSource(),
                              options.audioBitRate, lengthPrefixed);
  session.onExtraData = [&](const std::string& record) {
    if (rawStream) stream.SetRecord(record);
    else mediaOutput.SetRecord(record);
  };
  session.onPacket = [&](const std::string& bytes, int64_t, int32_t flags) {
    if (rawStream) stream.Write(bytes, (flags & 1) != 0, lengthPrefixed);
    else mediaOutput.Write(bytes, (flags & 1) != 0);
  };
  if (!session.Connect(error)) Fail(error);
  gSession = &session;

  LVideoFormat format;
  static_cast<LImageFormat&>(format) = LImageFormat::WithDefaultPitches(sendFormat, width, height);
  format.frameRate = frameRate;
  format.aspectRatio = {int32_t(int64_t(width) * sampleAspect.num), int32_t(int64_t(height) * sampleAspect.den)};
  format.aspectRatio.Simplify();
  if (!session.Create(settingsType, codecData, format, error)) Fail(error);
  if (format.format != sendFormat) Fail("the helper asks for another pixel format than --pixel-format");

  LImageBuffer source(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  LImageBuffer sent(LImageFormat::WithDefaultPitches(sendFormat, width, height));
  if (!source.AllocateStorage() || !sent.AllocateStorage()) Fail("not enough memory for a picture");
  bool progress = !options.quiet && isatty(2);
  long total = options.frames;
  if (y4m) {
    // A cut of a YUV4MPEG2 clip counts frames at its rate.
    for (long skip = std::lround(options.start * frameRate); skip > 0; --skip)
      if (!reader.ReadFrame(source.Data(), error)) Fail(error.empty() ? options.input + ": nothing from --start on" : error);
    if (options.duration > 0) {
      long most = std::max(1L, std::lround(options.duration * frameRate));
      total = total < 0 ? most : std::min(total, most);
    }
  } else if (!options.input.empty()) {
    long expected = long(mediaInput.ExpectedPictures());
    if (total < 0 && expected > 0) total = expected;
  }
  auto start = std::chrono::steady_clock::now();
  long index = 0;
  std::string stoppedAt;  // the input's damage that ended reading
  for (; options.frames < 0 || index < options.frames; ++index) {
    const LImageBuffer* frame = &source;
    if (options.input.empty()) {
      MakePattern(source, index);
    } else if (y4m) {
      if (total >= 0 && index >= total) break;
      if (source.CalculateBufferSize() < reader.FrameBytes()) Fail("picture sizes do not agree");
      if (!reader.ReadFrame(source.Data(), error)) {
        if (!error.empty()) Fail(error);
        break;
      }
    } else {
      LImageBuffer* picture = nullptr;
      int64_t time = 0;
      if (!mediaInput.Next(picture, time, stoppedAt)) break;
      frame = picture;
      if (timeBase.den != 0) mediaOutput.Expect(time);
    }
    if (sendFormat == PF_YUYV422) {
      LConvertYUV420PToYUYV422(sent, *frame);
      frame = &sent;
    } else if (sendFormat != PF_YUV420P) {
      LConvertPixelFormat(sent, *frame);
      frame = &sent;
    }
    int position = int(double(index) * 1000.0 / frameRate + 0.5);
    bool force = options.forceEvery > 0 && index > 0 && index % options.forceEvery == 0;
    if (!session.SendFrame(frame->Format(), frame->Data(), frame->CalculateBufferSize(), position, force, error)) Fail(error);
    if (!rawStream && !mediaOutput.Problem().empty()) Fail(mediaOutput.Problem());
    if (progress && index % 5 == 0)
      ShowProgress(index + 1, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
    if (!mediaOutput.Problem().empty()) Fail(mediaOutput.Problem());
    if (!writer.Finish()) Fail(writer.ErrorText());
    gWriter = nullptr;
    for (const std::string& warning : writer.Warnings()) std::fprintf(stderr, "vh-encode: warning: %s\n", warning.c_str());
  }
  session.ShutdownIfLaunched();
  LUnregisterRunningApplication();
  if (!options.quiet) {
    std::fprintf(stderr, "vh-encode: %ld frames in %.2f s (%.1f fps) → %s\n", index, seconds, seconds > 0 ? index / seconds : 0.0,
                 options.output.c_str());
    if (!options.input.empty() && !y4m) PrintInputSummary(mediaInput, withSound && options.audio.empty() && options.tone <= 0);
    for (const LMediaFileWriter::StreamReport& report : writer.Reports()) {
      if (rawStream) break;
      std::fprintf(stderr, "  %s: %lld %s, %.3f s, %llu bytes\n", report.kind.c_str(), (long long)report.units,
                   report.kind.rfind("video", 0) == 0 ? "frames" : "samples", report.seconds,
                   (unsigned long long)report.bytes);
    }
    if (mixedFrom > 0) std::fprintf(stderr, "  sound: %d channels mixed down to stereo\n", mixedFrom);
  }
  if (!options.input.empty() && !y4m) {
    const LMediaFileReader& reader = mediaInput.Reader();
    for (const LMediaFileReader::Damage& before : reader.LeadIn())
      std::fprintf(stderr, "vh-encode: warning: %s: before its first picture (%.3f s), %s\n", reader.Demuxer().Path().c_str(),
                   reader.Video().Seconds(reader.Origin()), before.Describe().c_str());
  }
  for (const std::string& damage : mediaInput.Damage()) std::fprintf(stderr, "vh-encode: warning: %s\n", damage.c_str());
  if (!stoppedAt.empty()) {
    std::fprintf(stderr, "vh-encode: %s; %s holds the %ld frames before it\n", stoppedAt.c_str(), options.output.c_str(), index);
    return 1;
  }
  return 0;
}
