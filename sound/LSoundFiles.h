#pragma once
// Opening any sound file the pipeline reads: WAVE files (by name or by their RIFF start), VOX
// files, files of the kinds other libraries register (MP3 through the codec libraries), and
// headerless data described by the caller.

#include <cstdint>
#include <string>

#include "sound/LRawFile.h"
#include "sound/LSoundSource.h"

// An opened input and how to describe it.
struct LSoundFileInput {
  LSoundSource source;
  std::string kind;      // "raw", "VOX ADPCM", "WAVE (<codec name>)"
  std::string encoding;  // a raw encoding name, or "ima-adpcm" / "vox"
  int32_t rawFormat = LRawFile::kS16LE;  // the raw format that keeps the samples as they are
  uint32_t channelMask = 0;              // a WAVE file's speaker positions, when it names them
};

// How headerless data is to be read (from the --input-* options).
struct LRawDescription {
  std::string encoding;
  long rate = 0;
  long channels = 0;
};

// Opens a file of a kind registered by name extension; never null (errors as LWaveFile's).
using LSoundFileOpener = LSoundSource (*)(const char* path);
// Registers the opener of files named with `extension` (".mp3"), described as `kind` and `encoding`.
void LRegisterSoundFileOpener(const std::string& extension, const std::string& kind, const std::string& encoding,
                              LSoundFileOpener opener);

// Opens a file that describes itself (a container another library reads): fills the input's
// source, kind and encoding, or says why it cannot, with the path.
using LSoundFileReader = bool (*)(const std::string& path, LSoundFileInput& input, std::string& problem);
// Registers the reader of files named with `extension` (".flac").
void LRegisterSoundFileReader(const std::string& extension, LSoundFileReader reader);

bool LIsVoxName(const std::string& path);
bool LIsWaveName(const std::string& path);
// Opens the input as WAVE, VOX or described raw data; false with the problem (and usage set when
// it lies in the arguments) when it cannot.
bool LOpenSoundFile(const std::string& path, const LRawDescription& raw, LSoundFileInput& input,
                         std::string& problem, bool& usage);
