/*
 * Parses the mux options, picks the container from the output name or --format, checks the input,
 * and then takes one of two paths. A bare H.264 stream goes through Mux, which reads access units
 * with LH264StreamReader and writes them with LMediaFileWriter. Any other input goes through
 * MuxMediaFile, which fills a LMuxMediaJob for MuxFromMedia. A bare stream needs a frame rate,
 * taken from --fps or from its SPS timing. CheckFiles runs before either path: it settles the
 * output target, the clip information file and the overwrite questions, and may replace the output
 * path and set inPlace.
 */
#include "tools/vhtool/MuxCommand.h"

#include <sys/stat.h>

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
#include "mux/LH264Syntax.h"
#include "platform/files/LFileIdentity.h"
#include "sound/LConvertRate.h"
#include "sound/LSoundFiles.h"
#include "tools/common/LCommandLine.h"
#include "tools/common/LProgressMeter.h"
#include "tools/common/LToolFiles.h"
#include "tools/vhtool/MuxFromMedia.h"
#include "tools/vhtool/MuxMediaInput.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool mux INPUT [--fps N[/D]] -o OUT [--audio FILE | --audio-track N | --no-audio]\n"
    "                 [--audio-bitrate KBPS] [--clpi PATH] [--format TYPE] [-y | -n] [--quiet]\n"
    "\n"
    "Puts the H.264 pictures of INPUT, as they are (never re-encoded), into a file by the output's\n"
    "extension (or --format m2ts|mts|avi|mp4|m4v|mov|mkv|flv). INPUT is any file the system's\n"
    "FFmpeg reads (MP4, MOV, Matroska, transport streams such as a camcorder's .MTS ...): its first\n"
    "H.264 stream, B-frames and open GOPs included, at the container's rate (--fps overrides it),\n"
    "with its sound (the first track, or --audio-track N counted from 1) carried where the output\n"
    "takes the codec (AAC in MP4, MOV, Matroska, FLV; MP3 in AVI) and converted where not. A\n"
    "variable-rate stream goes into MP4 or Matroska only. Or INPUT is a bare H.264 stream (Annex-B,\n"
    "as vh-encode, ffmpeg or x264 write it; .h264, .264): its rate is the one its parameter sets\n"
    "state (their timing information), or --fps gives it. The outputs:\n"
    "  .m2ts .mts   BDAV transport stream, with its clip information file beside it (OUT.clpi) or\n"
    "               at PATH; sound as LPCM, 96 kHz stereo 24-bit\n"
    "  .avi         AVI (OpenDML indices beyond the first gigabyte); sound as MP3 (LAME)\n"
    "  .mp4 .m4v .mov .mkv .flv   through FFmpeg's writers; sound as AAC\n"
    "--audio takes the sound instead from any file vhtool sound reads (WAVE, VOX, MP3; headerless\n"
    "data with the --input-encoding/--input-rate/--input-channels options of vhtool sound), cut or\n"
    "padded with silence to the length of the picture (said when it is); --audio-bitrate sets MP3's\n"
    "and AAC's bit rate (e.g. 192 or 192k; it has a file's own sound converted).\n"
    "A bare stream's pictures are each one frame of the given rate (e.g. 25, 30000/1001; 0.01 to\n"
    "1000 frames/s); IDR pictures are its key frames, and streams with B-frames are refused.\n"
    "A NAL unit or picture over 64 MiB, or no parameter sets in the first 16 MiB, is refused.\n"
    "INPUT may be - (standard input). A file output is written under a temporary name and appears\n"
    "only when complete, keeping an existing file's mode and owner and following a symbolic link;\n"
    "a stop (Ctrl-C, SIGTERM, SIGHUP) or a failed write removes it. An existing output or clip\n"
    "information file is replaced only with -y (asked on a terminal; never with -n). A BDAV stream\n"
    "may go to a device, a pipe or - (standard output; with --format m2ts and --clpi); the other\n"
    "containers go back to patch what they wrote and need a file. No output may be an input or\n"
    "another output.\n"
    "  --quiet   no progress and no summary\n"
    "\n"
    "example: vhtool mux clip.h264 --fps 25 --audio sound.wav -o 00001.m2ts\n"
    "example: vhtool mux clip.h264 --fps=30000/1001 --audio sound.wav --audio-bitrate 192k -o clip.mkv -y\n"
    "example: vhtool mux clip.mov -o 00001.m2ts\n";

