#include "tools/vhtool/SettingsCommand.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/LVideoOutputSettings.h"
#include "storage/LSettings.h"
#include "tools/common/LCommandLine.h"

namespace {

constexpr const char* kUsage =
    "usage: vhtool settings list [SECTION]        every value (of one section), as SECTION/NAME=VALUE\n"
    "       vhtool settings get SECTION NAME      print one value; exit status 1 when it is not set\n"
    "       vhtool settings set SECTION NAME VALUE\n"
    "       vhtool settings delete SECTION NAME   remove a value (and a password kept under it)\n"
    "       vhtool settings output [TYPE]         what the encoder will use for an output type\n"
    "                                             (avi, mp4, mov, flv, m2ts, mkv, … or a number; default mp4)\n"
    "\n"
    "The settings live in $XDG_CONFIG_HOME/videohelper/com.quillfern.videohelper.prefs.\n"
    "The encoder reads the section \"VideoOutput\", e.g. MP4_QT_H264_AverageBitrate (kbit/s).\n";

int Fail(const char* format, const char* detail) {
  std::fprintf(stderr, "vhtool settings: ");
  std::fprintf(stderr, format, detail);
  std::fprintf(stderr, "\n");
  return kExitUsage;
}

int List(const char* section) {
  LPreferencesDomain& domain = LPreferencesDomain::CurrentUser();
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
  if (*name && end && *end == 0) return number >= 0 && number <= kOutputLastType ? int(number) : -1;
  return LGetSettingsTypeFromExtension(("." + std::string(name)).c_str());
}

int ShowOutput(const char* typeName) {
  int type = TypeFromName(typeName);
  if (type < 0) return Fail("unknown output type \"%s\"", typeName);
  LVideoOutputSettings settings;
  settings.Load(type, "VideoOutput");
  LVideoOutputSettings::tagCodecData data;
  std::printf("type %d (%s)\n", type, settings.GetExtension());
  if (!settings.GetFFMPEGCodecData(data)) {
    std::printf("no codec data for this type\n");
    return 0;
  }
  std::printf("video codec %d, audio codec %d, crf %.1f, audio %d kbit/s, sample rate %d, channels %d\n",
              data.videoCodec, data.audioCodec, data.crf, data.audioBitrate, data.sampleRate, data.channels);
  if (data.qtv.codecType)
    std::printf("H.264: quality %d, average bitrate %d kbit/s (%s), key frames at most every %d frames (%s)\n",
                data.qtv.quality, data.qtv.averageBitrate, data.qtv.useAverageBitrate ? "on" : "off",
                data.qtv.maxKeyFrameInterval, data.qtv.useKeyFrameInterval ? "on" : "off");
  return 0;
}

}  // namespace

int RunSettingsCommand(int argc, char** argv) {
  LCommandLine line("vhtool settings", kUsage, argc, argv);
  std::vector<std::string> words;
  int status;
  if (!line.Operands(words, status)) return status;
  if (words.empty()) return line.UsageError("no command (list, get, set, delete or output)");
  std::vector<char*> operands = {argv[0]};
  for (std::string& word : words) operands.push_back(word.data());
  argc = int(operands.size());
  argv = operands.data();
  std::string verb = argv[1];
  if (verb == "list" && argc <= 3) return List(argc == 3 ? argv[2] : nullptr);
  if (verb == "output" && argc <= 3) return ShowOutput(argc == 3 ? argv[2] : "mp4");
  if (verb == "get" && argc == 4) {
    char value[kLStringShortSize];
    if (!_LUserSettingGetString(argv[2], argv[3], "", value)) return 1;
    std::printf("%s\n", value);
    return 0;
  }
  if (verb == "set" && argc == 5) {
    LUserSettingSetString(argv[2], argv[3], argv[4]);
    if (!LUserSettingTestExists(argv[2], argv[3]))
      return line.Failure(LPreferencesDomain::CurrentUser().Path() + ": the value could not be stored");
    return 0;
  }
  if (verb == "delete" && argc == 4) {
    LUserSettingDeleteItem(argv[2], argv[3]);
    return 0;
  }
  return line.UsageError("unknown command or wrong arguments: " + verb);
}
