#include "tools/vhtool/MuxCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mediafile/LMediaFileWriter.h"
#include "mux/LClipInfoFile.h"
#include "mux/LH264StreamReader.h"
#include "platform/files/LFileIdentity.h"
#include "sound/LSoundFiles.h"
#include "tools/vhtool/MuxFromMedia.h"
#include "tools/vhtool/MuxMediaInput.h"
#include "tools/vhtool/ToolOutput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool mux INPUT [--fps N[/D]] -o OUT [--audio FILE | --audio-track N | --no-audio]\n"
    "                 [--audio-bitrate KBPS] [--clpi PATH]\n"
    "\n"
    "Puts the H.264 pictures of INPUT, as they are (never re-encoded), into a file by the output's\n"
    "extension. INPUT is any file the system's FFmpeg reads (MP4, MOV, Matroska, transport streams\n"
    "such as a camcorder's .MTS ...): its first H.264 stream, B-frames and open GOPs included, at\n"
    "the container's rate (--fps overrides it), with its sound (the first track, or --audio-track N\n"
    "counted from 1) carried where the output takes the codec (AAC in MP4, MOV, Matroska, FLV; MP3\n"
    "in AVI) and converted where not. A variable-rate stream goes into MP4 or Matroska only. Or\n"
    "INPUT is a bare H.264 stream (Annex-B, as vh-encode, ffmpeg or x264 write it; .h264, .264):\n"
    "then --fps gives its rate. The outputs:\n"
    "  .m2ts .mts   BDAV transport stream, with its clip information file beside it (OUT.clpi) or\n"
    "               at PATH; sound as LPCM, 96 kHz stereo 24-bit\n"
    "  .avi         AVI (OpenDML indices beyond the first gigabyte); sound as MP3 (LAME)\n"
    "  .mp4 .m4v .mov .mkv .flv   through FFmpeg's writers; sound as AAC\n"
    "--audio takes the sound instead from any file vhtool sound reads (WAVE, VOX; headerless data\n"
    "with the --input-encoding/--input-rate/--input-channels options of vhtool sound), cut or padded\n"
    "with silence to the length of the picture; --audio-bitrate sets MP3's and AAC's bit rate (and\n"
    "has a file's own sound converted).\n"
    "A bare stream's pictures are each one frame of the given rate (e.g. 25, 30000/1001; 0.01 to\n"
    "1000 frames/s); IDR pictures are its key frames, and streams with B-frames are refused.\n"
    "A NAL unit or picture over 64 MiB, or no parameter sets in the first 16 MiB, is refused.\n"
    "The outputs are written under temporary names and appear only when complete; a stop (Ctrl-C,\n"
    "SIGTERM, SIGHUP) or a failed write removes them. No output may be an input or another output.\n"
    "\n"
    "Exit status: 0 done, 1 the input or the output failed, 2 wrong arguments, 128 + signal when\n"
    "stopped.\n";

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

