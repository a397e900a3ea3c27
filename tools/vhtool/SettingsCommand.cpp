/*
 * Runs `vhtool settings`: it reads, writes, deletes and lists the current user's stored settings,
 * and shows how the VideoOutput section is read for an output type. RunSettingsCommand checks the
 * verb and its operand count and hands each case to one helper; an unknown verb or a wrong count
 * ends in a usage error. For both `output` and `keys`, output types are given as a number or an
 * extension and resolved by TypeFromName. Set checks and normalizes a value before storing it,
 * then confirms that it was stored.
 */
#include "tools/vhtool/SettingsCommand.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/quicktime/LEncodedFrame.h"
#include "settings/LCodecBitrate.h"
#include "settings/LVideoOutputSettings.h"
#include "storage/LSettings.h"
#include "tools/common/LCommandLine.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool settings list [SECTION]        every value (of one section), as SECTION/NAME=VALUE\n"
    "       vhtool settings get SECTION NAME      print one value; exit status 1 when it is not set\n"
    "       vhtool settings set SECTION NAME VALUE\n"
    "       vhtool settings delete SECTION NAME   remove a value (and a password kept under it)\n"
    "       vhtool settings output [TYPE]         what the encoder and vh-encode will use for an output type\n"
    "                                             (avi, mp4, mov, flv, m2ts, mkv, … or a number; default mp4)\n"
    "       vhtool settings keys [TYPE]           every key of the output settings, with its kind, default\n"
    "                                             and meaning (of one type's record when TYPE is given)\n"
    "\n"
    "The settings live in $XDG_CONFIG_HOME/videohelper/com.quillfern.videohelper.prefs.\n"
    "The encoder reads the section \"VideoOutput\", e.g. MP4_QT_H264_AverageBitrate (kbit/s).\n"
    "A value of a known key is refused when it does not parse; flags are stored as 1 or 0.\n";

// format takes exactly one %s, which is filled with detail. The exit status is kExitUsage, because
// the caller named something unknown.
int Fail(const char* format, const char* detail) {
  std::fprintf(stderr, "vhtool settings: ");
  std::fprintf(stderr, format, detail);
  std::fprintf(stderr, "\n");
  return kExitUsage;
}