// Accepts decimal N or N/D with nothing after it. For example, "30000/1001" gives {30000, 1001}
// and "25" gives {25, 1}. "25/0", "-5", "2.5" and values above INT32_MAX are refused; for "2.5",
// strtoll stops at the dot.
bool ParseRate(const char* text, LRational& rate) {
  char* end = nullptr;
  // errno is cleared so that an ERANGE from strtoll overflowing can be told apart from an earlier
  // error.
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

// A bare stream's frame rate from the timing information of its first sequence parameter set (a
// frame lasts two ticks), as ffmpeg and x264 write it; {0, 0} when it states none. A pipe or a device
// cannot be looked at first.
LRational RateFromStreamTiming(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {0, 0};
  // Only the first 1 MiB is searched; parameter sets beyond it give {0, 0}.
  std::vector<uint8_t> head(1 << 20);
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return {0, 0};
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  LH264PictureFormat format;
  unsigned int num = 0, den = 0;
  // Two ticks make a frame. For example, timeScale 50 with unitsInTick 1 gives 50/2, reduced to
  // 25/1; timeScale 60000 with 1001 gives 60000/2002, reduced to 30000/1001.
  if (!LFindH264PictureFormat(head.data(), head.size(), format) || !format.timeScale ||
      !LReduceFraction(format.timeScale, 2ull * format.unitsInTick, INT32_MAX, num, den) || !num || !den)
    return {0, 0};
  LRational rate = {int32_t(num), int32_t(den)};
  std::string problem;
  // A rate the writer would refuse counts as no rate, so the user is asked for --fps.
  return LMediaFileWriter::CheckFrameRate(rate, problem) ? rate : LRational{0, 0};
}

// Everything the command line sets. rate {0, 0} and audioTrack 0 mean not given, and CheckFiles
// replaces output and inPlace with the checked target.
struct Arguments {
  std::string input, output, clipInfo, audio, format;
  LRawDescription raw;
  long audioBitRate = 0;
  LRational rate = {0, 0};
  long audioTrack = 0;
  bool noAudio = false;
  bool quiet = false;
  LOverwrite overwrite = LOverwrite::kAsk;
  bool inPlace = false;  // the output is a device, a pipe or standard output
};

// The SPS and PPS of an access unit, each behind a start code: the decoder configuration the
// MP4, Matroska and FLV writers turn into their own records.
std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> sets;
  size_t i = 0, n = unit.size();
  // Only 3-byte start codes are searched for; the extra leading zero of a 4-byte code is trimmed
  // from the previous unit.
  auto startCode = [&](size_t at) { return at + 3 <= n && unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 1; };
  while (i < n && !startCode(i)) ++i;
  while (i < n) {
    size_t begin = i + 3, end = begin;
    while (end < n && !startCode(end)) ++end;
    size_t stop = end;
    while (stop > begin && unit[stop - 1] == 0) --stop;  // the zero of a 4-byte start code
    // The low five bits of the NAL header are the unit type: 7 is an SPS and 8 a PPS. Any other
    // unit is skipped.
    int type = begin < n ? unit[begin] & 0x1F : 0;
    if (type == 7 || type == 8) {
      static const uint8_t kStart[] = {0, 0, 0, 1};
      sets.insert(sets.end(), kStart, kStart + 4);
      // Each set is copied behind a 4-byte start code, whichever length it had in the stream.
      sets.insert(sets.end(), unit.begin() + long(begin), unit.begin() + long(stop));
    }
    i = end;
  }
  return sets;
}