struct Arguments {
  std::string input, output, clipInfo, audio;
  LRawDescription raw;
  long audioBitRate = 0;
  LRational rate = {0, 0};
  int audioTrack = 0;
  bool noAudio = false;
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

// The sound of --audio, when given; the exit status of a failure, else 0.
int OpenGivenSound(const Arguments& arguments, LSoundSource& sound) {
  if (arguments.audio.empty()) return 0;
  LSoundFileInput input;
  std::string problem;
  bool usage = false;
  if (!LOpenSoundFile(arguments.audio, arguments.raw, input, problem, usage))
    return usage ? UsageError(problem) : Failure(problem);
  sound = input.source;
  return 0;
}

// Everything goes through the media file writer, which names the file only when all was written.
int Mux(const Arguments& arguments) {
  LH264StreamReader reader;
  if (!reader.Open(arguments.input)) return Failure(reader.ErrorText());
  LH264AccessUnit unit;
  LH264StreamReader::Result result = reader.Next(unit);  // the picture size comes with the first
  if (result == LH264StreamReader::kError) return Failure(reader.ErrorText());
  if (result == LH264StreamReader::kEnd) return Failure(arguments.input + ": no pictures");

  LSoundSource sound;
  if (int status = OpenGivenSound(arguments, sound)) return status;
  LMediaFileWriter writer;
  if (!writer.Open(arguments.output, arguments.clipInfo) ||
      !writer.SetVideo(int(reader.PictureWidth()), int(reader.PictureHeight()), arguments.rate,
                       ParameterSets(unit.bytes)) ||
      (!arguments.audio.empty() && !writer.SetSound(sound, arguments.audioBitRate)) || !writer.Start())
    return Failure(writer.ErrorText());
  LToolProgress progress("vhtool mux", reader.FileSize());
  uint64_t frames = 0;
  bool written = true;
  for (; written && result == LH264StreamReader::kUnit; result = reader.Next(unit)) {
    written = writer.WriteVideo(unit.bytes, unit.isKeyFrame);
    progress.Update(reader.BytesRead(), "  " + std::to_string(++frames) + " frames");
  }
  progress.Done();
  if (written && result == LH264StreamReader::kError) {
    writer.Abandon();
    return Failure(reader.ErrorText());
  }
  if (!written || !writer.Finish()) return Failure(writer.ErrorText());
  for (const std::string& warning : writer.Warnings()) std::fprintf(stderr, "vhtool mux: warning: %s\n", warning.c_str());
  return 0;
}

// A container's pictures: its sound unless another is given or none is wanted.
int MuxMediaFile(const Arguments& arguments) {
  LMuxMediaJob job;
  job.input = arguments.input, job.output = arguments.output, job.clipInfo = arguments.clipInfo;
  job.rate = arguments.rate;
  job.withSound = !arguments.noAudio;
  job.audioTrack = arguments.audioTrack;
  job.audioBitRate = arguments.audioBitRate;
  job.soundGiven = !arguments.audio.empty();
  if (int status = OpenGivenSound(arguments, job.sound)) return status;
  return MuxFromMedia(job);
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
      std::string problem;
      if (!LMediaFileWriter::CheckFrameRate(arguments.rate, problem)) return UsageError("--fps " + std::string(argv[i]) + ": " + problem);
    } else if ((argument == "-o" || argument == "--output") && hasValue) {
      arguments.output = argv[++i];
    } else if (argument == "--clpi" && hasValue) {
      arguments.clipInfo = argv[++i];
    } else if (argument == "--audio" && hasValue) {
      arguments.audio = argv[++i];
    } else if (argument == "--audio-track" && hasValue) {
      char* end = nullptr;
      long track = std::strtol(argv[++i], &end, 10);
      if (!end || *end || track < 1 || track > 1000) return UsageError("--audio-track wants a track number from 1");
      arguments.audioTrack = int(track);
    } else if (argument == "--no-audio") {
      arguments.noAudio = true;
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
  if (int(!arguments.audio.empty()) + int(arguments.audioTrack > 0) + int(arguments.noAudio) > 1)
    return UsageError("one of --audio, --audio-track and --no-audio");
  bool bare = LMuxMediaInput::IsBareStream(arguments.input);
  if (bare && arguments.rate.num == 0) return UsageError("no frame rate for a bare H.264 stream (--fps N[/D])");
  if (bare && arguments.audioTrack > 0) return UsageError("a bare H.264 stream has no sound tracks");
  LMediaFileWriter::Container container;
  std::string problem;
  if (!LMediaFileWriter::ContainerFor(arguments.output, container, problem)) return UsageError(problem);
  if (container != LMediaFileWriter::kBDAV && !arguments.clipInfo.empty())
    return UsageError("--clpi goes with a .m2ts output only");
  if (container == LMediaFileWriter::kBDAV && arguments.clipInfo.empty() && LClipInfoPath(arguments.output).empty())
    return UsageError(arguments.output + ": no clip information file can be named beside it: name one with --clpi");
  // Before anything is written: no output may be an input, nor two outputs one file.
  std::vector<LFileRole> inputs = {{"the input", arguments.input}}, outputs = {{"the output", arguments.output}};
  if (!arguments.audio.empty()) inputs.push_back({"the sound", arguments.audio});
  if (container == LMediaFileWriter::kBDAV)
    outputs.push_back({"the clip information file",
                       arguments.clipInfo.empty() ? LClipInfoPath(arguments.output) : arguments.clipInfo});
  std::string clash = LFindFileClash(inputs, outputs);
  if (!clash.empty()) return UsageError(clash);
  return bare ? Mux(arguments) : MuxMediaFile(arguments);
}
