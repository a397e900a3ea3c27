/*
 * Holds vh-encode's help text, the colour-name tables and the parser that turns its arguments into
 * EncodeOptions. ParseEncodeOptions walks argv once from index 1. Each branch either sets a field
 * of EncodeOptions or of its encoder settings, or stops with a message in error. Once every
 * argument is read, it checks how the options combine and fills in a default frame count.
 * LColorCode and LColorName translate between colour names and numeric codes in both directions
 * through the same tables. Counts go through LParseCount, so its k and M suffixes apply to every
 * numeric option.
 */
#include "tools/vh-encode/EncodeOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sound/LSoundTime.h"
#include "tools/common/LCommandLine.h"

// Printed for -h. Each option it lists has a branch in ParseEncodeOptions below.
const char* const kEncodeUsage =
    "usage: vh-encode [options] INPUT -o OUTPUT\n"
    "\n"
    "Encodes a clip through the videohelper service: any file FFmpeg reads (MP4, MOV, MKV, AVI,\n"
    "MPEG-TS …; its video stream decoded and converted to 8-bit 4:2:0, BT.601, limited range, with\n"
    "its sound) or a YUV4MPEG2 clip (4:2:0; 10-bit samples are rounded to 8 bits). The output's name\n"
    "chooses the file: .h264 an Annex-B H.264 stream; .mp4 .m4v .mov .mkv .flv (sound as AAC), .avi\n"
    "(MP3) and .m2ts/.mts (BDAV with LPCM sound and its clip information) a media file. The frame\n"
    "rate and the sample aspect ratio are the input's; MP4, MOV, MKV and FLV keep each picture's\n"
    "time (a variable rate stays variable), AVI and BDAV hold a constant rate (pictures repeated\n"
    "into gaps or dropped where two meet: the summary counts them). The helper is started when\n"
    "nobody serves it, and ended again. Outputs appear only when complete: a failed write or a stop\n"
    "(Ctrl-C, SIGTERM, SIGHUP: exit status 128 + signal) leaves no file, and no output may be an\n"
    "input or another output. A damaged input is decoded as far as it can be: the output holds the\n"
    "pictures before the damage and vh-encode says where it lies and exits with status 1, or with\n"
    "--keep-going reads on past it (status 0, the damage listed). An existing output (or clip\n"
    "information file) is replaced only with -y (asked on a terminal); a link is followed and the\n"
    "file keeps its mode. INPUT may be - (standard input); a .h264 or BDAV output may be a device,\n"
    "a pipe or - (standard output; BDAV with --type m2ts and --clpi).\n"
    "\n"
    "Quality, bit rate and key frames start from the saved settings of the output type (as an editor\n"
    "does; `vhtool settings output TYPE` shows them); the options below override them. A saved\n"
    "average bit rate is held within a band for the picture size, and vh-encode says so when that\n"
    "changes it; --bitrate is met as asked.\n"
    "\n"
    "  -o, --output FILE             where the result goes (required)\n"
    "  --audio FILE                  the sound from a file vhtool sound reads (WAVE, MP3, VOX)\n"
    "                                instead of the input's\n"
    "  --audio-track N               the input's Nth sound track (1 = the first; default: the\n"
    "                                input's default track)\n"
    "  --tone HZ                     a sine tone at -12 dBFS as the sound\n"
    "  --no-audio                    no sound\n"
    "  --audio-bitrate KBPS          MP3's or AAC's bit rate (192 or 192k)\n"
    "  --start TIME                  begin at the first picture at or after TIME (seconds, 12.5, or\n"
    "                                H:MM:SS.mmm, from the first picture); the sound is cut there too\n"
    "  --duration TIME               end before TIME after the start\n"
    "  --keep-going                  read on past damage in the input\n"
    "  --clpi PATH                   where a BDAV stream's clip information goes (default beside it)\n"
    "  --test-pattern WxH[@FPS]      a generated moving picture instead of an input file (FPS may be\n"
    "                                a fraction such as 30000/1001)\n"
    "  --frames N                    how many frames (of the pattern; at most N of a file)\n"
    "  --type avi|mp4|mov|flv|m2ts|mkv   the output settings type (default: the output's, else mp4)\n"
    "  --pixel-format bgra|rgb24|yuyv422|yuv420p   what is sent to the helper (default yuv420p)\n"
    "  --quality N                   0…1024 (512 normal, 768 high, 1024 lossless) instead of a bit rate\n"
    "  --bitrate KBPS                the average bit rate, met as asked (2500 or 2.5M)\n"
    "  --maxrate KBPS                the rate the stream never exceeds (default: the limit of its level)\n"
    "  --bufsize KBIT                the decoder buffer for --maxrate (default: one second of it)\n"
    "  --level N                     the highest H.264 level the stream may declare (e.g. 4.1)\n"
    "  --keyint N                    at most N frames between key frames\n"
    "  --force-keyframe-every N      ask for a key frame every N frames\n"
    "  --preset NAME                 x264's speed preset (ultrafast … placebo; default veryfast)\n"
    "  --bframes N                   B frames between references (0…16, default 0; not for .avi)\n"
    "  --colormatrix NAME            the matrix of YUV input (bt709, bt601, bt470bg, bt2020nc …)\n"
    "  --colorprim NAME              its primaries (bt709, bt601, bt470bg, bt2020 …)\n"
    "  --transfer NAME               its transfer (bt709, bt601, srgb, smpte2084, arib-std-b67 …)\n"
    "  --range limited|full          its range (default: the Y4M's XCOLORRANGE, else limited)\n"
    "  --bluray, --no-bluray         for .m2ts: a disc player's limits (level 4.1 at most, peaks of\n"
    "                                40000 kbit/s with a 30000 kbit buffer, a key frame every second);\n"
    "                                on by default\n"
    "  -y, --overwrite               replace an existing output\n"
    "  -n, --no-overwrite            never replace one\n"
    "  --quiet                       no progress, no notes and no summary\n"
    "  -h, --help                    this text\n"
    "  --version                     the program's version\n"
    "\n"
    "On a terminal vh-encode shows the frames done, the rate and the time left, and at the end a\n"
    "summary: what was read and how it was converted, the streams written, frames repeated or\n"
    "dropped.\n"
    "\n"
    "example: vh-encode clip.mov -o clip.mp4\n"
    "example: vh-encode clip.y4m --audio sound.wav -o clip.mp4\n"
    "example: vh-encode --test-pattern 640x360@25 --frames 50 --tone 440 -o 00001.m2ts\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage, 128 + signal when stopped.\n";