// The sound of --audio, when given; the exit status of a failure, else 0.
int OpenGivenSound(const LCommandLine& line, const Arguments& arguments, LSoundSource& sound) {
  // With no --audio, success is returned and sound is left untouched.
  if (arguments.audio.empty()) return kExitDone;
  LSoundFileInput input;
  std::string problem;
  bool usage = false;
  if (!LOpenSoundFile(arguments.audio, arguments.raw, input, problem, usage))
    return usage ? line.UsageError(problem) : line.Failure(problem);
  sound = input.source;
  return kExitDone;
}

// A bare stream: everything goes through the media file writer, which names the file only when
// all was written.
int Mux(const LCommandLine& line, const Arguments& arguments) {
  LH264StreamReader reader;
  if (!reader.Open(arguments.input)) return line.Failure(reader.ErrorText());
  LH264AccessUnit unit;
  LH264StreamReader::Result result = reader.Next(unit);  // the picture size comes with the first
  if (result == LH264StreamReader::kError) return line.Failure(reader.ErrorText());
  // An empty stream fails before any output is opened.
  if (result == LH264StreamReader::kEnd) return line.Failure(arguments.input + ": no pictures");

  LSoundSource sound;
  if (int status = OpenGivenSound(line, arguments, sound)) return status;
  LMediaFileWriter writer;
  std::string type = arguments.format.empty() ? "" : "." + arguments.format;
  // The steps run in order: open, set the video with the first unit's parameter sets, set the
  // sound only with --audio, then start. The first failure is reported with the writer's text.
  if (!writer.Open(arguments.output, arguments.clipInfo, type, arguments.inPlace) ||
      !writer.SetVideo(int(reader.PictureWidth()), int(reader.PictureHeight()), arguments.rate,
                       ParameterSets(unit.bytes)) ||
      (!arguments.audio.empty() && !writer.SetSound(sound, arguments.audioBitRate)) || !writer.Start())
    return line.Failure(writer.ErrorText());
  LProgressMeter progress(line.Program(), reader.FileSize(), "bytes", arguments.quiet);
  uint64_t frames = 0;
  bool written = true;
  // The unit already read for the picture size is written first. The loop stops after the first
  // failed write.
  for (; written && result == LH264StreamReader::kUnit; result = reader.Next(unit)) {
    written = writer.WriteVideo(unit.bytes, unit.isKeyFrame);
    ++frames;
    progress.Update(reader.BytesRead());
  }
  progress.Clear();
  // A read error after pictures were written abandons the writer instead of finishing it, so no
  // output is named.
  if (written && result == LH264StreamReader::kError) {
    writer.Abandon();
    return line.Failure(reader.ErrorText());
  }
  // After a failed write, Finish is never called; the write's error is reported.
  if (!written || !writer.Finish()) return line.Failure(writer.ErrorText());
  if (!arguments.quiet)
    for (const std::string& warning : writer.Warnings()) std::fprintf(stderr, "vhtool mux: warning: %s\n", warning.c_str());
  // For example, 250 frames at 25/1 give 10.000 s, and 300 frames at 30000/1001 give about 10.010
  // s.
  double seconds = double(frames) * arguments.rate.den / arguments.rate.num;
  if (!arguments.audio.empty() && !arguments.quiet)
    LSayMuxSoundLength(line, arguments.audio, sound, seconds, double(arguments.rate.den) / arguments.rate.num);
  char summary[256];
  std::snprintf(summary, sizeof summary, "%s: %llu frames, %.3f s%s", arguments.output.c_str(),
                (unsigned long long)frames, seconds, arguments.audio.empty() ? "" : ", with sound");
  progress.Finish(summary);
  return kExitDone;
}

// A container's pictures: its sound unless another is given or none is wanted.
int MuxMediaFile(const LCommandLine& line, const Arguments& arguments) {
  // The sound given with --audio is opened here, so its errors come before MuxFromMedia opens the
  // input.
  LMuxMediaJob job;
  job.input = arguments.input, job.output = arguments.output, job.clipInfo = arguments.clipInfo;
  job.type = arguments.format.empty() ? "" : "." + arguments.format;
  job.inPlace = arguments.inPlace;
  job.quiet = arguments.quiet;
  job.rate = arguments.rate;
  job.withSound = !arguments.noAudio;
  job.audioTrack = int(arguments.audioTrack);
  job.audioBitRate = arguments.audioBitRate;
  job.soundName = arguments.audio;
  if (int status = OpenGivenSound(line, arguments, job.sound)) return status;
  return MuxFromMedia(line, job);
}

