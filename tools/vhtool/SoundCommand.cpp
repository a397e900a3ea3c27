/*
 * Runs "vhtool sound": RunSoundCommand reads the verb and its options into an Options value, then
 * hands it to Info, Convert or Codec. Info opens each file, prints one line on its format and,
 * with --stats, reads every frame in blocks into an LSoundStatistics. Convert first checks the
 * option combinations and the output type. It then opens the input and puts processing stages in
 * front of its source (ApplyEffects, then a rate stage for FFmpeg formats) and seeks to the cut
 * (SelectFrames). A read-ahead thread then pumps blocks into a sink, which writes to a temporary
 * file that is renamed into place only when complete. Codec reads or saves the preferred WAVE
 * format in the file named by LWaveFileFormat::GetWavCodecFilePath.
 */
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
#include <memory>
#include <string>
#include <vector>

#include "foundation/LFileName.h"
#include "mediafile/LSoundFileWriterFFMPEG.h"
#include "platform/files/LFileIdentity.h"
#include "sound/LConvertChannels.h"
#include "sound/LConvertRate.h"
#include "sound/LPeakLimit.h"
#include "sound/LRawFile.h"
#include "sound/LSoundProcess.h"
#include "sound/LSoundReadAhead.h"
#include "sound/LSoundStatistics.h"
#include "sound/LSoundTime.h"
#include "sound/LWaveFile.h"
#include "sound/LWaveFormat.h"
#include "tools/vhtool/EncodedSoundFile.h"
#include "sound/LSoundFiles.h"
#include "platform/files/LTemporaryOutput.h"
#include "tools/common/LCommandLine.h"
#include "tools/common/LProgressMeter.h"
#include "tools/common/LToolFiles.h"