namespace {

// One name for a numeric code. Several names may share a code, for example bt601 and smpte170m
// both stand for 6.
struct ColorName {
  const char* name;
  int code;
};

// ITU-T H.273 code points, with the names x264 and FFmpeg use (bt601 stands for SMPTE 170M).
const ColorName kMatrices[] = {{"gbr", 0},      {"rgb", 0},       {"bt709", 1},     {"unspecified", 2},
                               {"fcc", 4},      {"bt470bg", 5},   {"smpte170m", 6}, {"bt601", 6},
                               {"smpte240m", 7}, {"ycgco", 8},    {"bt2020nc", 9},  {"bt2020c", 10}};
const ColorName kPrimaries[] = {{"bt709", 1},     {"unspecified", 2}, {"bt470m", 4},    {"bt470bg", 5},
                                {"smpte170m", 6}, {"bt601", 6},       {"smpte240m", 7}, {"film", 8},
                                {"bt2020", 9},    {"smpte428", 10},   {"smpte431", 11}, {"smpte432", 12}};
const ColorName kTransfers[] = {{"bt709", 1},        {"unspecified", 2},  {"bt470m", 4},        {"bt470bg", 5},
                                {"smpte170m", 6},    {"bt601", 6},        {"smpte240m", 7},     {"linear", 8},
                                {"log100", 9},       {"log316", 10},      {"iec61966-2-4", 11}, {"bt1361e", 12},
                                {"iec61966-2-1", 13}, {"srgb", 13},       {"bt2020-10", 14},    {"bt2020-12", 15},
                                {"smpte2084", 16},   {"smpte428", 17},    {"arib-std-b67", 18}};

// A known name wins. Otherwise a whole decimal number from 0 to 255 is taken as the code itself,
// even one the table lacks. For example, "9" gives 9, while "300" and "9x" give -1. The empty
// check is needed because strtol on an empty text leaves end at its terminator.
template <size_t N>
int CodeIn(const ColorName (&table)[N], const std::string& name) {
  for (const ColorName& entry : table)
    if (name == entry.name) return entry.code;
  char* end = nullptr;
  long number = std::strtol(name.c_str(), &end, 10);
  return !name.empty() && *end == 0 && number >= 0 && number <= 255 ? int(number) : -1;
}

// Returns "" for a code no entry has, such as 3 in every table.
template <size_t N>
std::string NameIn(const ColorName (&table)[N], int code) {
  for (const ColorName& entry : table)
    if (entry.code == code) return entry.name;
  return "";
}

// scale: the option's unit in ones (1000 for kbit/s), for the k and M suffixes.
bool Number(const std::string& option, const char* text, long minimum, long maximum, long& value, std::string& error,
            long scale = 1) {
  if (!text || !LParseCount(text, minimum, maximum, value, scale)) {
    error = option + " needs a number from " + std::to_string(minimum) + " to " + std::to_string(maximum);
    return false;
  }
  return true;
}

// "4.1", "41" or "1b" as level_idc.
int LevelIdc(const std::string& text) {
  if (text == "1b") return 9;
  int major = 0, minor = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d.%d%c", &major, &minor, &tail) == 2 && minor >= 0 && minor <= 9) return major * 10 + minor;
  if (std::sscanf(text.c_str(), "%d%c", &major, &tail) == 1) return major >= 10 ? major : major * 10;
  return -1;
}

// Writes into options as it goes, so a failure can leave fields half set. The caller stops on
// failure anyway. Examples: "640x360" keeps the default rate. "640x360@25" sets patternRate to 25
// and leaves patternFraction alone. "1920x1080@30000/1001" sets the fraction to {30000, 1001} and
// the rate to about 29.97.
bool ParsePattern(const char* text, EncodeOptions& options) {
  char rate[64] = {0};
  int fields = std::sscanf(text, "%dx%d@%63s", &options.patternWidth, &options.patternHeight, rate);
  if (fields < 2 || options.patternWidth < 2 || options.patternHeight < 2 || options.patternWidth > 8192 ||
      options.patternHeight > 8192)
    return false;
  if (fields < 3) return true;
  long num = 0, den = 0;
  char tail = 0;
  // The fraction form is tried first; only a text that is not two numbers around a slash falls
  // back to a decimal. A trailing character, as in "25fps", is refused.
  if (std::sscanf(rate, "%ld/%ld%c", &num, &den, &tail) == 2) {
    if (num <= 0 || den <= 0 || num > INT32_MAX || den > INT32_MAX) return false;
    options.patternFraction = {int32_t(num), int32_t(den)};
    options.patternRate = double(num) / double(den);
  } else if (std::sscanf(rate, "%lf%c", &options.patternRate, &tail) != 1) {
    return false;
  }
  return options.patternRate > 0 && options.patternRate <= 1000;
}

}  // namespace