// Every check of the sound and the outputs that can be made before the first picture is read
// (the input was checked first: whether it is a bare stream decides what else is asked).
int CheckFiles(const LCommandLine& line, Arguments& arguments, LMediaFileWriter::Container container) {
  // The sound file is checked like the input, before any output question is asked.
  if (!arguments.audio.empty())
    if (int status = LCheckInput(line, arguments.audio)) return status;
  // No output may be an input, nor two outputs one file: a mistake of the command line, found
  // before any question on overwriting.
  std::string clipInfo = arguments.clipInfo.empty() ? LClipInfoPath(arguments.output) : arguments.clipInfo;
  std::vector<LFileRole> inputs = {{"the input", arguments.input}}, outputs = {{"the output", arguments.output}};
  if (!arguments.audio.empty()) inputs.push_back({"the sound", arguments.audio});
  // Only a BDAV output writes a clip information file, so only then is it counted among the
  // outputs.
  if (container == LMediaFileWriter::kBDAV && !clipInfo.empty()) outputs.push_back({"the clip information file", clipInfo});
  std::string clash = LFindFileClash(inputs, outputs);
  if (!clash.empty()) return line.UsageError(clash);
  LOutputTarget target;
  // LCheckOutput may ask about overwriting. It fills target with the path to write and whether it
  // is written directly.
  if (int status = LCheckOutput(line, arguments.output, arguments.overwrite,
                                LMediaFileWriter::InPlaceRefusal(container), target))
    return status;
  arguments.output = target.path;
  arguments.inPlace = target.direct;
  if (container == LMediaFileWriter::kBDAV) {
    // A device, a pipe or standard output has no place beside it, so a BDAV output there needs an
    // explicit --clpi.
    if (arguments.inPlace && arguments.clipInfo.empty())
      return line.UsageError(arguments.output + ": the clip information file cannot go beside a device, a pipe or "
                             "standard output: name one with --clpi");
    if (arguments.clipInfo.empty()) arguments.clipInfo = LClipInfoPath(arguments.output);
    if (arguments.clipInfo.empty())
      return line.UsageError(arguments.output + ": no clip information file can be named beside it: name one with --clpi");
    // The clip information file may not be written in place; the reason given is passed along.
    if (int status = LCheckOutput(line, arguments.clipInfo, arguments.overwrite,
                                  "the clip information file is written whole at the end", target))
      return status;
  }
  return kExitDone;
}

}  // namespace

