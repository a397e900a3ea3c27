#pragma once
// What kind of file a video export produces and with which encoder parameters: an output type,
// the common resize and frame-rate options, and one parameter block per output type. Only the
// current type's block is loaded, saved and used; every block is present in every record.
// Stored in the user settings under a section name (keys "<TypePrefix>_<Name>"), or in presets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LArray.h"
#include "foundation/LStringLong.h"
#include "foundation/LStringShort.h"
#include "settings/LCodecIds.h"

class LRecord;

enum LVideoOutputType : int {
  kOutputAVI = 0,
  kOutputWindowsMedia = 1,
  kOutputMPG = 2,
  kOutput3GP = 3,
  kOutputMP4 = 4,
  kOutputMOV = 5,
  kOutputFLV = 6,
  kOutputUnused7 = 7,
  kOutputDPG = 8,
  kOutputSWF = 9,
  kOutputRM = 10,
  kOutputGIF = 11,
  kOutputDV = 12,
  kOutputM2TS = 13,
  kOutputHLS = 14,
  kOutputMKV = 15,
  kOutputOGG = 16,
  kOutputWEBM = 17,
  kOutputM4V = 18,
  kOutputLastType = 18,
};

// One fixed choice of output size.
struct LVideoExportResolutionAndFrameRateStruct {
  int width = 0;
  int height = 0;
  char name[kLStringShortSize] = {0};
  double frameRate = 0.0;
  bool interlaced = false;
  int reserved[4] = {0, 0, 0, 0};  // kept for the editor's copy of the list; nothing here sets them
};

class LVideoOutputSettings {
 public:
  static constexpr uint32_t kCodecTypeAVC1 = 0x61766331;  // 'avc1'

  // The QuickTime H.264 parameters; a 28-byte wire image inside the codec data block.
  struct tagQTV {
    static constexpr size_t kWireSize = 28;
    uint32_t codecType;
    bool typeFlag;  // fixed per output type, carried along, not interpreted here
    int32_t quality;
    bool useAverageBitrate;
    int32_t averageBitrate;  // kbit/s
    bool useKeyFrameInterval;
    int32_t maxKeyFrameInterval;  // frames
  };

  // The codec parameter block encoders work from; the 68-byte wire image is FFMPEG_CODEC_DATA.
  struct tagCodecData {
    static constexpr size_t kWireSize = 68;
    int32_t videoCodec;
    int32_t audioCodec;
    double crf;
    int32_t videoQuality;
    int32_t audioQuality;
    int32_t videoBitrate;  // kbit/s
    int32_t audioBitrate;  // kbit/s
    int32_t sampleRate;    // Hz, 0: the encoder's choice
    uint8_t channels;      // 0: the encoder's choice
    bool globalHeader;     // codec configuration travels out of band
    tagQTV qtv;
    // Samples per audio frame of audioCodec; 0 when the codec has no fixed frame.
    int GetSoundFrameSize() const;
  };

  struct AVIBlock {
    int type;
    int ffmpegType;  // 0 MPEG-4 part 2, 1 HuffYUV, 2 H.264
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    int samplerate;
    uint8_t channels;
    double crf;
    tagQTV qtv;
  };
  struct WindowsMediaBlock {
    int format;  // 1: an ASF file
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    bool liveSource;
  };
  struct MPGBlock {
    int videoCodec;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    int samplerate;
  };
  struct ThreeGPBlock {
    int videoCodec;
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int width;
    int height;
    int soundCodec;
    int audioBitrate;
  };
  struct MP4Block {  // MP4 and M4V
    bool pspMuxer;
    bool iPodMuxer;
    int videoCodec;
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    double crf;
    tagQTV qtv;
  };
  struct MOVBlock {  // MOV and FLV
    int videoCodec;
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    double crf;
    tagQTV qtv;
  };
  struct SWFBlock {
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
  };
  struct RMBlock {
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;  // has no key: never loaded, reset or saved
  };
  struct DPGBlock {
    int averageBitrate;
    int maximumBitrate;
  };
  struct DVBlock {
    bool pal;
    bool wideScreen;
  };
  struct M2TSBlock {
    bool bdav;
    double crf;
    bool wideScreen;
    int videoCodec;
    int audioCodec;
    char path[kLStringShortSize];
    int frameRate;  // stored and copied, not interpreted here
    tagQTV qtv;
  };
  struct HLSBlock {
    int videoCodec;
    int audioCodec;
    int samplerate;
  };
  struct MKVBlock {
    int videoCodec;
    int audioCodec;
    bool customBitrate;
    int averageBitrate;
    int maximumBitrate;
    int audioBitrate;
    double crf;
    tagQTV qtv;
  };
  struct OGGBlock {
    int videoCodec;
    int audioCodec;
    int videoQuality;
    int audioQuality;
  };
  struct WEBMBlock {
    int videoCodec;
    int audioCodec;
    int videoBitRate;
    int videoQuality;
    int audioQuality;
  };