// Any table name other than "matrix" or "primaries" selects the transfer table. The result is -1
// when the name is neither known nor a number in range.
int LColorCode(const std::string& table, const std::string& name) {
  if (table == "matrix") return CodeIn(kMatrices, name);
  if (table == "primaries") return CodeIn(kPrimaries, name);
  return CodeIn(kTransfers, name);
}

std::string LColorName(const std::string& table, int code) {
  if (table == "matrix") return NameIn(kMatrices, code);
  if (table == "primaries") return NameIn(kPrimaries, code);
  return NameIn(kTransfers, code);
}

// False with a message in error when an argument or a combination is wrong. For -h and --version
// it returns true at once, so later arguments and the final checks are skipped and no -o is
// needed. Options may repeat, and the last one wins.
bool ParseEncodeOptions(int argc, char** argv, EncodeOptions& options, std::string& error) {
  LVideoEncoderOptions& encoder = options.encoder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string inlineValue;
    bool hasInline = false;
    // Only a "--" option is split, at its first '='. For example, "--bitrate=2.5M" becomes
    // "--bitrate" with the value "2.5M". A short form such as "-o=x" stays whole and ends as an
    // unknown option.
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasInline = true;
    }
    const char* value = nullptr;
    // Takes the inline value, or else consumes the next argument by advancing i, so the loop does
    // not read it again as an operand. That next argument is taken even when it starts with '-',
    // so "-o -" names standard output.
    auto needValue = [&]() -> bool {
      if (hasInline) {
        value = inlineValue.c_str();
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    long number = 0;
    // scale converts the k and M suffixes to the option's unit. For the kbit/s options, "2.5M" and
    // "2500" both store 2500.
    auto numberOption = [&](long minimum, long maximum, long scale = 1) {
      return needValue() && Number(arg, value, minimum, maximum, number, error, scale);
    };
    // The field receives -1 for an unknown name, but the false return stops the parse before it is
    // used.
    auto colorOption = [&](const char* table, int32_t& field) {
      if (!needValue()) return false;
      field = LColorCode(table, value);
      if (field < 0) error = std::string("unknown ") + table + " \"" + value + "\" (see --help)";
      return field >= 0;
    };
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return true;
    } else if (arg == "--version") {
      options.version = true;
      return true;
    } else if (arg == "-y" || arg == "--overwrite") {
      options.overwrite = LOverwrite::kYes;
    } else if (arg == "-n" || arg == "--no-overwrite") {
      options.overwrite = LOverwrite::kNo;
    } else if (arg == "-o" || arg == "--output") {
      if (!needValue()) return false;
      options.output = value;
    } else if (arg == "--test-pattern") {
      if (!needValue()) return false;
      if (!ParsePattern(value, options)) {
        error = "--test-pattern needs WxH or WxH@FPS, e.g. 1280x720@30 or 1920x1080@30000/1001";
        return false;
      }
    } else if (arg == "--frames") {
      if (!numberOption(1, 10000000)) return false;
      options.frames = number;
    } else if (arg == "--type" || arg == "--pixel-format" || arg == "--audio" || arg == "--clpi" || arg == "--preset") {
      if (!needValue()) return false;
      (arg == "--type" ? options.type : arg == "--pixel-format" ? options.pixelFormat : arg == "--audio" ? options.audio
                         : arg == "--clpi" ? options.clipInfo : encoder.preset) = value;
    } else if (arg == "--quality") {
      if (!numberOption(0, 1024)) return false;
      options.quality = int(number);
    } else if (arg == "--bitrate" || arg == "--maxrate" || arg == "--bufsize") {
      // All three share the range 1 to 1000000 in kbit/s or kbit.
      if (!numberOption(1, 1000000, 1000)) return false;
      (arg == "--bitrate" ? encoder.bitrateKbps : arg == "--maxrate" ? encoder.peakKbps : encoder.bufferKbit) = int32_t(number);
    } else if (arg == "--level") {
      if (!needValue()) return false;
      encoder.maxLevel = LevelIdc(value);
      // 9 is level 1b and 62 is level 6.2, the ends of what LevelIdc can yield for a valid level.
      if (encoder.maxLevel < 9 || encoder.maxLevel > 62) {
        error = std::string("--level needs an H.264 level such as 4.1, not \"") + value + "\"";
        return false;
      }
    } else if (arg == "--bframes") {
      if (!numberOption(0, 16)) return false;
      encoder.bFrames = int32_t(number);
    } else if (arg == "--keyint" || arg == "--force-keyframe-every") {
      if (!numberOption(1, 100000)) return false;
      (arg == "--keyint" ? options.keyint : options.forceEvery) = int(number);
    } else if (arg == "--colormatrix") {
      if (!colorOption("matrix", encoder.colorMatrix)) return false;
    } else if (arg == "--colorprim") {
      if (!colorOption("primaries", encoder.colorPrimaries)) return false;
    } else if (arg == "--transfer") {
      if (!colorOption("transfer", encoder.colorTransfer)) return false;
    } else if (arg == "--range") {
      if (!needValue()) return false;
      std::string range = value;
      // "tv" and "pc" are accepted as other names for limited and full. -2 marks an unknown word
      // without clashing with 0 or 1.
      encoder.colorRange = range == "limited" || range == "tv" ? 0 : range == "full" || range == "pc" ? 1 : -2;
      if (encoder.colorRange == -2) {
        error = "--range is limited or full, not \"" + range + "\"";
        return false;
      }
    } else if (arg == "--bluray" || arg == "--no-bluray") {
      options.bluray = arg == "--bluray";
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--tone") {
      // Only whole hertz from 1 to 20000 are accepted, stored as a double.
      if (!numberOption(1, 20000)) return false;
      options.tone = double(number);
    } else if (arg == "--no-audio") {
      // This clears only an --audio or --tone given earlier. One given later still sets its field,
      // and noAudio stays true.
      options.audio.clear(), options.tone = 0, options.noAudio = true;
    } else if (arg == "--audio-track") {
      if (!numberOption(1, 1000)) return false;
      options.audioTrack = int(number);
    } else if (arg == "--start" || arg == "--duration") {
      if (!needValue()) return false;
      // time.ms is in milliseconds, so the division stores seconds: a start of 12.5 s is stored as
      // 12.5.
      if (!*value || !LSoundTime::IsValid(value, false)) {
        error = arg + " needs a time: seconds (12.5) or H:MM:SS.mmm";
        return false;
      }
      LSoundTime time;
      time.SetText(value);
      (arg == "--start" ? options.start : options.duration) = time.ms / 1000.0;
    } else if (arg == "--keep-going") {
      options.keepGoing = true;
    } else if (arg == "--audio-bitrate") {
      // Checked in kbit/s, so "192" and "192k" both store 192.
      if (!numberOption(8, 640, 1000)) return false;
      options.audioBitRate = number;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) {
        if (!options.input.empty()) {
          error = "more than one input file";
          return false;
        }
        options.input = argv[i];
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg + " (see --help)";
      return false;
    } else if (options.input.empty()) {
      options.input = arg;
    } else {
      error = "more than one input file";
      return false;
    }
  }
  // The checks run in order and only the first failure is reported. --frames stores only 1 or
  // more, so a negative frame count after them means it was never given. In the same way, duration
  // must be negative unless --duration was given, because a zero duration is refused.
  if (options.output.empty()) error = "no output file (-o OUTPUT.h264, .mp4, .mkv …)";
  else if (!options.audio.empty() && options.tone > 0) error = "--audio or --tone, not both";
  else if (options.audioTrack > 0 && (!options.audio.empty() || options.tone > 0 || options.noAudio))
    error = "--audio-track chooses the input's sound: not with --audio, --tone or --no-audio";
  else if ((options.start > 0 || options.duration >= 0) && options.patternWidth) error = "--start and --duration cut an input file";
  else if (options.duration == 0) error = "--duration needs a time above 0";
  else if (options.input.empty() == (options.patternWidth == 0)) error = "give either an input file or --test-pattern";
  else if (encoder.bufferKbit > 0 && encoder.peakKbps == 0) error = "--bufsize goes with --maxrate";
  if (!error.empty()) return false;
  // A pattern without --frames runs for 100 frames.
  if (options.patternWidth && options.frames < 0) options.frames = 100;
  return true;
}