int RunMuxCommand(int argc, char** argv) {
  Arguments arguments;
  LCommandLine line("vhtool mux", kUsage, argc, argv);
  std::string value;
  while (line.Next()) {
    int status;
    // When the command line has already given an answer, its status is returned as it is.
    if (line.Answered(status)) return status;
    if (line.Option("--fps", value)) {
      if (!ParseRate(value.c_str(), arguments.rate)) return line.UsageError("--fps wants N or N/D, e.g. 25 or 30000/1001");
      std::string problem;
      // Beyond the syntax, the rate must be one the writer accepts, or it is a usage error.
      if (!LMediaFileWriter::CheckFrameRate(arguments.rate, problem)) return line.UsageError("--fps " + value + ": " + problem);
    } else if (line.Option("-o", "--output", arguments.output) || line.Option("--clpi", arguments.clipInfo) ||
               line.Option("--audio", arguments.audio) || line.Option("--format", arguments.format) ||
               line.Option("--input-encoding", arguments.raw.encoding)) {
    } else if (line.Option("--audio-track", value)) {
      if (!LParseCount(value, 1, 1000, arguments.audioTrack))
        return line.UsageError("--audio-track wants a track number from 1, not \"" + value + "\"");
    } else if (line.Flag("--no-audio")) {
      arguments.noAudio = true;
    } else if (line.Option("--audio-bitrate", value)) {
      if (!LParseCount(value, 8, 640, arguments.audioBitRate, 1000))
        return line.UsageError("--audio-bitrate wants 8 to 640 kbit/s (e.g. 192 or 192k), not \"" + value + "\"");
    } else if (line.Option("--input-rate", value)) {
      if (!LParseCount(value, kLMinSampleRate, kLMaxSampleRate, arguments.raw.rate))
        return line.UsageError("--input-rate wants 1 to 768000 Hz (e.g. 44100 or 44.1k)");
    } else if (line.Option("--input-channels", value)) {
      if (!LParseCount(value, 1, 255, arguments.raw.channels)) return line.UsageError("--input-channels wants 1 to 255");
    } else if (line.Flag("--quiet")) {
      arguments.quiet = true;
    } else if (LOverwriteOption(line, arguments.overwrite)) {
    } else if (line.Operand(value) && arguments.input.empty()) {
      // The first operand is the input; a second operand is refused.
      arguments.input = value;
    } else if (line.Operand(value)) {
      return line.UsageError("one input at a time: " + value);
    } else {
      return line.Unknown();
    }
  }
  if (arguments.input.empty()) return line.UsageError("no input");
  if (arguments.output.empty()) return line.UsageError("no output (-o OUT.m2ts)");
  // At most one of the three sound choices may be given.
  if (int(!arguments.audio.empty()) + int(arguments.audioTrack > 0) + int(arguments.noAudio) > 1)
    return line.UsageError("one of --audio, --audio-track and --no-audio");
  LMediaFileWriter::Container container;
  std::string problem;
  // --format becomes an extension, so that ContainerFor sees it as it would see an output name.
  if (!LMediaFileWriter::ContainerFor(arguments.format.empty() ? arguments.output : "." + arguments.format, container,
                                      problem))
    return line.UsageError(problem);
  if (container != LMediaFileWriter::kBDAV && !arguments.clipInfo.empty())
    return line.UsageError("--clpi goes with a .m2ts output only");
  // Standard input is a copy in a file from here on, which is looked at like any other.
  if (int status = LCheckInput(line, arguments.input)) return status;
  // Whether the input is a bare stream decides how the rate is found and which muxing path runs.
  bool bare = LMuxMediaInput::IsBareStream(arguments.input);
  // The stream's own timing is used only when --fps was not given.
  if (bare && arguments.rate.num == 0) {
    arguments.rate = RateFromStreamTiming(arguments.input);
    if (arguments.rate.num == 0)
      return line.UsageError("no frame rate for a bare H.264 stream: its parameter sets state none (--fps N[/D])");
    if (!arguments.quiet)
      std::fprintf(stderr, "vhtool mux: %d/%d frames/s from the stream's timing information (--fps overrides it)\n",
                   arguments.rate.num, arguments.rate.den);
  }
  if (bare && arguments.audioTrack > 0) return line.UsageError("a bare H.264 stream has no sound tracks");
  // A bit rate that cannot apply gives only a warning, never an error.
  if (arguments.audioBitRate && !arguments.quiet) {
    if (container == LMediaFileWriter::kBDAV)
      std::fprintf(stderr, "vhtool mux: warning: --audio-bitrate does not apply: BDAV sound is LPCM\n");
    else if (arguments.noAudio)
      std::fprintf(stderr, "vhtool mux: warning: --audio-bitrate does not apply: --no-audio leaves the sound out\n");
    else if (bare && arguments.audio.empty())
      std::fprintf(stderr, "vhtool mux: warning: --audio-bitrate does not apply: there is no --audio\n");
  }
  // All file checks come last, after every usage error, and before any output is written.
  if (int status = CheckFiles(line, arguments, container)) return status;
  return bare ? Mux(line, arguments) : MuxMediaFile(line, arguments);
}
