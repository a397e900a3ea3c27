/*
 * Reads and writes an export settings record through tables that give each persisted field its
 * key, kind, byte offset and default. ReadRecord and WriteRecord walk the same path every time:
 * the shared fields, the frame rate, the block of the current output type, then that block's
 * QuickTime H.264 sub-block if it has one. The values come through interchangeable sources (table
 * defaults, a user settings section, a preset record) and go to matching sinks, so both store
 * kinds use one key scheme. The type must be set before reading, because it picks the block. The
 * code also maps extensions to types and back, answers per-type frame rate questions, and
 * describes every key with a meaning and range so that LVideoOutputSettingText can check and
 * normalize text before it is stored.
 */
#include "settings/LVideoOutputSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "storage/LRecord.h"
#include "storage/LSettings.h"

namespace {

using Settings = LVideoOutputSettings;

// ---- the keys and defaults, as tables the loaders and savers walk ----

enum class Kind { Bool, Int, UInt8, Crf, Text };

// A persisted field: its key is "<type prefix>_<name>"; offset is within the type's block.
struct FieldSpec {
  // The key without the type prefix; KeyOf joins the two.
  const char* name;
  Kind kind;
  // Comes from offsetof; ReadFields and WriteFields add it to the block base and reinterpret the
  // bytes by kind, so kind must match the member's real type.
  size_t offset;
  // Text fields ignore this value; ReadFields reads them with an empty default.
  double defaultValue;  // a CRF as the CRF itself (23.0), a bool as 0 or 1
};

// One entry per output type that has a block: it ties the type number to the key prefix, the
// block's place in the record and its field table.
struct TypeSpec {
  int type;
  const char* prefix;
  size_t blockOffset;
  const FieldSpec* fields;
  size_t fieldCount;
  size_t qtvOffset;  // within the block; kNoQTV when the block has none
  // Never stored as a key; ReadRecord copies it into the QuickTime sub-block after each read.
  bool typeFlag;
};

// All bits set, so it can never equal a real offset.
constexpr size_t kNoQTV = ~size_t(0);

// Builds a FieldSpec whose offset points at the named member of the given block struct.
#define VH_FIELD(Block, member, name, kind, defaultValue) {name, Kind::kind, offsetof(Block, member), defaultValue}

// These are read and written with no prefix, so each key is the name as it stands, measured from
// the record's own base.
const FieldSpec kCommonFields[] = {
    VH_FIELD(Settings, resize, "EditOutput_Resize", Bool, 0),
    VH_FIELD(Settings, changeFramerate, "EditOutput_ChangeFramerate", Bool, 0),
    VH_FIELD(Settings, forceFixedFramerate, "EditOutput_ForceFixedFramerate", Bool, 0),
    VH_FIELD(Settings, resizeType, "EditOutput_ResizeType", Int, 0),
    VH_FIELD(Settings, width, "EditOutput_Width", Int, 768),
    VH_FIELD(Settings, height, "EditOutput_Height", Int, 576),
    VH_FIELD(Settings, resizeKeepRatio, "EditOutput_ResizeKeepRatio", Bool, 0),
};
// The frame rate is a double kept as text, so ReadRecord parses it with sscanf and WriteRecord
// formats it with "%lf", outside the field tables.
constexpr const char* kFramerateKey = "EditOutput_Framerate";
constexpr const char* kFramerateDefault = "30.00";

using QTV = Settings::tagQTV;
// Read under the prefix of whichever type owns the sub-block, e.g. "MP4_QT_H264_Quality" or
// "MKV_QT_H264_Quality".
const FieldSpec kQTVFields[] = {
    VH_FIELD(QTV, quality, "QT_H264_Quality", Int, 768),
    VH_FIELD(QTV, useAverageBitrate, "QT_H264_UseAverageBitrate", Bool, 1),
    VH_FIELD(QTV, averageBitrate, "QT_H264_AverageBitrate", Int, 5000),
    VH_FIELD(QTV, useKeyFrameInterval, "QT_H264_UseKeyFrameInterval", Bool, 0),
    VH_FIELD(QTV, maxKeyFrameInterval, "QT_H264_MaxKeyFrameInterval", Int, 300),
};

using AVI = Settings::AVIBlock;
// With the "AVI" prefix these become "AVI_Type", "AVI_FFMPEG_CRF" and so on; the CRF default of
// 23.0 is stored as 230.
const FieldSpec kAVIFields[] = {
    VH_FIELD(AVI, type, "Type", Int, 0),
    VH_FIELD(AVI, ffmpegType, "FFMPEG_Type", Int, 2),
    VH_FIELD(AVI, customBitrate, "FFMPEG_CustomBitrate", Bool, 0),
    VH_FIELD(AVI, averageBitrate, "FFMPEG_AverageBitrate", Int, 8192),
    VH_FIELD(AVI, maximumBitrate, "FFMPEG_MaximumBitrate", Int, 16384),
    VH_FIELD(AVI, audioBitrate, "FFMPEG_AudioBitrate", Int, 128),
    VH_FIELD(AVI, samplerate, "FFMPEG_Samplerate", Int, 44100),
    VH_FIELD(AVI, channels, "FFMPEG_Channels", UInt8, 2),
    VH_FIELD(AVI, crf, "FFMPEG_CRF", Crf, 23.0),
};
using WindowsMedia = Settings::WindowsMediaBlock;
const FieldSpec kWindowsMediaFields[] = {
    VH_FIELD(WindowsMedia, format, "Format", Int, 0),
    VH_FIELD(WindowsMedia, averageBitrate, "AverageBitrate", Int, 4096),
    VH_FIELD(WindowsMedia, maximumBitrate, "MaximumBitrate", Int, 8192),
    VH_FIELD(WindowsMedia, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(WindowsMedia, liveSource, "LiveSource", Bool, 0),
};
using MPG = Settings::MPGBlock;
const FieldSpec kMPGFields[] = {
    VH_FIELD(MPG, videoCodec, "VideoCodec", Int, kCodecMPEG2Video),
    VH_FIELD(MPG, averageBitrate, "AverageBitrate", Int, 4000),
    VH_FIELD(MPG, maximumBitrate, "MaximumBitrate", Int, 9000),
    VH_FIELD(MPG, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(MPG, samplerate, "Samplerate", Int, 48000),
};
using ThreeGP = Settings::ThreeGPBlock;
const FieldSpec k3GPFields[] = {
    VH_FIELD(ThreeGP, videoCodec, "VideoCodec", Int, kCodecH263),
    VH_FIELD(ThreeGP, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(ThreeGP, averageBitrate, "AverageBitrate", Int, 128),
    VH_FIELD(ThreeGP, maximumBitrate, "MaximumBitrate", Int, 256),
    VH_FIELD(ThreeGP, width, "Width", Int, 176),
    VH_FIELD(ThreeGP, height, "Height", Int, 144),
    VH_FIELD(ThreeGP, soundCodec, "SoundCodec", Int, kCodecAAC),
    VH_FIELD(ThreeGP, audioBitrate, "AudioBitrate", Int, 10200),
};
using MP4 = Settings::MP4Block;
// Both the mp4 and m4v blocks use this table; their prefixes keep the keys apart ("MP4_VideoCodec"
// against "M4V_VideoCodec").
const FieldSpec kMP4Fields[] = {  // MP4 and M4V
    VH_FIELD(MP4, pspMuxer, "PSPMuxer", Bool, 0),
    VH_FIELD(MP4, iPodMuxer, "iPodMuxer", Bool, 0),
    VH_FIELD(MP4, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(MP4, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(MP4, averageBitrate, "AverageBitrate", Int, 768),
    VH_FIELD(MP4, maximumBitrate, "MaximumBitrate", Int, 1024),
    VH_FIELD(MP4, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(MP4, crf, "CRF_H264", Crf, 23.0),
};
using MOV = Settings::MOVBlock;
const FieldSpec kMOVFields[] = {
    VH_FIELD(MOV, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(MOV, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(MOV, averageBitrate, "AverageBitrate", Int, 1024),
    VH_FIELD(MOV, maximumBitrate, "MaximumBitrate", Int, 2048),
    VH_FIELD(MOV, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(MOV, crf, "CRF", Crf, 23.0),
};
// Uses MOVBlock offsets, so the flv member is read and written with the MOV layout; only the bit
// rate defaults differ and the "FLV" prefix keeps the keys separate.
const FieldSpec kFLVFields[] = {
    VH_FIELD(MOV, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(MOV, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(MOV, averageBitrate, "AverageBitrate", Int, 512),
    VH_FIELD(MOV, maximumBitrate, "MaximumBitrate", Int, 1024),
    VH_FIELD(MOV, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(MOV, crf, "CRF", Crf, 23.0),
};
using SWF = Settings::SWFBlock;
const FieldSpec kSWFFields[] = {
    VH_FIELD(SWF, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(SWF, averageBitrate, "AverageBitrate", Int, 256),
    VH_FIELD(SWF, maximumBitrate, "MaximumBitrate", Int, 512),
    VH_FIELD(SWF, audioBitrate, "AudioBitrate", Int, 32),
};
using RM = Settings::RMBlock;
const FieldSpec kRMFields[] = {
    VH_FIELD(RM, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(RM, averageBitrate, "AverageBitrate", Int, 768),
    VH_FIELD(RM, maximumBitrate, "MaximumBitrate", Int, 1024),
};
using DPG = Settings::DPGBlock;
const FieldSpec kDPGFields[] = {
    VH_FIELD(DPG, averageBitrate, "AverageBitrate", Int, 256),
    VH_FIELD(DPG, maximumBitrate, "MaximumBitrate", Int, 512),
};
using DV = Settings::DVBlock;
const FieldSpec kDVFields[] = {
    VH_FIELD(DV, pal, "PAL", Bool, 0),
    VH_FIELD(DV, wideScreen, "WideScreen", Bool, 0),
};
using M2TS = Settings::M2TSBlock;
// Path is the only Text field; it is read straight into the member, a buffer of kLStringShortSize
// characters.
const FieldSpec kM2TSFields[] = {
    VH_FIELD(M2TS, bdav, "BDAV", Bool, 1),
    VH_FIELD(M2TS, crf, "CRF", Crf, 23.0),
    VH_FIELD(M2TS, wideScreen, "WideScreen", Bool, 1),
    VH_FIELD(M2TS, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(M2TS, audioCodec, "AudioCodec", Int, kCodecPCMBluray),
    VH_FIELD(M2TS, path, "Path", Text, 0),
    VH_FIELD(M2TS, frameRate, "FrameRate", Int, 5),
};
using HLS = Settings::HLSBlock;
const FieldSpec kHLSFields[] = {
    VH_FIELD(HLS, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(HLS, audioCodec, "AudioCodec", Int, kCodecAAC),
    VH_FIELD(HLS, samplerate, "Samplerate", Int, 22050),
};
using MKV = Settings::MKVBlock;
const FieldSpec kMKVFields[] = {
    VH_FIELD(MKV, videoCodec, "VideoCodec", Int, kCodecH264),
    VH_FIELD(MKV, audioCodec, "AudioCodec", Int, kCodecAAC),
    VH_FIELD(MKV, customBitrate, "CustomBitrate", Bool, 0),
    VH_FIELD(MKV, averageBitrate, "AverageBitrate", Int, 768),
    VH_FIELD(MKV, maximumBitrate, "MaximumBitrate", Int, 1024),
    VH_FIELD(MKV, audioBitrate, "AudioBitrate", Int, 128),
    VH_FIELD(MKV, crf, "CRF", Crf, 23.0),
};
using OGG = Settings::OGGBlock;
const FieldSpec kOGGFields[] = {
    VH_FIELD(OGG, videoCodec, "VideoCodec", Int, kCodecTheora),
    VH_FIELD(OGG, audioCodec, "AudioCodec", Int, kCodecVorbis),
    VH_FIELD(OGG, videoQuality, "VideoQuality", Int, 8),
    VH_FIELD(OGG, audioQuality, "AudioQuality", Int, 8),
};
using WEBM = Settings::WEBMBlock;
const FieldSpec kWEBMFields[] = {
    VH_FIELD(WEBM, videoCodec, "VideoCodec", Int, kCodecVP8),
    VH_FIELD(WEBM, audioCodec, "AudioCodec", Int, kCodecVorbis),
    VH_FIELD(WEBM, videoBitRate, "VideoBitRate", Int, 512),
    VH_FIELD(WEBM, videoQuality, "VideoQuality", Int, 1),
    VH_FIELD(WEBM, audioQuality, "AudioQuality", Int, 8),
};

#undef VH_FIELD

// std::size counts each table, so fieldCount always matches its table.
#define VH_TYPE(type, prefix, member, fields, qtv, flag) \
  {type, prefix, offsetof(Settings, member), fields, std::size(fields), qtv, flag}

// FindType takes the first entry with the type number; the order also fixes the order in which
// LVideoOutputSettingKeys lists the types.
const TypeSpec kTypes[] = {
    VH_TYPE(kOutputAVI, "AVI", avi, kAVIFields, offsetof(AVI, qtv), true),
    VH_TYPE(kOutputWindowsMedia, "WindowsMedia", windowsMedia, kWindowsMediaFields, kNoQTV, false),
    VH_TYPE(kOutputMPG, "MPG", mpg, kMPGFields, kNoQTV, false),
    VH_TYPE(kOutput3GP, "3GP", threeGP, k3GPFields, kNoQTV, false),
    VH_TYPE(kOutputMP4, "MP4", mp4, kMP4Fields, offsetof(MP4, qtv), false),
    VH_TYPE(kOutputM4V, "M4V", m4v, kMP4Fields, offsetof(MP4, qtv), false),
    VH_TYPE(kOutputMOV, "MOV", mov, kMOVFields, offsetof(MOV, qtv), false),
    VH_TYPE(kOutputFLV, "FLV", flv, kFLVFields, offsetof(MOV, qtv), true),
    VH_TYPE(kOutputSWF, "SWF", swf, kSWFFields, kNoQTV, false),
    VH_TYPE(kOutputRM, "RM", rm, kRMFields, kNoQTV, false),
    VH_TYPE(kOutputDPG, "DPG", dpg, kDPGFields, kNoQTV, false),
    VH_TYPE(kOutputDV, "DV", dv, kDVFields, kNoQTV, false),
    VH_TYPE(kOutputM2TS, "M2TS", m2ts, kM2TSFields, offsetof(M2TS, qtv), true),
    VH_TYPE(kOutputHLS, "HLS", hls, kHLSFields, kNoQTV, false),
    VH_TYPE(kOutputMKV, "MKV", mkv, kMKVFields, offsetof(MKV, qtv), true),
    VH_TYPE(kOutputOGG, "OGG", ogg, kOGGFields, kNoQTV, false),
    VH_TYPE(kOutputWEBM, "WEBM", webm, kWEBMFields, kNoQTV, false),
};

#undef VH_TYPE

const TypeSpec* FindType(int type) {
  // A linear search over the entries.
  for (const TypeSpec& spec : kTypes)
    if (spec.type == type) return &spec;
  return nullptr;  // 7, 11 and anything out of range have no block
}

// ---- where the values come from and go to ----

class FieldSource {
 public:
  // ReadFields pulls every value through this interface; each getter returns the default it is
  // given when the key has no value.
  virtual ~FieldSource() = default;
  virtual bool GetBool(const char* key, bool defaultValue) = 0;
  virtual int GetInt(const char* key, int defaultValue) = 0;
  // Writes into the caller's buffer, which must hold kLStringShortSize characters.
  virtual void GetText(const char* key, const char* defaultValue, char out[kLStringShortSize]) = 0;
};

// Ignores every key, so reading through it sets each field to its table default.
class DefaultsSource : public FieldSource {
 public:
  bool GetBool(const char*, bool defaultValue) override { return defaultValue; }
  int GetInt(const char*, int defaultValue) override { return defaultValue; }
  void GetText(const char*, const char* defaultValue, char out[kLStringShortSize]) override {
    // Copies at most one less than the buffer so the terminator fits.
    LStringCopyTruncated(out, defaultValue, kLStringShortSize - 1);
  }
};

class UserSettingsSource : public FieldSource {
 public:
  // Keeps the section pointer, not a copy; in Load it points at the record's own sectionName.
  explicit UserSettingsSource(const char* sectionName) : section(sectionName) {}
  // An absent or empty text gives the default; otherwise true unless it starts with '0'.
  bool GetBool(const char* key, bool defaultValue) override {
    char text[kLStringShortSize];
    // The empty default makes an absent key detectable: "10" gives true, "01" gives false.
    _LUserSettingGetString(section, key, "", text);
    return text[0] ? text[0] != '0' : defaultValue;
  }
  int GetInt(const char* key, int defaultValue) override { return LUserSettingGet<int>(section, key, defaultValue); }
  void GetText(const char* key, const char* defaultValue, char out[kLStringShortSize]) override {
    _LUserSettingGetString(section, key, defaultValue, out);
  }

 private:
  const char* section;
};

class PresetSource : public FieldSource {
 public:
  // Holds the record by reference; the source lives only within LoadPreset.
  explicit PresetSource(const LRecord& preset) : record(preset) {}
  bool GetBool(const char* key, bool defaultValue) override { return record.GetBool(key, defaultValue); }
  int GetInt(const char* key, int defaultValue) override { return record.GetInt(key, defaultValue); }
  void GetText(const char* key, const char* defaultValue, char out[kLStringShortSize]) override {
    record.GetString(key, defaultValue, out);
  }

 private:
  const LRecord& record;
};

// Every value reaches a sink as text; WriteFields formats numbers first.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void SetText(const char* key, const char* value) = 0;
};

class UserSettingsSink : public FieldSink {
 public:
  explicit UserSettingsSink(const char* sectionName) : section(sectionName) {}
  void SetText(const char* key, const char* value) override { LUserSettingSetString(section, key, value); }

 private:
  const char* section;
};

class PresetSink : public FieldSink {
 public:
  explicit PresetSink(LRecord& preset) : record(preset) {}
  void SetText(const char* key, const char* value) override { record.SetString(key, value); }

 private:
  LRecord& record;
};

std::string KeyOf(const char* prefix, const char* name) {
  // A null prefix gives the name alone; ("MPG", "Samplerate") gives "MPG_Samplerate".
  return prefix ? std::string(prefix) + "_" + name : std::string(name);
}

// For each field it builds the key, finds the member at block plus offset and stores the source's
// value, with the table default as fallback.
void ReadFields(FieldSource& source, const char* prefix, const FieldSpec* fields, size_t count, char* block) {
  for (size_t i = 0; i < count; ++i) {
    const FieldSpec& field = fields[i];
    std::string key = KeyOf(prefix, field.name);
    char* at = block + field.offset;
    switch (field.kind) {
      case Kind::Bool:
        *reinterpret_cast<bool*>(at) = source.GetBool(key.c_str(), field.defaultValue != 0);
        break;
      case Kind::Int:
        *reinterpret_cast<int*>(at) = source.GetInt(key.c_str(), static_cast<int>(field.defaultValue));
        break;
      case Kind::UInt8:
        *reinterpret_cast<uint8_t*>(at) = static_cast<uint8_t>(source.GetInt(key.c_str(), static_cast<int>(field.defaultValue)));
        break;
      case Kind::Crf:  // kept as ten times the CRF
        *reinterpret_cast<double*>(at) = source.GetInt(key.c_str(), static_cast<int>(field.defaultValue * 10.0)) / 10.0;
        break;
      case Kind::Text:
        // The default is always empty, whatever the table holds.
        source.GetText(key.c_str(), "", at);
        break;
    }
  }
}

// Mirrors ReadFields: each kind is turned back into the text form its reader expects.
void WriteFields(FieldSink& sink, const char* prefix, const FieldSpec* fields, size_t count, const char* block) {
  for (size_t i = 0; i < count; ++i) {
    const FieldSpec& field = fields[i];
    std::string key = KeyOf(prefix, field.name);
    const char* at = block + field.offset;
    // Wide enough for any int in decimal.
    char text[32];
    switch (field.kind) {
      case Kind::Bool:
        sink.SetText(key.c_str(), *reinterpret_cast<const bool*>(at) ? "1" : "0");
        // Bool and Text are already written, so continue skips the shared SetText below.
        continue;
      case Kind::Int:
        std::snprintf(text, sizeof text, "%d", *reinterpret_cast<const int*>(at));
        break;
      case Kind::UInt8:
        std::snprintf(text, sizeof text, "%d", *reinterpret_cast<const uint8_t*>(at));
        break;
      case Kind::Crf:
        // The inverse of the read; digits past the first tenth are cut off, so 23.5 becomes "235".
        std::snprintf(text, sizeof text, "%d", static_cast<int>(*reinterpret_cast<const double*>(at) * 10.0));
        break;
      case Kind::Text:
        sink.SetText(key.c_str(), at);
        continue;
    }
    // Only Int, UInt8 and Crf reach this point.
    sink.SetText(key.c_str(), text);
  }
}

}  // namespace

// ---- the record ----

LVideoOutputSettings::LVideoOutputSettings()
    : resize(false),
      changeFramerate(true),
      forceFixedFramerate(false),
      resizeKeepRatio(false),
      resizeType(0),
      width(768),
      height(576),
      framerate(25.0),
      avi(),
      windowsMedia(),
      mpg(),
      threeGP(),
      mp4(),
      m4v(),
      mov(),
      flv(),
      swf(),
      rm(),
      dpg(),
      dv(),
      m2ts(),
      hls(),
      mkv(),
      ogg(),
      webm(),
      type(kOutputAVI),
      sectionName() {
  rm.audioBitrate = 8;  // the rate of the RealAudio 14.4 codec that RM output uses
}

namespace {

// The order is shared fields, frame rate, type block, sub-block; a type with no entry in kTypes
// reads only the first two.
void ReadRecord(Settings& settings, FieldSource& source, double framerateIfUnparsable) {
  char* base = reinterpret_cast<char*>(&settings);
  ReadFields(source, nullptr, kCommonFields, std::size(kCommonFields), base);
  char text[kLStringShortSize];
  source.GetText(kFramerateKey, kFramerateDefault, text);
  // sscanf leaves the value alone when the text does not start with a number, so "abc" gives the
  // fallback: 0.0 for user settings, 30.0 for presets.
  settings.framerate = framerateIfUnparsable;
  std::sscanf(text, "%lf", &settings.framerate);
  const TypeSpec* spec = FindType(settings.type);
  if (!spec) return;
  char* block = base + spec->blockOffset;
  ReadFields(source, spec->prefix, spec->fields, spec->fieldCount, block);
  // Types whose table entry says kNoQTV stop after their block.
  if (spec->qtvOffset == kNoQTV) return;
  auto* qtv = reinterpret_cast<Settings::tagQTV*>(block + spec->qtvOffset);
  ReadFields(source, spec->prefix, kQTVFields, std::size(kQTVFields), reinterpret_cast<char*>(qtv));
  // Neither value is a stored key, so each read sets them: codecType is always AVC1 and typeFlag
  // comes from the type's entry, e.g. true for AVI and false for MP4.
  qtv->codecType = Settings::kCodecTypeAVC1;
  qtv->typeFlag = spec->typeFlag;
}

// Writes the same keys in the same order that ReadRecord reads; codecType and typeFlag are not
// written.
void WriteRecord(const Settings& settings, FieldSink& sink) {
  const char* base = reinterpret_cast<const char*>(&settings);
  WriteFields(sink, nullptr, kCommonFields, std::size(kCommonFields), base);
  char text[64];
  // "%lf" gives six decimals: 25.0 becomes "25.000000", which sscanf reads back.
  std::snprintf(text, sizeof text, "%lf", settings.framerate);
  sink.SetText(kFramerateKey, text);
  const TypeSpec* spec = FindType(settings.type);
  if (!spec) return;
  const char* block = base + spec->blockOffset;
  WriteFields(sink, spec->prefix, spec->fields, spec->fieldCount, block);
  if (spec->qtvOffset != kNoQTV) WriteFields(sink, spec->prefix, kQTVFields, std::size(kQTVFields), block + spec->qtvOffset);
}

}  // namespace

void LVideoOutputSettings::Load(int outputType, const char* section) {
  // The type is set first because ReadRecord uses it to pick the block.
  type = outputType;
  // A null section becomes empty, which makes the later Load and Save do nothing.
  LStringCopyTruncated(sectionName, section ? section : "", kLStringShortSize - 1);
  Load(false);
}

void LVideoOutputSettings::Load(bool reset) {
  // With no section name the record is left as it is.
  if (!sectionName[0]) return;
  DefaultsSource defaults;
  UserSettingsSource user(sectionName);
  // Both sources are built but only one is read; with reset every field takes its table default,
  // e.g. the frame rate text "30.00" gives 30.0.
  ReadRecord(*this, reset ? static_cast<FieldSource&>(defaults) : user, 0.0);
}

void LVideoOutputSettings::Save() const {
  // Writes only the shared keys and the current type's keys; other types' stored keys are left
  // alone.
  if (!sectionName[0]) return;
  UserSettingsSink sink(sectionName);
  WriteRecord(*this, sink);
}

void LVideoOutputSettings::LoadPreset(int outputType, const LRecord& preset) {
  // sectionName is not touched here, so later Load and Save calls still use the earlier section.
  type = outputType;
  PresetSource source(preset);
  ReadRecord(*this, source, 30.0);
}

void LVideoOutputSettings::SavePreset(LRecord& preset) const {
  PresetSink sink(preset);
  // Writes the same keys as Save, but into the preset record.
  WriteRecord(*this, sink);
}

// ---- extensions and predicates ----

const char* LVideoOutputSettings::GetExtension() const {
  // Indexed by type number; slot 1 is null because the Windows Media extension comes from its
  // format instead.
  static const char* const kExtensions[] = {".avi", nullptr, ".mpg", ".3gp", ".mp4",  ".mov", ".flv",
                                            ".avi", ".avi",  ".swf", ".rm",  ".gif",  ".dv",  ".m2ts",
                                            ".avi", ".mkv",  ".ogv", ".webm", ".m4v"};
  // Format 1 gives ".asf"; any other value gives ".wmv".
  if (type == kOutputWindowsMedia) return windowsMedia.format == 1 ? ".asf" : ".wmv";
  // Any type outside the table's range gets ".avi".
  if (type < 0 || type > kOutputLastType) return ".avi";
  return kExtensions[type];
}

int LVideoOutputSettings::GetTypeFromExtension(const char* extension) {
  static const struct {
    const char* extension;
    int type;
  } kAccepted[] = {{".avi", 0}, {".wmv", 1}, {".asf", 1},  {".mpg", 2},  {".3gp", 3},  {".mp4", 4},
                   {".m4v", 18}, {".mov", 5}, {".flv", 6}, {".swf", 9}, {".rm", 10}, {".gif", 11},
                   {".dv", 12}, {".mkv", 15}, {".ogv", 16}, {".webm", 17}};
  char lower[kLStringShortSize];
  // A null extension becomes empty and so matches nothing, giving -1.
  LStringCopyTruncated(lower, extension ? extension : "", kLStringShortSize - 1);
  // Lowercased first, so ".MP4" matches ".mp4".
  for (char* c = lower; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  // ".wmv" and ".asf" both give 1; ".dpg" and ".m2ts" have no entry here and give -1.
  for (const auto& entry : kAccepted)
    if (std::strcmp(lower, entry.extension) == 0) return entry.type;
  return -1;
}

int LGetSettingsTypeFromExtension(const char* extension) {
  static const struct {
    char extension[12];
    int type;
  } kTable[18] = {{".avi", 0},  {".wmv", 1},  {".asf", 1},   {".mpg", 2},  {".3gp", 3},  {".mp4", 4},
                  {".m4v", 18}, {".mov", 5},  {".flv", 6},   {".dpg", 8},  {".swf", 9},  {".rm", 10},
                  {".gif", 11}, {".dv", 12},  {".m2ts", 13}, {".mkv", 15}, {".ogv", 16}, {".webm", 17}};
  // Unlike GetTypeFromExtension, matching is case-sensitive (".MP4" gives -1) and ".dpg" and
  // ".m2ts" are accepted.
  if (!extension) return -1;
  for (const auto& entry : kTable)
    if (std::strcmp(extension, entry.extension) == 0) return entry.type;
  return -1;
}

bool LVideoOutputSettings::IsFixedFramerateRequired() const {
  // MPG, SWF, RM and DV always need one; MP4 needs one only with the PSP muxer.
  switch (type) {
    case kOutputMPG:
    case kOutputSWF:
    case kOutputRM:
    case kOutputDV:
      return true;
    case kOutputMP4:
      // Only the mp4 block is consulted; m4v's pspMuxer does not count.
      return mp4.pspMuxer;
    default:
      return false;
  }
}

bool LVideoOutputSettings::IsLimitFramerateRequired() const {
  switch (type) {
    case kOutputAVI:
      // By the key meanings below, Type 0 is the FFmpeg writer and FFMPEG_Type 2 is H.264, so only
      // an FFmpeg H.264 AVI is limited.
      return avi.type == 0 && avi.ffmpegType == 2;
    case kOutputMP4:
      return mp4.videoCodec == kCodecH264;
    case kOutputM4V:
      return m4v.videoCodec == kCodecH264;
    case kOutputMOV:
      return mov.videoCodec == kCodecH264;
    case kOutputFLV:
      return flv.videoCodec == kCodecH264;
    default:
      return false;
  }
}

bool LVideoOutputSettings::AllowArbitrarySettings(LVector<LVideoExportResolutionAndFrameRateStruct>& list) const {
  // Any type but DV returns true and leaves the list untouched.
  if (type != kOutputDV) return true;
  list.SetSize(0);
  // DV replaces the list with its two fixed formats and returns false.
  list.SetSize(2);
  list[0].width = 720, list[0].height = 480, list[0].frameRate = 29.97;
  std::strcpy(list[0].name, "NTSC - DV");
  list[1].width = 720, list[1].height = 576, list[1].frameRate = 25.0;
  std::strcpy(list[1].name, "PAL - DV");
  return false;
}

bool LVideoOutputSettings::Validate(LStringLong& message) const {
  // Every record is accepted; the message is only cleared.
  message = "";
  return true;
}

void CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& target, const LVideoOutputSettings::tagQTV& source) {
  // A whole-struct assignment, so codecType and typeFlag are copied along with the stored fields.
  target = source;
}

// ---- the keys, described ----

namespace {

// The largest 32-bit int, used as an open upper bound.
constexpr int kIntMost = 2147483647;

// What a field name means, wherever it occurs (the type's prefix comes before it).
struct Meaning {
  // Matched by the bare field name, so one entry covers that name under every prefix.
  const char* name;
  const char* text;
  // Checked only for whole-number kinds; the 0, 0 of EditOutput_Framerate and Path is never
  // tested, as those keys are checked as a number and as text.
  int minimum, maximum;
};

// One entry serves every type: "AverageBitrate" describes "MPG_AverageBitrate",
// "MKV_AverageBitrate" and the rest.
const Meaning kMeanings[] = {
    {"EditOutput_Resize", "resize the pictures to EditOutput_Width x EditOutput_Height", 0, 1},
    {"EditOutput_ChangeFramerate", "change the frame rate to EditOutput_Framerate", 0, 1},
    {"EditOutput_ForceFixedFramerate", "give every frame the same duration", 0, 1},
    {"EditOutput_ResizeType", "how pictures are resized (the editor's method number)", 0, kIntMost},
    {"EditOutput_Width", "width of resized pictures, pixels", 1, 16384},
    {"EditOutput_Height", "height of resized pictures, pixels", 1, 16384},
    {"EditOutput_ResizeKeepRatio", "keep the aspect ratio when resizing", 0, 1},
    {"EditOutput_Framerate", "frame rate when it is changed, frames per second", 0, 0},
    {"QT_H264_Quality", "H.264 quality when the average bit rate is off: 0-1024 (512 normal, 768 high, 1023 maximum, 1024 lossless)", 0, 1024},
    {"QT_H264_UseAverageBitrate", "encode H.264 at QT_H264_AverageBitrate instead of the quality", 0, 1},
    {"QT_H264_AverageBitrate", "H.264 average bit rate, kbit/s, held within the band for the picture size", 1, 1000000},
    {"QT_H264_UseKeyFrameInterval", "bound the distance between key frames by QT_H264_MaxKeyFrameInterval", 0, 1},
    {"QT_H264_MaxKeyFrameInterval", "most frames from one key frame to the next", 1, 100000},
    {"Type", "AVI writer: 0 with FFmpeg's codecs, others the system's", 0, kIntMost},
    {"FFMPEG_Type", "AVI video codec: 0 MPEG-4 part 2, 1 HuffYUV, 2 H.264", 0, 2},
    {"CustomBitrate", "use the average and maximum bit rates below instead of the codec's own", 0, 1},
    {"AverageBitrate", "average video bit rate, kbit/s", 0, kIntMost},
    {"MaximumBitrate", "maximum video bit rate, kbit/s", 0, kIntMost},
    {"VideoBitRate", "video bit rate, kbit/s", 0, kIntMost},
    {"AudioBitrate", "sound bit rate, kbit/s", 0, kIntMost},
    {"Samplerate", "sound sample rate, Hz", 0, kIntMost},
    {"Channels", "sound channels", 0, 255},
    {"CRF", "H.264 constant rate factor, stored as ten times its value (230 is 23.0)", 0, 510},
    {"CRF_H264", "H.264 constant rate factor, stored as ten times its value (230 is 23.0)", 0, 510},
    {"VideoCodec", "video codec, an FFmpeg codec number (2 MPEG-2, 5 H.263, 13 MPEG-4, 28 H.264, 31 Theora, 141 VP8)", 0, kIntMost},
    {"AudioCodec", "sound codec, an FFmpeg codec number (65536 PCM, 65560 Blu-ray LPCM, 86017 MP3, 86018 AAC, 86021 Vorbis)", 0, kIntMost},
    {"SoundCodec", "sound codec, an FFmpeg codec number (86018 AAC, 73728 AMR-NB)", 0, kIntMost},
    {"Width", "picture width, pixels", 1, 16384},
    {"Height", "picture height, pixels", 1, 16384},
    {"Format", "1 writes an ASF file, 0 a WMV file", 0, 1},
    {"LiveSource", "the source is live", 0, 1},
    {"PSPMuxer", "write an MP4 file for the PlayStation Portable", 0, 1},
    {"iPodMuxer", "write an MP4 file for the iPod", 0, 1},
    {"PAL", "PAL (720x576 at 25) instead of NTSC (720x480 at 29.97)", 0, 1},
    {"WideScreen", "16:9 pictures instead of 4:3", 0, 1},
    {"BDAV", "a BDAV stream (192-byte packets, for discs) instead of a plain transport stream", 0, 1},
    {"Path", "where the BDAV stream goes", 0, 0},
    {"FrameRate", "the editor's frame rate choice for the stream (kept, not used here)", 0, kIntMost},
    {"VideoQuality", "video quality level of the codec", 0, kIntMost},
    {"AudioQuality", "sound quality level of the codec", 0, kIntMost},
};

// AVI's FFmpeg fields ("FFMPEG_AverageBitrate") mean what the same names mean elsewhere.
const Meaning* MeaningOf(const char* name) {
  // An exact match wins first, so "FFMPEG_Type" finds its own entry rather than "Type".
  for (const Meaning& meaning : kMeanings)
    if (!std::strcmp(meaning.name, name)) return &meaning;
  constexpr const char* kFFmpegPrefix = "FFMPEG_";
  // Otherwise the prefix is stripped and the lookup repeated: "FFMPEG_Samplerate" becomes
  // "Samplerate"; a name still unknown gives null.
  if (!std::strncmp(name, kFFmpegPrefix, std::strlen(kFFmpegPrefix))) return MeaningOf(name + std::strlen(kFFmpegPrefix));
  return nullptr;
}

LVideoOutputSettingKey Describe(const char* prefix, const FieldSpec& field) {
  // Builds the full key name, its kind, its default as text and its range; a name with no meaning
  // gets empty text and 0 to kIntMost.
  LVideoOutputSettingKey key;
  key.key = KeyOf(prefix, field.name);
  const Meaning* meaning = MeaningOf(field.name);
  key.meaning = meaning ? meaning->text : "";
  key.minimum = meaning ? meaning->minimum : 0;
  key.maximum = meaning ? meaning->maximum : kIntMost;
  char text[32];
  switch (field.kind) {
    case Kind::Bool: key.kind = "flag", key.defaultText = field.defaultValue != 0 ? "1" : "0"; break;
    case Kind::Int:
    case Kind::UInt8:
      key.kind = "integer";
      std::snprintf(text, sizeof text, "%d", static_cast<int>(field.defaultValue));
      key.defaultText = text;
      // Caps the range at one byte, matching the narrowing ReadFields applies.
      if (field.kind == Kind::UInt8) key.maximum = std::min(key.maximum, 255);
      break;
    case Kind::Crf:
      key.kind = "CRF";
      // The default is shown in stored form: 23.0 becomes "230".
      std::snprintf(text, sizeof text, "%d", static_cast<int>(field.defaultValue * 10.0));
      key.defaultText = text;
      break;
    // defaultText stays as constructed.
    case Kind::Text: key.kind = "text"; break;
  }
  return key;
}

void DescribeFields(const char* prefix, const FieldSpec* fields, size_t count, std::vector<LVideoOutputSettingKey>& keys) {
  for (size_t i = 0; i < count; ++i) keys.push_back(Describe(prefix, fields[i]));
}

// A whole decimal integer with nothing after it.
bool ReadInteger(const std::string& text, long long& value) {
  // Empty text is rejected before strtoll, which would read it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  // errno catches overflow, *end catches anything after the digits, and the first-character test
  // catches leading blanks strtoll would skip: "12" passes, " 12" and "12 " fail, "-3" passes and
  // is left to the caller's range.
  return errno == 0 && *end == 0 && !std::isspace(static_cast<unsigned char>(text[0]));
}

}  // namespace

std::vector<LVideoOutputSettingKey> LVideoOutputSettingKeys(int type) {
  std::vector<LVideoOutputSettingKey> keys;
  // The shared keys and the frame rate come first for every type.
  DescribeFields(nullptr, kCommonFields, std::size(kCommonFields), keys);
  LVideoOutputSettingKey framerate;
  framerate.key = kFramerateKey;
  framerate.kind = "number";
  framerate.defaultText = kFramerateDefault;
  // The frame rate is not in kCommonFields, so its description is built by hand; its meaning entry
  // exists, so the lookup is not null.
  framerate.meaning = MeaningOf(kFramerateKey)->text;
  keys.push_back(framerate);
  for (const TypeSpec& spec : kTypes) {
    // A negative type lists every type's keys; a type with no block, such as 7, lists only the
    // shared keys.
    if (type >= 0 && spec.type != type) continue;
    DescribeFields(spec.prefix, spec.fields, spec.fieldCount, keys);
    if (spec.qtvOffset != kNoQTV) DescribeFields(spec.prefix, kQTVFields, std::size(kQTVFields), keys);
  }
  return keys;
}

bool LVideoOutputSettingText(const std::string& key, const std::string& text, std::string& stored, std::string& reason,
                             bool& known) {
  // stored starts as the text unchanged; reason is set only when false is returned.
  stored = text;
  known = false;
  // Builds the full key list of all types on each call and stops at the first key that matches.
  for (const LVideoOutputSettingKey& described : LVideoOutputSettingKeys(-1)) {
    if (described.key != key) continue;
    known = true;
    std::string kind = described.kind;
    // Text keys accept anything.
    if (kind == "text") return true;
    if (kind == "number") {
      double number = 0;
      char tail = 0;
      // "%lf%c" returns 1 only when nothing follows the number: "29.97" passes, "30fps" and "30 "
      // fail, as does a negative rate.
      if (std::sscanf(text.c_str(), "%lf%c", &number, &tail) == 1 && number >= 0) return true;
      reason = key + " is a number of frames per second, not \"" + text + "\"";
      return false;
    }
    if (kind == "flag") {
      static const char* const kOn[] = {"1", "true", "yes", "on"};
      static const char* const kOff[] = {"0", "false", "no", "off"};
      std::string lower = text;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Flags match case-insensitively and are stored as "1" or "0", since
      // UserSettingsSource::GetBool reads only the first character: "TRUE" becomes "1".
      for (const char* word : kOn)
        if (lower == word) return stored = "1", true;
      for (const char* word : kOff)
        if (lower == word) return stored = "0", true;
      reason = key + " is a flag: 1 or 0 (true or false), not \"" + text + "\"";
      return false;
    }
    long long value = 0;
    // A whole number is taken as the stored tenfold form and range-checked below, so "230" means
    // 23.0 and "23" means 2.3; only other text is read as the CRF itself.
    if (kind == "CRF" && !ReadInteger(text, value)) {
      // A CRF written as itself ("23.5"): stored as ten times its value.
      double crf = 0;
      char tail = 0;
      if (std::sscanf(text.c_str(), "%lf%c", &crf, &tail) == 1 && crf >= 0 && crf <= 51) {
        // "23.5" is stored as "235".
        value = std::llround(crf * 10.0);
        stored = std::to_string(value);
        return true;
      }
      reason = key + " is a CRF stored as ten times its value (230 for 23.0), not \"" + text + "\"";
      return false;
    }
    // Other whole-number kinds must fit the meaning's range: "300" for a Channels key fails its 0
    // to 255, "0" for EditOutput_Width fails its 1 to 16384.
    if (!ReadInteger(text, value) || value < described.minimum || value > described.maximum) {
      reason = key + " is a whole number from " + std::to_string(described.minimum) + " to " +
               std::to_string(described.maximum) + ", not \"" + text + "\"";
      return false;
    }
    return true;
  }
  // No key matched: the text is accepted unchanged and known stays false.
  return true;
}