namespace {

// Given to LCommandLine in RunSoundCommand; the gain and limit ranges it states are the ones
// ParseDecibels is called with there.
constexpr const char* kUsage =
    "usage: vhtool sound info [--stats] [INPUT OPTIONS] FILE...\n"
    "       vhtool sound convert [INPUT OPTIONS] IN OUT [--encoding E | --preferred] [--rf64] [--quiet]\n"
    "                            [-y | -n] [--format TYPE]\n"
    "                            [--rate HZ [--approximate]] [--channels N] [--gain DB]\n"
    "                            [--limit DBFS] [--start TIME] [--duration TIME] [--bitrate KBPS]\n"
    "       vhtool sound codec get\n"
    "       vhtool sound codec set NAME [--rate HZ] [--channels N]\n"
    "\n"
    "WAVE files (.wav, or any file that begins as one; RF64 and BW64 too) describe themselves: PCM\n"
    "of 8 to 32 bits, 32- and 64-bit float, A-law, u-law, IMA and MS ADPCM, GSM 6.10 and MP3 are\n"
    "read. An .mp3 file is MPEG layer III (the LAME tag's delay and padding are honoured). A .vox\n"
    "file is VOX ADPCM (mono, 8000 Hz unless --input-rate says otherwise). Other files are\n"
    "headerless sample data, described by the input options:\n"
    "  --input-encoding E   s16le s16be u8 s8 f32le f32be ulaw alaw\n"
    "  --input-rate HZ      samples per second, 1 to 768000\n"
    "  --input-channels N   1 to 255\n"
    "info prints format, rate, channels, encoding, frames and duration; --stats adds peak and RMS\n"
    "in dBFS over the whole file, as sox's stats measures them. convert writes by the output's\n"
    "extension: a .wav file in 16-bit PCM, or in --encoding pcm8|pcm16|pcm24|pcm32|float|alaw|ulaw|gsm\n"
    "(gsm: mono), or in the saved preferred WAVE format with --preferred (its encoding; rate and\n"
    "channels stay the input's); VOX to a .vox file; headerless data otherwise, in --encoding E\n"
    "(default: the input's, s16le for ADPCM, f32le for samples wider than 16 bits). pcm24, pcm32\n"
    "and float keep what the input holds beyond 16 bits when nothing changes the sound. A WAVE\n"
    "output past 4 GiB needs --rf64 (RF64, with 64-bit sizes); without it such an output is refused\n"
    "before anything is written. The output appears only when it is complete.\n"
    "--rate converts the sample rate, 1 to 768000 Hz (--approximate: a nearby ratio with a smaller\n"
    "filter table, taken anyway where the exact table would pass 131072 phases). --channels\n"
    "mixes up to 8 channels down to 1 or 2 (a WAVE file's 5.1 layout by ITU-R BS.775, others with\n"
    "equal weights; scaled so that it cannot clip, or kept at its level for --limit) and copies 1\n"
    "or 2 up to any count. --gain multiplies by DB decibels (-100 to 42), --limit keeps peaks under\n"
    "DBFS (-60 to 0) with a look-ahead limiter, after the gain. --start and --duration cut the\n"
    "result: seconds (12.5) or H:MM:SS.mmm; a cut equals the same part of the whole conversion.\n"
    "An .mp3 output is encoded by LAME (at --bitrate, else the \"MP3Encoder\" settings; one or two\n"
    "channels; with LAME's tag frame, so that players know the length and decoders drop the\n"
    "encoder's delay), an .aac output as AAC LC in ADTS frames (--bitrate, default 64 per channel;\n"
    "at one of the rates AAC has: 7350 to 96000 Hz). FFmpeg encodes and writes .flac (FLAC,\n"
    "lossless: 16 bits, or 24 from wider input; --bitrate does not apply), .opus (Opus in Ogg, at\n"
    "8000, 12000, 16000, 24000 or 48000 Hz: other rates are converted to the next above), .ogg\n"
    "(Vorbis in Ogg) and .m4a (AAC LC in MP4, at an AAC rate, 64 kbit/s per channel unless\n"
    "--bitrate; to a file only, not a pipe: MP4 goes back to write its index); info and convert\n"
    "read them too. Sound without samples gives no compressed file.\n"
    "The codec libraries come from the component folder (vhtool components).\n"
    "codec get shows the preferred WAVE format; codec set saves one: NAME is PCM8, PCM16, ALAW,\n"
    "ULAW or MULAW (default rate 44100 Hz, 2 channels).\n"
    "-y replaces an existing output (asked on a terminal), -n never; IN may be - (standard input),\n"
    "OUT - (standard output; --format wav|vox|aac|flac|opus|ogg|raw names the type); an output\n"
    "that is a link is written through it, a device or a pipe directly. Rates take k (44.1k), bit\n"
    "rates k (128k).\n"
    "\n"
    "example: vhtool sound info --stats sound.wav\n"
    "example: vhtool sound convert sound.wav phone.wav --rate 8k --channels 1 --encoding alaw\n"
    "example: vhtool sound convert sound.wav - --format wav --start 0.25 --duration 0.5 > part.wav\n"
    "example: vhtool sound convert sound.wav sound.flac\n"
    "example: vhtool sound convert sound.wav - --format opus --bitrate 64k > voice.opus\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage, 128 + signal when stopped.\n";

// Frames per read and write in Info and Convert; the buffers hold this times the channel count of
// interleaved values, e.g. 4096 × 2 = 8192 for stereo.
constexpr int kBlockFrames = 4096;
// Blocks of the input read ahead: larger than what the loop takes at a time, so that the reading
// thread is woken a quarter as often.
constexpr int kReadAheadFrames = 4 * kBlockFrames;

// Filled by RunSoundCommand and read by Info, Convert and Codec. Zero in a rate, channel or
// bit-rate field means the option was not given, and so does -1 in startMs or durationMs. files
// keeps the operands in order: the files for info and convert, the words "get" or "set NAME" for
// codec.
struct Options {
  bool stats = false, quiet = false, preferred = false, approximate = false, rf64 = false;
  std::string inputEncoding, outputEncoding;
  long inputRate = 0, inputChannels = 0, rate = 0, channels = 0;
  // limitDbfs stays at 1 unless --limit gives -60 to 0, and ApplyEffects adds the limiter only for
  // a value of 0 or less.
  double gainDb = 0, limitDbfs = 1;  // a limit above 0 dBFS: none
  long bitRate = 0;
  // A start of 0 acts as no start, since only a positive startMs seeks or is checked against the
  // input's length.
  int64_t startMs = -1, durationMs = -1;
  std::string format;  // an extension that chooses the output's type instead of its name's
  LOverwrite overwrite = LOverwrite::kAsk;
  std::vector<std::string> files;
};

// The --input-* options describe headerless files. On failure, usage tells Convert to report the
// problem with UsageError rather than Failure.
bool OpenInput(const std::string& path, const Options& options, LSoundFileInput& input, std::string& problem,
               bool& usage) {
  return LOpenSoundFile(path, {options.inputEncoding, options.inputRate, options.inputChannels}, input, problem,
                             usage);
}

// Each file is handled on its own: a failure sets the failed status and moves on, so later files
// are still reported, and 0 comes back only when every file succeeded.
int Info(const LCommandLine& line, const Options& options) {
  if (options.files.empty()) return line.UsageError("info: no file");
  int status = 0;
  for (const std::string& named : options.files) {
    // path is a copy handed to LCheckInput and OpenInput, while named is what the printed line
    // shows.
    std::string path = named;
    LSoundFileInput input;
    std::string problem;
    bool usage;
    if (LCheckInput(line, path) != kExitDone) {
      status = kExitFailed;
      continue;
    }
    if (!OpenInput(path, options, input, problem, usage)) {
      line.Failure(problem);
      status = kExitFailed;
      continue;
    }
    LSoundSource& source = input.source;
    int64_t frames = source->GetEndSample();
    // Milliseconds from frames, clamped to INT32_MAX because LSoundTime takes an int32_t: 441000
    // frames at 44100 Hz give 10000 ms.
    LSoundTime duration{int32_t(std::min<int64_t>(frames * 1000 / source->sampleRate, INT32_MAX))};
    std::printf("%s: %s, %d Hz, %d channel%s, %s, %lld frames, %s\n", named.c_str(), input.kind.c_str(),
                source->sampleRate, source->channels, source->channels == 1 ? "" : "s", input.encoding.c_str(),
                (long long)frames, duration._GetText().c_str());
    if (!options.stats) continue;
    std::vector<int32_t> block(size_t(kBlockFrames) * source->channels);
    LSoundStatistics statistics;
    // The last block is partial: 10000 frames are read as 4096, 4096 and 1808.
    for (int64_t done = 0; done < frames; done += kBlockFrames) {
      int count = int(std::min<int64_t>(kBlockFrames, frames - done));
      source->Read(block.data(), count);
      statistics.Add(block.data(), count, source->channels);
    }
    if (statistics.Silent())
      std::printf("  digital silence: every sample is 0\n");
    else
      std::printf("  peak %.2f dBFS, RMS %.2f dBFS\n", statistics.PeakDbfs(), statistics.RmsDbfs());
  }
  return status;
}

// The WAVE format an encoding name asks for; tag 0 for a name that is not one.
LWaveFileFormat WaveFormatNamed(const std::string& name, int32_t rate, uint8_t channels) {
  // Only these exact lower-case names reach the LWaveFileFormat constructor; Codec lowercases its
  // NAME before calling, Convert passes --encoding as typed.
  static const char* const kNames[] = {"pcm8", "pcm16", "pcm24", "pcm32", "float", "alaw", "ulaw", "gsm"};
  for (const char* known : kNames)
    if (name == known) return LWaveFileFormat(rate, channels, known);
  return {};
}

// Applies the conversions and effects the options ask for, in order: channels down, rate,
// channels up, gain, limiter. A downmix is scaled so that it cannot clip, unless the limiter
// follows to keep its peaks in.
bool ApplyEffects(const Options& options, const LSoundFileInput& input, LSoundSource& source, std::string& problem) {
  // 0 (no --channels) keeps the input's count, so no channel stage is opened.
  uint8_t channels = options.channels ? uint8_t(options.channels) : source->channels;
  // Only a --limit value turns the limiter on, since the default of 1 dBFS fails this test.
  bool limited = options.limitDbfs <= 0;
  LSPConvChannels toChannels(channels, input.channelMask, !limited);
  if (!toChannels.Converts(source->channels)) {
    problem = "--channels " + std::to_string(channels) + ": the input has " + std::to_string(source->channels) +
              " channels; up to 8 mix down to 1 or 2, and 1 or 2 go up to any count";
    return false;
  }
  // Mixing down comes before the rate stage and mixing up after it, so the rate converter always
  // works on the smaller channel count. At most one of the two OpenSource calls on toChannels
  // fires: after a downmix the counts are equal.
  if (source->channels > channels) toChannels.OpenSource(source);
  // No rate stage when --rate is absent or already equals the input's rate.
  if (options.rate && options.rate != source->sampleRate) {
    LSPConvertRate toRate(int32_t(options.rate), options.approximate);
    std::vector<LRateStage> stages = toRate.Plan(source->sampleRate);
    // The plan can fall back to a nearby ratio on its own when the exact filter table would pass
    // kMaxPhases. This is reported only when --approximate was not asked for, with the ratio error
    // as a signed percentage.
    if (!options.approximate && std::any_of(stages.begin(), stages.end(), [](const LRateStage& s) { return s.approximate; }))
      std::fprintf(stderr,
                   "vhtool sound: %d to %ld Hz: the exact filter table would need more than %lld phases; converting "
                   "with a nearby ratio (%+.6f%%)\n",
                   source->sampleRate, options.rate, (long long)(LConvertRateBase::kMaxPhases),
                   toRate.RatioError(source->sampleRate) * 100);
    toRate.OpenSource(source);
  }
  if (source->channels != channels) toChannels.OpenSource(source);
  // Decibels to a fixed-point factor: +6 dB gives 10^(6/20) ≈ 1.995 times kUnity, -20 dB gives 0.1
  // times kUnity.
  if (options.gainDb != 0) LSPGain(int32_t(std::lround(std::pow(10, options.gainDb / 20) * LSRCGain::kUnity))).OpenSource(source);
  // The ceiling as a sample value: -6 dBFS gives about 0.501 of kSoundFullScale, 0 dBFS all of it.
  if (limited)
    LSPPeakLimit(int32_t(std::lround(std::pow(10, options.limitDbfs / 20) * kSoundFullScale))).OpenSource(source);
  // Any stage that cannot be built leaves the error on source; Convert reports it as a usage
  // error.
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

// Seconds, M:SS or H:MM:SS, with an optional fraction.
bool ParseTime(const char* text, int64_t& ms) {
  // An empty text, one LSoundTime::IsValid rejects, and one with more than two colons (beyond
  // H:MM:SS) are refused before SetText.
  if (!*text || !LSoundTime::IsValid(text, false) || std::count(text, text + std::strlen(text), ':') > 2) return false;
  LSoundTime time;
  time.SetText(text);
  ms = time.ms;
  return true;
}

// The whole text must be a number: "6dB" is refused because end stops at "d", and a NaN fails both
// range tests. Both bounds are inclusive.
bool ParseDecibels(const char* text, double minimum, double maximum, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && !*end && value >= minimum && value <= maximum;
}

// The output types convert writes, by extension; headerless data only when named .raw or .pcm,
// or asked for with --encoding.
bool KnownOutputType(const std::string& extension, bool encodingGiven) {
  static const char* const kTypes[] = {".wav", ".wave", ".vox", ".mp3", ".aac", ".raw", ".pcm"};
  for (const char* type : kTypes)
    if (extension == type) return true;
  return LSoundFileWriterFFMPEG::ForExtension(extension) || encodingGiven;
}

// Whether the input holds more than 16 bits a sample (the raw format that keeps it is a float).
bool WideInput(const LSoundFileInput& input) {
  return input.rawFormat == LRawFile::kF32 || input.rawFormat == LRawFile::kF32BE;
}

// Usage errors from the options alone come first, then the input and output checks, then opening
// and building the chain, then size checks. Only after all of these is a byte written. The status
// is kExitDone or the one UsageError or Failure returns.
int Convert(const LCommandLine& line, const Options& options) {
  if (options.files.size() != 2) return line.UsageError("convert: one input and one output");
  std::string inputPath = options.files[0];
  const std::string& named = options.files[1];
  // --format stands in for the name's extension, which is how "-" gets a type: --format wav gives
  // ".wav".
  std::string outputExtension = options.format.empty() ? LLowerExtension(named) : "." + options.format;
  bool toWave = outputExtension == ".wav" || outputExtension == ".wave";
  bool toVox = outputExtension == ".vox";
  bool toMP3 = outputExtension == ".mp3", toAAC = outputExtension == ".aac";
  // Non-null for the types LSoundFileWriterFFMPEG writes; .mp3 and .aac go through
  // LEncodedSoundFile instead.
  const LSoundFileWriterFFMPEG::Format* coded = LSoundFileWriterFFMPEG::ForExtension(outputExtension);
  bool compressed = toMP3 || toAAC || coded;
  if (outputExtension.empty() && options.outputEncoding.empty())
    return line.UsageError(named + ": its name says no type: --format wav|vox|aac|flac|opus|ogg|raw, or --encoding E");
  if (!KnownOutputType(outputExtension, !options.outputEncoding.empty()))
    return line.UsageError(named + ": unknown output type \"" + outputExtension +
                           "\": .wav, .vox, .mp3, .aac, .flac, .opus, .ogg, .m4a, or headerless data as .raw/.pcm or with "
                           "--encoding E");
  if (options.bitRate && !compressed)
    return line.UsageError("--bitrate is for .mp3, .aac, .opus, .ogg and .m4a outputs");
  if (compressed && !options.outputEncoding.empty())
    return line.UsageError("--encoding is not for compressed outputs (.mp3, .aac, .flac, .opus, .ogg, .m4a)");
  if (options.preferred && !toWave) return line.UsageError("--preferred is for .wav outputs");
  if (options.preferred && !options.outputEncoding.empty()) return line.UsageError("--preferred or --encoding, not both");
  // Only the name is tested here. The format actually written is built later from the converted
  // rate and channels.
  if (toWave && !options.outputEncoding.empty() && !WaveFormatNamed(options.outputEncoding, 8000, 1).IsValid())
    return line.UsageError("WAVE encodings are pcm8, pcm16, pcm24, pcm32, float, alaw, ulaw and gsm, not \"" +
                           options.outputEncoding + "\"");
  if (options.rf64 && !toWave) return line.UsageError("--rf64 is for .wav outputs");
  if (toVox && !options.outputEncoding.empty()) return line.UsageError("a .vox output is always VOX ADPCM");
  // For headerless output the name must map to a raw format above kVOX, the same test
  // --input-encoding passes in RunSoundCommand.
  if (!toWave && !toVox && !options.outputEncoding.empty() &&
      LRawFile::FormatFromName(options.outputEncoding.c_str()) <= LRawFile::kVOX)
    return line.UsageError("unknown encoding \"" + options.outputEncoding + "\"");

  // Every file is checked before the first sample is read.
  if (int status = LCheckInput(line, inputPath)) return status;
  // Standard output cannot clash with a file, so the check is skipped for "-".
  if (named != "-") {
    std::string clash = LFindFileClash({{"the input", inputPath}}, {{"the output", named}});
    if (!clash.empty()) return line.UsageError(clash);
  }
  LOutputTarget target;
  // Given to LCheckOutput for outputs that need to seek back: MP3 for LAME's tag frame, FFmpeg
  // formats by their own reason, and null for the rest.
  const char* seekReason = toMP3 ? "MP3 goes back to finish LAME's tag frame at its start"
                           : coded ? coded->seekReason
                                   : nullptr;
  if (int status = LCheckOutput(line, named, options.overwrite, seekReason, target)) return status;
  const std::string& output = target.path;
  LSoundFileInput input;
  std::string problem;
  bool usage;
  if (!OpenInput(inputPath, options, input, problem, usage)) return usage ? line.UsageError(problem) : line.Failure(problem);
  LSoundSource& source = input.source;
  // Length and rate are taken before any stage is added, because the cut checks below measure
  // against the input as it is.
  int64_t inputFrames = source->GetEndSample();
  int32_t inputRate = source->sampleRate;
  // Compared with source.Get() after the chain is built: if they are still equal, no stage was
  // added.
  const LSoundSourceBase* unchanged = source.Get();
  if (!ApplyEffects(options, input, source, problem)) return line.UsageError(problem);
  // FFmpeg formats with a fixed set of rates get one more rate stage after the effects, e.g. 44100
  // Hz to 48000 Hz for Opus.
  if (coded && LSoundFileWriterFFMPEG::RateFor(*coded, source->sampleRate) != source->sampleRate) {
    int32_t rate = LSoundFileWriterFFMPEG::RateFor(*coded, source->sampleRate);
    if (!options.quiet)
      std::fprintf(stderr, "vhtool sound: %s: %s takes %s: %d Hz converted to %d Hz\n", named.c_str(), coded->name,
                   LSoundFileWriterFFMPEG::RatesText(*coded).c_str(), source->sampleRate, rate);
    LSPConvertRate(rate).OpenSource(source);
  }
  if (coded && coded->lossless && options.bitRate && !options.quiet)
    std::fprintf(stderr, "vhtool sound: %s: --bitrate does not apply to %s, which is lossless\n", named.c_str(),
                 coded->name);
  // With nothing in between, samples go from the input to the output at the input's precision.
  bool fine = source.Get() == unchanged;
  // By default, headerless output keeps the input's raw format; only --encoding or a .vox output
  // changes it.
  LRawSettings out{source->sampleRate, source->channels, input.rawFormat};
  LWaveFileFormat wave;
  if (toVox) {
    if (source->channels != 1)
      return line.UsageError(named + ": VOX files are mono; the input has " + std::to_string(source->channels) + " channels");
    out.format = LRawFile::kVOX;
  } else if (toWave && options.preferred) {
    std::string codecPath;
    LWaveFileFormat preferred;
    // Only the saved encoding's name is used; rate and channels come from the converted source.
    if (!LWaveFileFormat::GetWavCodecFilePath(codecPath) || !preferred.LoadFromWavCodecFile(codecPath))
      return line.Failure("no preferred WAVE format is saved (vhtool sound codec set NAME)");
    wave = LWaveFileFormat(source->sampleRate, source->channels, preferred.Name().c_str());
  } else if (toWave) {
    wave = WaveFormatNamed(options.outputEncoding.empty() ? "pcm16" : options.outputEncoding, source->sampleRate,
                           source->channels);
  } else if (!options.outputEncoding.empty()) {
    out.format = LRawFile::FormatFromName(options.outputEncoding.c_str());
  }

  // Also catches a saved preferred format or --encoding of gsm on input with more than one
  // channel.
  if (toWave && wave.formatTag == LWaveFile::kTagGSM && source->channels != 1)
    return line.UsageError(named + ": GSM 6.10 is mono; the input has " + std::to_string(source->channels) + " channels");
  if (wave.formatTag == LWaveFile::kTagGSM && options.rf64)
    return line.UsageError("--rf64 is not for GSM 6.10 (a plain WAVE file holds weeks of it)");
  // A cut lies inside the input: past its end it would give an empty file.
  int64_t inputMs = inputRate > 0 ? inputFrames * 1000 / inputRate : 0;
  // A 10 s input refuses --start 10 but takes --start 9.999.
  if (options.startMs > 0 && options.startMs >= inputMs)
    return line.UsageError("--start " + LSoundTime{int32_t(std::min<int64_t>(options.startMs, INT32_MAX))}._GetText() +
                           " is past the end of " + options.files[0] + " (" +
                           LSoundTime{int32_t(std::min<int64_t>(inputMs, INT32_MAX))}._GetText() + ")");
  // A negative (absent) start counts as 0. With a 10 s input, --start 8 --duration 3 reaches 11000
  // ms and is refused.
  if (options.durationMs >= 0 && std::max<int64_t>(options.startMs, 0) + options.durationMs > inputMs)
    return line.UsageError("--duration reaches past the end of " + options.files[0] + " (" +
                           LSoundTime{int32_t(std::min<int64_t>(inputMs, INT32_MAX))}._GetText() + ")");
  // Also seeks the source to the start, so the read-ahead begins at the first selected frame.
  int64_t frames = SelectFrames(options, source);
  // A compressed file holds frames of sound: without any it would be no file a player opens.
  if (compressed && frames == 0)
    return line.Failure(named + ": no sound to encode (the input" +
                        (options.startMs > 0 || options.durationMs >= 0 ? ", as cut," : "") + " is empty)");
  if (toWave && !options.rf64) {
    // A plain WAVE file holds 4 GiB; one that would pass it is refused rather than cut.
    double bytes = double(frames) * wave.BytesPerFrame() + double(LWaveFile::HeaderSize(wave, false)) - 8;
    if (bytes > double(LWaveFile::kPlainLimit))
      return line.Failure(named + ": " + std::to_string(frames) + " frames would pass the 4 GiB of a WAVE file; --rf64 writes RF64");
  }

  // A file is written under a temporary name and renamed when complete; a device, a pipe or
  // standard output directly.
  std::unique_ptr<LTemporaryOutput> file;
  // The temporary file gives a descriptor for the FFmpeg writer; a direct FFmpeg output is opened
  // here instead. Other writers open writtenPath by name.
  std::string writtenPath = output;
  int descriptor = -1;  // for the FFmpeg writer, which writes through a descriptor
  if (!target.direct) {
    file = std::make_unique<LTemporaryOutput>(output);
    descriptor = file->TakeDescriptor();
    if (descriptor < 0) return line.Failure(named, errno);
    writtenPath = file->Path();
  } else if (coded) {
    descriptor = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return line.Failure(named, errno);
  }
  // Only the FFmpeg writer uses the descriptor, so for every other writer it is closed at once.
  if (!coded && descriptor >= 0) ::close(descriptor);
  bool written;
  int reason = 0;  // errno of a failed write, kept before anything else can change it
  // With quiet set, the meter is told to stay silent.
  LProgressMeter progress(line.Program(), uint64_t(frames), "frames", options.quiet);
  {
    // These pointers stay after the sink is built, for Problem, Finish and OutputError.
    LEncodedSoundFile* encoded = nullptr;
    LSoundFileWriterFFMPEG* ffmpeg = nullptr;
    LSoundSink sink;
    if (coded) {
      ffmpeg = new LSoundFileWriterFFMPEG(*coded, descriptor, source->sampleRate, source->channels,
                                          int64_t(options.bitRate) * 1000, WideInput(input) ? 24 : 16, target.direct);
      sink = LSoundSink(ffmpeg);
      if (!ffmpeg->Problem().empty()) return line.Failure(named + ": " + ffmpeg->Problem());
    } else if (toMP3 || toAAC) {
      encoded = new LEncodedSoundFile(toMP3 ? LEncodedSoundFile::kMP3 : LEncodedSoundFile::kAAC, writtenPath,
                                      source->sampleRate, source->channels, int(options.bitRate));
      sink = LSoundSink(encoded);
      if (!encoded->Problem().empty()) return line.Failure(named + ": " + encoded->Problem());
    } else {
      sink = toWave ? LWaveFile::OpenSink(writtenPath.c_str(), wave, options.rf64)
                    : LRawFile::OpenSink(writtenPath.c_str(), out);
    }
    // errno can be 0 after a failed open of the sink, and EIO then gives Failure a code to print.
    if (sink->error) return line.Failure(named, errno ? errno : EIO);
    // The input is read and converted on a thread of its own, blocks ahead of the output. The
    // encoders take internal samples: they get fine ones rounded there as their WriteFine would.
    LSoundReadAhead::Precision precision = !fine    ? LSoundReadAhead::kInternal
                                           : encoded ? LSoundReadAhead::kFineRounded
                                                     : LSoundReadAhead::kFine;
    LSoundReadAhead ahead(source, frames, kReadAheadFrames, precision);
    std::vector<int32_t> block(size_t(kBlockFrames) * source->channels);
    // The double buffer is allocated only when doubles are read.
    std::vector<double> fineBlock(precision == LSoundReadAhead::kFine ? block.size() : 0);
    // The loop stops at the first error on either side. Each block writes only what was read
    // without error.
    for (int64_t done = 0; done < frames && !sink->error && !ahead.error; done += kBlockFrames) {
      int count = int(std::min<int64_t>(kBlockFrames, frames - done));
      if (precision == LSoundReadAhead::kFine) {
        ahead.ReadFine(fineBlock.data(), count);
        if (!ahead.error) sink->WriteFine(fineBlock.data(), count);
      } else {
        ahead.Read(block.data(), count);
        if (!ahead.error) sink->Write(block.data(), count);
      }
      progress.Update(uint64_t(done + count));
    }
    // Returns before Commit, so no output appears under the final name.
    if (ahead.error) return line.Failure(options.files[0] + ": reading failed before its end");
    // Taken at once, before progress.Clear or Finish can change errno.
    if (sink->error) reason = ffmpeg ? ffmpeg->OutputError() : errno;
    progress.Clear();
    // Short-circuiting runs the encoders' Finish only when no write failed, and the FFmpeg
    // writer's only when the encoder's succeeded.
    written = !sink->error && (!encoded || encoded->Finish()) && (!ffmpeg || ffmpeg->Finish());
    if (!written && !reason) reason = ffmpeg ? ffmpeg->OutputError() : errno;
    // An FFmpeg failure without an errno is reported by the writer's own problem text.
    if (!written && !reason && ffmpeg) return line.Failure(named + ": " + ffmpeg->Problem());
  }
  // Commit renames the temporary file into place; direct outputs have no file to commit.
  if (written && file && !file->Commit()) reason = errno;
  if (!written || reason) return reason ? line.Failure(named, reason) : line.Failure(named + ": the write failed");
  char summary[256];
  // Frames and duration are those written, at the output's rate.
  std::snprintf(summary, sizeof summary, "%s: %lld frames, %s", named.c_str(), (long long)frames,
                LSoundTime{int32_t(std::min<int64_t>(frames * 1000 / source->sampleRate, INT32_MAX))}._GetText().c_str());
  progress.Finish(summary);
  return kExitDone;
}

// "get" prints the saved format, or that none is saved, and exits 0 either way. "set" lowercases
// NAME and maps "mulaw" to "ulaw". It accepts only the four names below, although WaveFormatNamed
// knows more, and saves them with --rate and --channels or 44100 Hz and 2 channels.
int Codec(const LCommandLine& line, const Options& options) {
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
    bool preferable = name == "pcm8" || name == "pcm16" || name == "alaw" || name == "ulaw";
    LWaveFileFormat format = WaveFormatNamed(name, int32_t(options.rate ? options.rate : 44100),
                                             uint8_t(options.channels ? options.channels : 2));
    if (!preferable || !format.IsValid()) return line.UsageError("codec set: NAME is PCM8, PCM16, ALAW, ULAW or MULAW");
    if (!format.SaveToWavCodecFile(path)) {
      return line.Failure(path, errno);
    }
    return 0;
  }
  return line.UsageError("codec get, or codec set NAME");
}

}  // namespace