int List(const char* section) {
  LPreferencesDomain& domain = LPreferencesDomain::CurrentUser();
  // Matches "SECTION/" at the start of each key, ignoring case, so `list videooutput` shows the
  // VideoOutput/... keys. With no section, every key is printed.
  std::string prefix = section ? std::string(section) + "/" : "";
  for (const std::string& key : domain.CopyKeyList()) {
    if (!prefix.empty() && strncasecmp(key.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    std::string value;
    domain.CopyValue(key, value);
    std::printf("%s=%s\n", key.c_str(), value.c_str());
  }
  return 0;
}

int TypeFromName(const char* name) {
  char* end = nullptr;
  long number = std::strtol(name, &end, 10);
  // An all-digit name must be a number from 0 to kOutputLastType, else -1 ("-1" and numbers too
  // large alike). Anything else, "12abc" included, is looked up as an extension with a dot put in
  // front.
  if (*name && end && *end == 0) return number >= 0 && number <= kOutputLastType ? int(number) : -1;
  return LGetSettingsTypeFromExtension(("." + std::string(name)).c_str());
}

// Flags stored as something other than 0 or 1 read as the record reads them; say how.
void ShowFlagTexts(int type) {
  for (const LVideoOutputSettingKey& key : LVideoOutputSettingKeys(type)) {
    if (std::strcmp(key.kind, "flag") != 0) continue;
    char text[kLStringShortSize];
    // Unset or empty flags are skipped, and so are the two proper values on the next line.
    if (!_LUserSettingGetString("VideoOutput", key.key.c_str(), "", text) || !text[0]) continue;
    if (!std::strcmp(text, "0") || !std::strcmp(text, "1")) continue;
    // Only the first character counts: "yes" reads as on, and "00" reads as off.
    bool on = text[0] != '0';  // how the record reads any non-empty flag
    std::printf("note: %s is stored as \"%s\", which reads as %s (flags are 1 or 0: vhtool settings set fixes it)\n",
                key.key.c_str(), text, on ? "on" : "off");
  }
}

int ShowOutput(const char* typeName) {
  int type = TypeFromName(typeName);
  if (type < 0) return Fail("unknown output type \"%s\"", typeName);
  LVideoOutputSettings settings;
  // Loaded from the same VideoOutput section that the usage text says the encoder reads.
  settings.Load(type, "VideoOutput");
  LVideoOutputSettings::tagCodecData data;
  std::printf("type %d (%s)\n", type, settings.GetExtension());
  ShowFlagTexts(type);
  if (!settings.GetFFMPEGCodecData(data)) {
    std::printf("no codec data for this type\n");
    return 0;
  }
  std::printf("video codec %d, audio codec %d, crf %.1f, audio %d kbit/s, sample rate %d, channels %d\n",
              data.videoCodec, data.audioCodec, data.crf, data.audioBitrate, data.sampleRate, data.channels);
  // A zero codec type means there is no QuickTime block, so the H.264 lines are left out.
  if (!data.qtv.codecType) return 0;
  const LVideoOutputSettings::tagQTV& qtv = data.qtv;
  // What the encoder (and vh-encode without options) makes of the QuickTime block.
  if (qtv.useAverageBitrate) {
    unsigned int low = 0, high = 0;
    // The band is worked out for 1920x1080 only as an example; the band actually used depends on
    // the picture size.
    LCalculateCodecBitrate(kCodecH264, 1920, 1080, low, high);
    std::printf("H.264: average bitrate %d kbit/s (on), held within the band for the picture size (e.g. %u-%u kbit/s "
                "at 1920x1080, peaks at most the band's maximum); quality %d not used\n",
                qtv.averageBitrate, low, high, qtv.quality);
  } else {
    std::printf("H.264: quality %d (CRF %.1f), average bitrate %d kbit/s (off)\n", qtv.quality,
                double(LQualityToCRF(qtv.quality)), qtv.averageBitrate);
  }
  if (qtv.useKeyFrameInterval)
    std::printf("key frames at most every %d frames (on)\n", qtv.maxKeyFrameInterval);
  else
    std::printf("key frames at most every %d frames (off: the encoder's own choice, at most 250)\n", qtv.maxKeyFrameInterval);
  return 0;
}

int ListKeys(const char* typeName) {
  // -1 stands for no type, in which case every key of the output settings is listed.
  int type = -1;
  if (typeName) {
    type = TypeFromName(typeName);
    if (type < 0) return Fail("unknown output type \"%s\"", typeName);
  }
  for (const LVideoOutputSettingKey& key : LVideoOutputSettingKeys(type)) {
    std::string kind = key.kind;
    // Integer and CRF kinds get their range appended, as in "integer MIN-MAX".
    if (kind == "integer" || kind == "CRF") kind += " " + std::to_string(key.minimum) + "-" + std::to_string(key.maximum);
    std::printf("%-34s %-20s default %-7s %s\n", key.key.c_str(), kind.c_str(),
                key.defaultText.empty() ? "\"\"" : key.defaultText.c_str(), key.meaning.c_str());
  }
  return 0;
}

int Set(const char* section, const char* name, const char* value) {
  std::string stored, reason;
  bool known = false;
  // Returns false with a reason, for example for a known key whose value does not parse. `stored`
  // is the text actually written, which may be rewritten from value.
  if (!LVideoOutputSettingText(name, value, stored, reason, known)) {
    std::fprintf(stderr, "vhtool settings: %s (vhtool settings keys lists them)\n", reason.c_str());
    return 1;
  }
  // Tells the user when the stored text differs from what was typed, as with a flag stored as 1 or
  // 0.
  if (stored != value) std::fprintf(stderr, "vhtool settings: %s stored as %s\n", name, stored.c_str());
  LUserSettingSetString(section, name, stored.c_str());
  // Reading the value back is the check that the write took. A failure names the settings file and
  // exits with kExitFailed rather than a usage error.
  if (!LUserSettingTestExists(section, name)) {
    std::fprintf(stderr, "vhtool settings: %s: the value could not be stored\n",
                 LPreferencesDomain::CurrentUser().Path().c_str());
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int RunSettingsCommand(int argc, char** argv) {
  LCommandLine line("vhtool settings", kUsage, argc, argv);
  std::vector<std::string> words;
  int status;
  if (!line.Operands(words, status, "list, get, set, delete, keys or output")) return status;
  const std::string& verb = words[0];
  size_t count = words.size();
  // word(at) gives null past the last operand, which List and ListKeys take as no section or no
  // type.
  auto word = [&](size_t at) { return at < count ? words[at].c_str() : nullptr; };
  if (verb == "list" && count <= 2) return List(word(1));
  // With no type given, output shows the settings for mp4.
  if (verb == "output" && count <= 2) return ShowOutput(count == 2 ? word(1) : "mp4");
  if (verb == "get" && count == 3) {
    char value[kLStringShortSize];
    // Exits 1 with nothing printed when the value is not set, as the usage text states.
    if (!_LUserSettingGetString(word(1), word(2), "", value)) return 1;
    std::printf("%s\n", value);
    return 0;
  }
  if (verb == "keys" && count <= 2) return ListKeys(word(1));
  if (verb == "set" && count == 4) return Set(word(1), word(2), word(3));
  if (verb == "delete" && count == 3) {
    // Exits 0 whatever the deletion did.
    LUserSettingDeleteItem(word(1), word(2));
    return 0;
  }
  // Reached by an unknown verb, or by a known one with the wrong number of operands.
  return line.UsageError("unknown command or wrong arguments: " + verb);
}
