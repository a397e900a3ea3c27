// vh-encode: the editor's side, for people and tests. Reads any media file FFmpeg reads (a
// YUV4MPEG2 clip the fast way), or makes a test pattern, drives the helper over the message
// channel, and writes what comes back: an Annex-B H.264 stream, or a media file with sound in the
// container the output's name asks for.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/LCodecSoundFiles.h"
#include "foundation/LFileName.h"
#include "foundation/LImageBuffer.h"
#include "foundation/LRational.h"
#include "helper/LHelperProcess.h"
#include "helper/LVideoHelper.h"
#include "image/LConvertPixelFormat.h"
#include "image/LConvertYUVRange.h"
#include "image/LConvertYUYV.h"
#include "mediafile/LMediaFileWriter.h"
#include "mediafile/LMediaSoundSource.h"
#include "mux/LClipInfoFile.h"
#include "platform/application/LApplication.h"
#include "platform/files/LFileIdentity.h"
#include "platform/files/LStopCleanup.h"
#include "platform/files/LTemporaryOutput.h"
#include "platform/xpc/LXpcService.h"
#include "quicktime/LAVCConfiguration.h"
#include "quicktime/LVideoEncoderQuickTime.h"
#include "sound/LConvertChannels.h"
#include "sound/LSoundFiles.h"
#include "sound/LSoundTone.h"
#include "tools/common/LCommandLine.h"
#include "tools/common/LProgressMeter.h"
#include "tools/common/LToolFiles.h"
#include "tools/vh-encode/EncodeOptions.h"
#include "tools/vh-encode/LMediaInput.h"
#include "tools/vh-encode/LY4MReader.h"
#include "videohelper/client.h"

namespace {

videohelper_client* gClient = nullptr;  // once connected: a helper this run started is ended on failure too
LMediaFileWriter* gWriter = nullptr;  // its unfinished file goes on failure
LTemporaryOutput* gStream = nullptr;  // the raw stream being written: it goes on failure
LProgressMeter* gProgress = nullptr;  // its line is cleared before an error

[[noreturn]] void Fail(const std::string& message) {
  if (gProgress) gProgress->Clear();
  std::fprintf(stderr, "vh-encode: %s\n", message.c_str());
  if (gWriter) gWriter->Abandon();
  if (gStream) ::unlink(gStream->Path().c_str());
  if (gClient && videohelper_client_started_helper(gClient)) videohelper_client_shutdown_helper(gClient);
  std::_Exit(kExitFailed);
}

// A mistake of the command line, found before any work.
[[noreturn]] void FailUsage(const std::string& message) {
  std::fprintf(stderr, "vh-encode: %s; see vh-encode --help\n", message.c_str());
  std::_Exit(kExitUsage);
}

int SettingsType(const std::string& name) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"avi", kOutputAVI}, {"mp4", kOutputMP4}, {"mov", kOutputMOV},
                {"flv", kOutputFLV}, {"m2ts", kOutputM2TS}, {"mkv", kOutputMKV}};
  for (const auto& entry : kTypes)
    if (name == entry.name) return entry.type;
  FailUsage("unknown --type " + name + " (avi, mp4, mov, flv, m2ts or mkv)");
}