  LVideoOutputSettings();

  void Load(int outputType, const char* section);
  // Fills the common block and the current type's block from the user settings, or with the
  // defaults when reset is true. Nothing happens without a section name.
  void Load(bool reset);
  void ResetToDefault() { Load(true); }
  void Save() const;
  void LoadPreset(int outputType, const LRecord& preset);
  void SavePreset(LRecord& preset) const;

  // The file extension with its dot.
  const char* GetExtension() const;
  static int GetTypeFromExtension(const char* extension);

  bool IsSettingsDialog() const { return type != kOutputGIF; }
  bool IsMinimumFramerateRequired() const { return type != kOutputGIF; }
  bool IsFixedFramerateRequired() const;
  bool IsLimitFramerateRequired() const;
  // False when only the sizes put into list are allowed (DV); true, list untouched, otherwise.
  bool AllowArbitrarySettings(LVector<LVideoExportResolutionAndFrameRateStruct>& list) const;
  bool Validate(LStringLong& message) const;

  // The codec parameter block for the current type; false (and all zero) when it has none.
  bool GetFFMPEGCodecData(tagCodecData& data) const;
  // The short name of the FFmpeg container the FFmpeg-based writer uses; null when there is none.
  const char* GetFFMPEGContainerName() const;

  // Common block.
  bool resize;
  bool changeFramerate;
  bool forceFixedFramerate;
  bool resizeKeepRatio;
  int resizeType;
  int width;
  int height;
  double framerate;  // frames per second

  // Per-type blocks, in this order.
  AVIBlock avi;
  WindowsMediaBlock windowsMedia;
  MPGBlock mpg;
  ThreeGPBlock threeGP;
  MP4Block mp4;
  MP4Block m4v;
  MOVBlock mov;
  MOVBlock flv;
  SWFBlock swf;
  RMBlock rm;
  DPGBlock dpg;
  DVBlock dv;
  M2TSBlock m2ts;
  HLSBlock hls;
  MKVBlock mkv;
  OGGBlock ogg;
  WEBMBlock webm;

  int type;
  char sectionName[kLStringShortSize];
};

// The type for an extension in the settings' extension table (exact, case-sensitive); -1 if none.
int LGetSettingsTypeFromExtension(const char* extension);

void CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& target, const LVideoOutputSettings::tagQTV& source);

// One key a record stores, described for people.
struct LVideoOutputSettingKey {
  std::string key;          // "MP4_QT_H264_Quality"
  const char* kind;         // "flag", "integer", "CRF", "text" or "number"
  std::string defaultText;  // as it is stored: "768", "1", "230", "30.00"
  std::string meaning;
  int minimum = 0, maximum = 0;  // of an integer (a CRF: of the stored integer)
};

// The keys a record of the type stores, the common ones first; every type's when type is -1.
std::vector<LVideoOutputSettingKey> LVideoOutputSettingKeys(int type);

// The text to store for a value of a key, read the way the record reads it: a flag as "0" or "1"
// (also from true/false, yes/no, on/off), an integer within its range, a CRF as ten times its
// value ("23.5" becomes "235"), a frame rate as a number. False with the reason when the text does
// not parse; an unknown key keeps its text (known false).
bool LVideoOutputSettingText(const std::string& key, const std::string& text, std::string& stored,
                             std::string& reason, bool& known);

void LQTVToWire(const LVideoOutputSettings::tagQTV& qtv, uint8_t* out);
LVideoOutputSettings::tagQTV LQTVFromWire(const uint8_t* in);
void LCodecDataToWire(const LVideoOutputSettings::tagCodecData& data, uint8_t* out);
LVideoOutputSettings::tagCodecData LCodecDataFromWire(const uint8_t* in);