int RunSoundCommand(int argc, char** argv) {
  LCommandLine line("vhtool sound", kUsage, argc, argv);
  if (!line.Next()) return line.UsageError("no command (info, convert or codec)");
  int status;
  // Checked after each Next, so a finished status from the command line itself ends the run before
  // the verb or the next option is looked at.
  if (line.Answered(status)) return status;
  std::string verb = line.Current();
  // The verb is the first operand and must come before any option.
  if (verb != "info" && verb != "convert" && verb != "codec") return line.UsageError("unknown command \"" + verb + "\"");
  Options options;
  std::string value;
  while (line.Next()) {
    if (line.Answered(status)) return status;
    if (line.Flag("--stats") && verb == "info") {
      options.stats = true;
    } else if (line.Flag("--quiet")) {
      options.quiet = true;
    } else if (line.Flag("--preferred") && verb == "convert") {
      options.preferred = true;
    } else if (line.Flag("--rf64") && verb == "convert") {
      options.rf64 = true;
    } else if (line.Flag("--approximate") && verb == "convert") {
      options.approximate = true;
    } else if (verb == "convert" && LOverwriteOption(line, options.overwrite)) {
    } else if (line.Option("--rate", value) && verb != "info") {
      if (!LParseCount(value, kLMinSampleRate, kLMaxSampleRate, options.rate))
        return line.UsageError("--rate wants 1 to 768000 Hz (e.g. 44100 or 44.1k), not \"" + value + "\"");
    } else if (line.Option("--channels", value) && verb != "info") {
      if (!LParseCount(value, 1, 255, options.channels)) return line.UsageError("--channels wants 1 to 255");
    } else if (line.Option("--bitrate", value) && verb == "convert") {
      // Kept in kbit/s; Convert multiplies by 1000 for the FFmpeg writer.
      if (!LParseCount(value, 8, 640, options.bitRate, 1000))
        return line.UsageError("--bitrate wants 8 to 640 kbit/s (e.g. 128 or 128k), not \"" + value + "\"");
    } else if (line.Option("--gain", value) && verb == "convert") {
      if (!ParseDecibels(value.c_str(), -100, 42, options.gainDb)) return line.UsageError("--gain wants -100 to 42 dB");
    } else if (line.Option("--limit", value) && verb == "convert") {
      if (!ParseDecibels(value.c_str(), -60, 0, options.limitDbfs)) return line.UsageError("--limit wants -60 to 0 dBFS");
    } else if (line.Option("--start", value) && verb == "convert") {
      if (!ParseTime(value.c_str(), options.startMs)) return line.UsageError("--start wants seconds (12.5) or H:MM:SS.mmm, not \"" + value + "\"");
    } else if (line.Option("--duration", value) && verb == "convert") {
      if (!ParseTime(value.c_str(), options.durationMs))
        return line.UsageError("--duration wants seconds (12.5) or H:MM:SS.mmm, not \"" + value + "\"");
    } else if (line.Option("--input-encoding", options.inputEncoding)) {
      // Checked as soon as it is read, by the same kVOX test Convert uses for headerless output.
      int32_t format = LRawFile::FormatFromName(options.inputEncoding.c_str());
      if (format <= LRawFile::kVOX) return line.UsageError("unknown encoding \"" + options.inputEncoding + "\"");
    } else if (line.Option("--encoding", options.outputEncoding) && verb == "convert") {
    } else if (line.Option("--format", options.format) && verb == "convert") {
    } else if (line.Option("--input-rate", value)) {
      if (!LParseCount(value, kLMinSampleRate, kLMaxSampleRate, options.inputRate))
        return line.UsageError("--input-rate wants 1 to 768000 Hz (e.g. 8000 or 8k), not \"" + value + "\"");
    } else if (line.Option("--input-channels", value)) {
      if (!LParseCount(value, 1, 255, options.inputChannels)) return line.UsageError("--input-channels wants 1 to 255");
    } else if (line.Operand(value)) {
      options.files.push_back(value);
    } else {
      return line.Unknown();
    }
  }
  // Codec takes its words from files, so "get" and "set NAME" arrive as operands.
  if (verb == "codec") return Codec(line, options);
  return verb == "info" ? Info(line, options) : Convert(line, options);
}