pixelformat_t PixelFormat(const std::string& name) {
  if (name == "bgra") return PF_B8G8R8A8;
  if (name == "rgb24") return PF_B8G8R8;
  if (name == "yuyv422") return PF_YUYV422;
  if (name == "yuv420p") return PF_YUV420P;
  FailUsage("unknown --pixel-format " + name + " (bgra, rgb24, yuyv422 or yuv420p)");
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


// The pictures as they come back, turned into what the media file writer takes: Annex-B access
// units with the parameter sets before every key frame, and, for pictures of their own times, the
// times they were sent with. The writer is set up when the decoder configuration arrives (before
// the first packet); both run on the connection's thread.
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
    if (firstTime == LMediaDemuxer::kNoTime) firstTime = time;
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

  // pts and dts count frames. Annex-B packets come with their parameter sets before every key
  // frame; length-prefixed ones are given them here.
  void Write(const std::string& bytes, bool keyFrame, int64_t pts, int64_t dts) {
    if (!Problem().empty()) return;
    if (!started) return SetProblem("a picture came before the decoder configuration");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::vector<unsigned char> unit;
    static const unsigned char kStartCode[4] = {0, 0, 0, 1};
    if (lengthPrefixed) {
      if (keyFrame) unit = parameterSets;
      LAppendAnnexBUnits(unit, data, bytes.size(), lengthSize, kStartCode, sizeof kStartCode);
    } else {
      unit.assign(data, data + bytes.size());
    }
    bool timed = video.timeBase.den != 0;
    int64_t shown = pts, decoded = dts;
    if (timed && !(TimeOf(shown, pts) && TimeOf(decoded, dts)))
      return SetProblem("the helper gave back a picture it was not sent");
    if (!writer.WriteVideo(unit, keyFrame, pts, dts)) SetProblem(writer.ErrorText());
    if (timed) Forget(decoded);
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

  // The time of the picture sent as number `frame`. A decoding time before the first picture (the
  // reorder delay of B frames) lies that many frames at the rate before the first picture's time.
  bool TimeOf(int64_t frame, int64_t& time) {
    std::lock_guard<std::mutex> hold(lock);
    if (frame < 0 && firstTime != LMediaDemuxer::kNoTime) {
      int64_t frameTicks = LRescaleRational(1, LRational{video.rate.den, video.rate.num}, video.timeBase, kLRoundNearest);
      time = firstTime + frame * std::max<int64_t>(1, frameTicks);
      return true;
    }
    if (frame < forgotten || frame - forgotten >= int64_t(times.size())) return false;
    time = times[size_t(frame - forgotten)];
    return true;
  }

  // Decoding times only grow and no picture is shown before it is decoded: the times of the
  // pictures numbered before the one decoded last are needed no more.
  void Forget(int64_t decodedFrame) {
    std::lock_guard<std::mutex> hold(lock);
    for (; forgotten < decodedFrame && !times.empty(); ++forgotten) times.pop_front();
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
  std::deque<int64_t> times;  // of the pictures sent from number `forgotten` on
  int64_t forgotten = 0;
  int64_t firstTime = LMediaDemuxer::kNoTime;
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

// The display aspect ratio of a picture whose pixels have the given shape (0:0 when unknown).
LAspectRatio DisplayAspect(int width, int height, LRational pixelAspect) {
  if (pixelAspect.num <= 0 || pixelAspect.den <= 0) return {0, 0};
  unsigned int x = 0, y = 0;
  LReduceFraction(uint64_t(width) * uint64_t(pixelAspect.num), uint64_t(height) * uint64_t(pixelAspect.den), INT32_MAX, x, y);
  return {int32_t(x), int32_t(y)};
}

// What a disc player requires of a .m2ts stream: checked against what was asked, then applied.
void ApplyBlurayLimits(LVideoEncoderOptions& encoder, LVideoOutputSettings::tagQTV& qtv, LRational frameDuration,
                       std::vector<std::string>& notes) {
  constexpr int kLevel = 41, kPeak = 40000, kBuffer = 30000;
  const char* lift = " (--no-bluray lifts the disc player's limits)";
  if (encoder.maxLevel > kLevel) Fail("--bluray allows level 4.1 at most" + std::string(lift));
  if (encoder.peakKbps > kPeak) Fail("--bluray allows peaks of " + std::to_string(kPeak) + " kbit/s at most" + lift);
  if (encoder.bufferKbit > kBuffer) Fail("--bluray allows a buffer of " + std::to_string(kBuffer) + " kbit at most" + lift);
  if (encoder.maxLevel == 0) encoder.maxLevel = kLevel;
  if (encoder.peakKbps == 0) encoder.peakKbps = kPeak;
  if (encoder.bufferKbit == 0) encoder.bufferKbit = std::min(encoder.peakKbps, kBuffer);
  // A key frame at least every second.
  int second = std::max(1, int(frameDuration.den / frameDuration.num));
  if (qtv.useKeyFrameInterval && qtv.maxKeyFrameInterval <= second) return;
  if (qtv.useKeyFrameInterval)
    notes.push_back("key frames at most every " + std::to_string(second) + " frames instead of " +
                    std::to_string(qtv.maxKeyFrameInterval) + ", a second, for a disc player" + lift);
  qtv.useKeyFrameInterval = true;
  qtv.maxKeyFrameInterval = second;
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
  EncodeOptions options;
  std::string error;
  LCommandLine line("vh-encode", kEncodeUsage, argc, argv);
  if (!ParseEncodeOptions(argc, argv, options, error)) {
    if (error.find("--help") != std::string::npos) std::fprintf(stderr, "vh-encode: %s\n", error.c_str());
    else FailUsage(error);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kEncodeUsage, stdout);
    return kExitDone;
  }
  if (options.version) {
    std::printf("vh-encode %s\n", LProgramVersion());
    return kExitDone;
  }
  // A name without an extension ("-", a device) takes its type from --type; none is a bare stream.
  bool nameless = LLowerExtension(options.output).empty();
  std::string containerName = nameless && !options.type.empty() ? "." + options.type : options.output;
  bool rawStream = IsRawStreamName(options.output) || (nameless && options.type.empty());
  LMediaFileWriter::Container container = LMediaFileWriter::kFFmpeg;
  if (!rawStream && !LMediaFileWriter::ContainerFor(containerName, container, error)) FailUsage(error);
  if (rawStream && (!options.audio.empty() || options.tone > 0)) FailUsage("a .h264 stream has no sound: name a container");
  if (!options.clipInfo.empty() && (rawStream || container != LMediaFileWriter::kBDAV))
    FailUsage("--clpi goes with a .m2ts output only");
  // Before anything is written: every input readable, no output an input nor two outputs one
  // file, every output's folder there and writable, an existing output replaced only when asked.
  if (!options.input.empty())
    if (int status = LCheckInput(line, options.input)) return status;
  if (!options.audio.empty())
    if (int status = LCheckInput(line, options.audio)) return status;
  bool bdav = !rawStream && container == LMediaFileWriter::kBDAV;
  bool clipNamed = !options.clipInfo.empty();
  if (bdav && !clipNamed) options.clipInfo = LClipInfoPath(options.output);
  std::vector<LFileRole> inputs, outputs;
  if (options.output != "-") outputs.push_back({"the output", options.output});
  if (!options.input.empty()) inputs.push_back({"the input", options.input});
  if (!options.audio.empty()) inputs.push_back({"the sound", options.audio});
  if (bdav && !options.clipInfo.empty()) outputs.push_back({"the clip information file", options.clipInfo});
  std::string clash = LFindFileClash(inputs, outputs);
  if (!clash.empty()) FailUsage(clash);
  LOutputTarget target;
  if (int status = LCheckOutput(line, options.output, options.overwrite,
                                rawStream ? nullptr : LMediaFileWriter::InPlaceRefusal(container), target))
    return status;
  if (bdav) {
    LOutputTarget clipTarget;
    if (target.direct && !clipNamed)
      FailUsage(options.output + ": the clip information file cannot go beside a device, a pipe or standard output: "
                "name one with --clpi");
    if (options.clipInfo.empty())
      FailUsage(options.output + ": no clip information file can be named beside it: name one with --clpi");
    if (int status = LCheckOutput(line, options.clipInfo, options.overwrite,
                                  "the clip information file is written whole at the end", clipTarget))
      return status;
  }
  if (!options.quiet && bdav && options.audioBitRate)
    std::fprintf(stderr, "vh-encode: warning: --audio-bitrate does not apply: BDAV sound is LPCM\n");
  if (options.type.empty()) options.type = rawStream ? "mp4" : TypeForOutput(options.output);
  int settingsType = SettingsType(options.type);
  pixelformat_t sendFormat = PixelFormat(options.pixelFormat);
  LVideoEncoderOptions& encoderOptions = options.encoder;

  // A YUV4MPEG2 clip is read as it is; any other file through FFmpeg.
  bool y4m = !options.input.empty() && IsY4M(options.input);
  LY4MReader reader;
  LMediaInput mediaInput;
  int width = options.patternWidth, height = options.patternHeight;
  double frameRate = options.patternRate;
  LRational pixelAspect = {1, 1};  // the pattern's pixels are square
  LRational timeBase = {0, 0};     // of the pictures' times, when the output keeps them
  int inputRange = -1;
  std::vector<std::string> notes;
  if (y4m) {
    if (!reader.Open(options.input, error)) Fail(error);
    width = reader.width, height = reader.height, frameRate = reader.frameRate;
    encoderOptions.frameRate = reader.rate;
    pixelAspect = reader.pixelAspect;
    inputRange = reader.colorRange;
    if (reader.bitDepth > 8)
      notes.push_back(options.input + ": its " + std::to_string(reader.bitDepth) + "-bit samples are rounded to 8 bits");
  } else if (!options.input.empty()) {
    bool constantRate = rawStream || !LMediaFileWriter::CarriesTimes(container);
    if (!mediaInput.Open(options.input, {options.start, options.duration, constantRate, options.keepGoing}, error)) Fail(error);
    const LMediaFileReader& media = mediaInput.Reader();
    LRational rate = media.FrameRate();
    if (!LMediaFileWriter::CheckFrameRate(rate, error)) Fail(options.input + ": " + error);
    width = media.Width(), height = media.Height(), frameRate = double(rate.num) / rate.den;
    encoderOptions.frameRate = rate;
    pixelAspect = media.SampleAspect();
    if (!constantRate) timeBase = media.TimeBase();
    // The pictures are converted to limited range and (where the input states a matrix) to
    // BT.601's; primaries and transfer stay the input's. What the options say comes first.
    LMediaFileReader::ColourDescription colour = media.Colour();
    inputRange = 0;
    if (encoderOptions.colorMatrix == LVideoEncoderOptions::kNotSaid) encoderOptions.colorMatrix = colour.matrix;
    if (encoderOptions.colorPrimaries == LVideoEncoderOptions::kNotSaid) encoderOptions.colorPrimaries = colour.primaries;
    if (encoderOptions.colorTransfer == LVideoEncoderOptions::kNotSaid) encoderOptions.colorTransfer = colour.transfer;
  } else {
    encoderOptions.frameRate = options.patternFraction;
  }
  if (encoderOptions.colorRange < 0 && inputRange >= 0) encoderOptions.colorRange = inputRange;
  // RGB and YUYV pictures are made here from limited-range 4:2:0: a full-range source is moved to
  // limited range first (and then described so); a YUYV picture keeps what the source holds.
  bool fullRangeSource = encoderOptions.colorRange == 1;
  bool rangeToLimited = fullRangeSource && sendFormat != PF_YUV420P && sendFormat != PF_YUYV422;
  if (rangeToLimited) encoderOptions.colorRange = 0;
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
  // The codec block as an editor makes it: the saved settings of the type, with what the options
  // change. Without a rate asked, the saved average (when it is on) is held in its band.
  LVideoOutputSettings settings;
  settings.Load(settingsType, "VideoOutput");
  LVideoOutputSettings::tagCodecData codecData{};
  settings.GetFFMPEGCodecData(codecData);
  LVideoOutputSettings::tagQTV& qtv = codecData.qtv;
  if (options.quality >= 0 || encoderOptions.bitrateKbps > 0) qtv.useAverageBitrate = false;
  if (options.quality >= 0) qtv.quality = options.quality;
  if (options.keyint > 0) qtv.useKeyFrameInterval = true, qtv.maxKeyFrameInterval = options.keyint;
  LRational frameDuration = LFrameDurationFor(frameRate, encoderOptions.frameRate);
  if (options.bluray && !rawStream && container == LMediaFileWriter::kBDAV)
    ApplyBlurayLimits(encoderOptions, qtv, frameDuration, notes);

  // The channel's folder is checked first: without it nothing may be launched or written.
  std::string folderProblem = LXpcServiceFolderProblem();
  if (!folderProblem.empty()) Fail("cannot use the service folder: " + folderProblem);
  LMediaFileWriter writer;
  FILE* output = nullptr;
  std::unique_ptr<LTemporaryOutput> streamFile;
  if (rawStream && target.direct) {
    output = std::fopen(target.path.c_str(), "wbe");
    if (!output) Fail(options.output + ": " + std::strerror(errno));
  } else if (rawStream) {
    // Under a temporary name (opened close-on-exec: a helper launched from here must not hold it).
    streamFile = std::make_unique<LTemporaryOutput>(options.output);
    int descriptor = streamFile->TakeDescriptor();
    output = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (!output) Fail(options.output + ": " + std::strerror(errno));
    gStream = streamFile.get();
  } else {
    if (!writer.Open(target.path, options.clipInfo, containerName == options.output ? "" : containerName, target.direct))
      Fail(writer.ErrorText());
    gWriter = &writer;
  }

  bool lengthPrefixed = settingsType == kOutputMP4 || settingsType == kOutputMOV;
  AnnexBWriter stream(output);
  LRational sampleAspect = pixelAspect.num > 0 && pixelAspect.den > 0 ? pixelAspect : LRational{1, 1};
  ContainerOutput media(writer, {width, height, LRational{frameDuration.den, frameDuration.num}, timeBase, sampleAspect},
                        withSound ? sound : LSoundSource(), options.audioBitRate, lengthPrefixed);
  // What the helper sends back, delivered by the client library inside its calls.
  auto deliver = [&](const videohelper_output& out) {
    std::string bytes(reinterpret_cast<const char*>(out.data), out.size);
    bool key = (out.flags & VIDEOHELPER_PACKET_KEY_FRAME) != 0;
    if (out.kind == VIDEOHELPER_OUTPUT_CONFIGURATION) {
      if (rawStream) stream.SetRecord(bytes);
      else media.SetRecord(bytes);
    } else if (out.kind == VIDEOHELPER_OUTPUT_PACKET) {
      if (rawStream) stream.Write(bytes, key, lengthPrefixed);
      else media.Write(bytes, key, out.pts, out.dts);
    }
  };
  using Deliver = decltype(deliver);
  videohelper_output_callback callback = [](videohelper_encoder*, const videohelper_output* out, void* user) {
    (*static_cast<Deliver*>(user))(*out);
  };
  // The client lists this program as the running editor, which the helper serves.
  videohelper_client* client = videohelper_client_new();
  if (!client) Fail("not enough memory for the helper's client");
  if (videohelper_client_connect(client, 0) != VIDEOHELPER_OK) Fail(videohelper_client_error(client));
  gClient = client;

  // The codec block's choices as the editor's settings made them, and the options beside them.
  videohelper_settings request;
  videohelper_settings_init(&request, sizeof request);
  request.output_type = settingsType;
  request.width = width;
  request.height = height;
  request.pixel_format = sendFormat;
  request.frame_rate = frameRate;
  request.frame_rate_num = encoderOptions.frameRate.num;
  request.frame_rate_den = encoderOptions.frameRate.den;
  LAspectRatio displayAspect = DisplayAspect(width, height, pixelAspect);
  request.aspect_num = displayAspect.x;
  request.aspect_den = displayAspect.y;
  request.quality = qtv.quality;
  request.average_kbps = qtv.useAverageBitrate ? qtv.averageBitrate : 0;
  request.keyframe_interval = qtv.useKeyFrameInterval ? qtv.maxKeyFrameInterval : 0;
  request.bitrate_kbps = encoderOptions.bitrateKbps;
  request.max_bitrate_kbps = encoderOptions.peakKbps;
  request.buffer_kbit = encoderOptions.bufferKbit;
  request.max_level = encoderOptions.maxLevel;
  request.bframes = encoderOptions.bFrames;
  request.color_primaries = encoderOptions.colorPrimaries;
  request.color_transfer = encoderOptions.colorTransfer;
  request.color_matrix = encoderOptions.colorMatrix;
  request.color_range = encoderOptions.colorRange;
  request.preset = encoderOptions.preset.empty() ? nullptr : encoderOptions.preset.c_str();
  videohelper_encoder* encoder = nullptr;
  if (videohelper_encoder_create(client, &request, callback, &deliver, &encoder) != VIDEOHELPER_OK)
    Fail(videohelper_client_error(client));
  if (videohelper_encoder_pixel_format(encoder) != sendFormat) Fail("the helper asks for another pixel format than --pixel-format");
  std::string helperNotes = videohelper_encoder_notes(encoder);
  for (size_t at = 0; at < helperNotes.size();) {
    size_t end = helperNotes.find('\n', at);
    if (end == std::string::npos) end = helperNotes.size();
    if (end > at) notes.push_back(helperNotes.substr(at, end - at));
    at = end + 1;
  }
  if (!options.quiet)
    for (const std::string& note : notes)
      std::fprintf(stderr, "vh-encode: %s%s\n", note.c_str(),
                   note.find("within the band") != std::string::npos ? " (--bitrate asks for a rate exactly)" : "");

  LImageBuffer source(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  LImageBuffer limited(LImageFormat::WithDefaultPitches(PF_YUV420P, width, height));
  LImageBuffer sent(LImageFormat::WithDefaultPitches(sendFormat, width, height));
  if (!source.AllocateStorage() || !sent.AllocateStorage() || (rangeToLimited && !limited.AllocateStorage()))
    Fail("not enough memory for a picture");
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
  // The meter's total: what is known to come (a YUV4MPEG2 file's frames counted from its size).
  int64_t meterTotal = total;
  if (y4m && total < 0 && reader.FrameCount() > 0)
    meterTotal = std::max<int64_t>(0, reader.FrameCount() - std::lround(options.start * frameRate));
  LProgressMeter progress(line.Program(), uint64_t(std::max<int64_t>(meterTotal, 0)), "frames", options.quiet);
  gProgress = &progress;
  auto start = std::chrono::steady_clock::now();
  long index = 0;
  std::string stoppedAt;  // the input's damage that ended reading
  // A YUV4MPEG2 picture sent as it is read is read straight into the memory that travels to the
  // helper: its bytes are written once.
  const bool readInPlace = y4m && !rangeToLimited && sendFormat == PF_YUV420P &&
                           videohelper_encoder_frame_size(encoder) == reader.FrameBytes();
  for (; options.frames < 0 || index < options.frames; ++index) {
    const LImageBuffer* frame = &source;
    if (options.input.empty()) {
      MakePattern(source, index);
    } else if (y4m) {
      if (total >= 0 && index >= total) break;
      if (source.CalculateBufferSize() < reader.FrameBytes()) Fail("picture sizes do not agree");
      void* into = readInPlace ? videohelper_encoder_frame_buffer(encoder) : source.Data();
      if (!into) Fail(videohelper_encoder_error(encoder));
      if (!reader.ReadFrame(static_cast<uint8_t*>(into), error)) {
        if (!error.empty()) Fail(error);
        break;
      }
    } else {
      LImageBuffer* picture = nullptr;
      int64_t time = 0;
      if (!mediaInput.Next(picture, time, stoppedAt)) break;
      frame = picture;
      if (timeBase.den != 0) media.Expect(time);
    }
    if (rangeToLimited) {
      LConvertYUVJ420PToYUV420P(limited, *frame);
      frame = &limited;
    }
    if (sendFormat == PF_YUYV422) {
      LConvertYUV420PToYUYV422(sent, *frame);
      frame = &sent;
    } else if (sendFormat != PF_YUV420P) {
      LConvertPixelFormat(sent, *frame);
      frame = &sent;
    }
    int position = int(LRescaleRational(index, frameDuration, LRational{1, 1000}, kLRoundNearest));
    bool force = options.forceEvery > 0 && index > 0 && index % options.forceEvery == 0;
    unsigned flags = force ? VIDEOHELPER_FRAME_KEY_FRAME : 0;
    videohelper_status status = readInPlace
                                  ? videohelper_encoder_send_buffer(encoder, position, flags)
                                  : videohelper_encoder_send_frame(encoder, frame->Data(), frame->CalculateBufferSize(), position, flags);
    if (status != VIDEOHELPER_OK) Fail(videohelper_encoder_error(encoder));
    if (!rawStream && !media.Problem().empty()) Fail(media.Problem());
    progress.Update(uint64_t(index + 1));
  }
  if (videohelper_encoder_flush(encoder) != VIDEOHELPER_OK) Fail(videohelper_encoder_error(encoder));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.Clear();
  if (videohelper_encoder_destroy(encoder) != VIDEOHELPER_OK) Fail(videohelper_client_error(client));
  if (rawStream) {
    bool closed = std::fclose(output) == 0;
    if (!closed || stream.failed) Fail(options.output + ": " + std::strerror(errno));
    if (streamFile && !streamFile->Commit()) Fail(options.output + ": " + std::strerror(errno));
    gStream = nullptr;
  } else {
    if (!media.Problem().empty()) Fail(media.Problem());
    if (!writer.Finish()) Fail(writer.ErrorText());
    gWriter = nullptr;
    for (const std::string& warning : writer.Warnings()) std::fprintf(stderr, "vh-encode: warning: %s\n", warning.c_str());
  }
  if (videohelper_client_started_helper(client)) videohelper_client_shutdown_helper(client);
  gClient = nullptr;
  videohelper_client_close(client);
  double pictureSeconds = double(index) * frameDuration.num / frameDuration.den;
  if (!options.quiet && !options.audio.empty() && sound.Get() && sound->sampleRate > 0) {
    double soundSeconds = double(sound->GetEndSample()) / sound->sampleRate;
    if (std::abs(soundSeconds - pictureSeconds) >= double(frameDuration.num) / frameDuration.den)
      std::fprintf(stderr, "vh-encode: warning: %s: the sound lasts %.3f s, the picture %.3f s: the sound is %s\n",
                   options.audio.c_str(), soundSeconds, pictureSeconds,
                   soundSeconds > pictureSeconds ? "cut to the picture" : "padded with silence");
  }
  gProgress = nullptr;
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
    const LMediaFileReader& input = mediaInput.Reader();
    for (const LMediaFileReader::Damage& before : input.LeadIn())
      std::fprintf(stderr, "vh-encode: warning: %s: before its first picture (%.3f s), %s\n", input.Demuxer().Path().c_str(),
                   input.Video().Seconds(input.Origin()), before.Describe().c_str());
  }
  for (const std::string& damage : mediaInput.Damage()) std::fprintf(stderr, "vh-encode: warning: %s\n", damage.c_str());
  if (!stoppedAt.empty()) {
    std::fprintf(stderr, "vh-encode: %s; %s holds the %ld frames before it\n", stoppedAt.c_str(), options.output.c_str(), index);
    return 1;
  }
  return 0;
}
