/*
 * Decides how an input sound file is to be read and opens it, filling LSoundFileInput with the
 * source and its description. LOpenSoundFile first checks that the path is a regular file. It then
 * tries WAVE (by extension or RIFF start), then the kinds registered by extension in a shared
 * list, then refuses MP3 and AAC names. Last it reads VOX or caller-described headerless data. A
 * file whose first bytes match a known container is refused as raw unless an input encoding was
 * given. On failure, problem holds a message that starts with the path.
 */
#include "sound/LSoundFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LFileName.h"
#include "sound/LWaveFile.h"
#include "sound/LWaveFormat.h"

namespace {

// One registration: either opener (with the kind and encoding to report) or reader is set, and the
// other is null.
struct RegisteredKind {
  std::string extension, kind, encoding;
  LSoundFileOpener opener;
  LSoundFileReader reader;
};

std::vector<RegisteredKind>& RegisteredKinds() {
  // Built on first use, so registrations made from any static initialiser find the list already
  // constructed.
  static std::vector<RegisteredKind> kinds;
  return kinds;
}

bool BeginsAsRiff(const std::string& path) {
  // A file that cannot be opened or is shorter than four bytes counts as not RIFF.
  char magic[4] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  size_t got = std::fread(magic, 1, 4, file);
  std::fclose(file);
  return got == 4 && std::memcmp(magic, "RIFF", 4) == 0;
}

// What a file is by its first bytes, for the kinds that are no sound data of ours: "" when none
// is recognised. A file recognised is never taken for headerless samples unless asked.
std::string RecognisedKind(const std::string& path) {
  unsigned char head[192] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "";
  size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // True only when enough bytes were read to cover the text at that offset, so a short file never
  // matches on the zeros left in head.
  auto at = [&](size_t offset, std::string_view text) {
    return got >= offset + text.size() && std::memcmp(head + offset, text.data(), text.size()) == 0;
  };
  if (at(4, "ftyp") || at(4, "moov") || at(4, "mdat")) return "an MP4 or QuickTime file";
  if (at(0, std::string_view("\x1A\x45\xDF\xA3", 4))) return "a Matroska or WebM file";
  if (at(0, std::string_view("FLV\x01", 4))) return "an FLV file";
  if (at(0, "OggS")) return "an Ogg file (name it .ogg or .opus)";
  if (at(0, "fLaC")) return "a FLAC file (name it .flac)";
  if (at(0, "ID3")) return "an MP3 file (name it .mp3)";
  if (at(0, std::string_view("\x00\x00\x01\xBA", 4))) return "an MPEG program stream";
  if (at(0, std::string_view("\x00\x00\x00\x01", 4)) || at(0, std::string_view("\x00\x00\x01\x09", 4))) return "an H.264 stream";
  // Recognised by the 0x47 byte at the start of two consecutive 188-byte packets.
  if (got >= 189 && head[0] == 0x47 && head[188] == 0x47) return "an MPEG transport stream";
  if (got >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return "an AAC stream in ADTS frames";
  if (got >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0)
    return "an MPEG audio stream (name it .mp3)";
  return "";
}

bool OpenWave(const std::string& path, LSoundFileInput& input, std::string& problem) {
  // The source's error alone decides success; the header is read again below only to describe the
  // file.
  input.source = LWaveFile::OpenSource(path.c_str());
  std::string codec;
  LGetWaveFileCodecName(codec, path);
  switch (input.source->error) {
    case 0: break;
    case LSoundSourceBase::kBadFormat: problem = path + ": not a readable WAVE file (invalid format values)"; return false;
    case LSoundSourceBase::kUnsupported:
      problem = path + ": " + codec + ": not read (PCM of 8 to 32 bits, float, A-law, u-law, IMA and MS ADPCM are)";
      return false;
    case LSoundSourceBase::kUndecodable: problem = path + ": " + codec + ": no decoder for it here"; return false;
    default: problem = path + ": not a readable WAVE file"; return false;
  }
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  LWaveHeader header;
  LWaveFile::ReadHeader(descriptor, header, false);
  ::close(descriptor);
  input.kind = std::string(header.sixtyFourBit ? "RF64 " : "") + "WAVE (" + codec + ")";
  // Bytes per sample container, rounded up: 12 bits gives 2 and 24 bits gives 3.
  uint32_t container = (header.bitsPerSample + 7u) / 8;
  input.channelMask = header.channelMask;
  switch (header.formatTag) {
    case LWaveFile::kTagALaw: input.rawFormat = LRawFile::kALaw; break;
    case LWaveFile::kTagULaw: input.rawFormat = LRawFile::kULaw; break;
    case LWaveFile::kTagPCM:
      // Wider samples go to raw data as 32-bit floats, which hold 24 bits exactly.
      input.rawFormat = container == 1 ? LRawFile::kU8 : container == 2 ? LRawFile::kS16LE : LRawFile::kF32;
      // 24- and 32-bit PCM keep their true encoding names even though the raw format chosen is
      // float.
      if (container > 2) input.encoding = container == 3 ? "s24le" : "s32le";
      break;
    case LWaveFile::kTagFloat:
      input.rawFormat = LRawFile::kF32;
      if (container == 8) input.encoding = "f64le";
      break;
    case LWaveFile::kTagIMA: input.encoding = "ima-adpcm"; break;
    case LWaveFile::kTagMSADPCM: input.encoding = "ms-adpcm"; break;
    case LWaveFile::kTagGSM: input.encoding = "gsm"; break;
    case LWaveFile::kTagMP3: input.encoding = "mp3"; break;
    default: input.encoding = "coded";
  }
  // Formats that set no encoding above take the raw format's name; 8-bit PCM, for example, gets
  // kU8's name.
  if (input.encoding.empty()) input.encoding = LRawFile::FormatName(input.rawFormat);
  return true;
}

}  // namespace

void LRegisterSoundFileOpener(const std::string& extension, const std::string& kind, const std::string& encoding,
                              LSoundFileOpener opener) {
  // Registrations are appended, so when two share an extension the earlier one is the one
  // LOpenSoundFile uses.
  RegisteredKinds().push_back({extension, kind, encoding, opener, nullptr});
}

void LRegisterSoundFileReader(const std::string& extension, LSoundFileReader reader) {
  RegisteredKinds().push_back({extension, "", "", nullptr, reader});
}

bool LIsVoxName(const std::string& path) { return LLowerExtension(path) == ".vox"; }
bool LIsWaveName(const std::string& path) {
  std::string extension = LLowerExtension(path);
  return extension == ".wav" || extension == ".wave";
}

bool LOpenSoundFile(const std::string& path, const LRawDescription& raw, LSoundFileInput& input,
                         std::string& problem, bool& usage) {
  usage = false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = path + ": not a file";
    return false;
  }
  // WAVE is tried before the registered kinds, so a RIFF file is read as WAVE whatever its
  // extension.
  if (LIsWaveName(path) || BeginsAsRiff(path)) return OpenWave(path, input, problem);
  std::string extension = LLowerExtension(path);
  for (const RegisteredKind& registered : RegisteredKinds()) {
    if (registered.extension != extension) continue;
    // A reader fills the input and writes the problem message itself.
    if (registered.reader) return registered.reader(path, input, problem);
    input.source = registered.opener(path.c_str());
    input.kind = registered.kind;
    input.encoding = registered.encoding;
    if (input.source->error) {
      problem = path + ": " + (input.source->error == LSoundSourceBase::kUndecodable ? "no decoder for it here"
                                                                                     : "cannot be read as " + registered.kind);
      return false;
    }
    return true;
  }
  if (extension == ".mp3" || extension == ".aac") {
    problem = path + ": MP3 and AAC files are written here, not read (there is no decoder for them)";
    return false;
  }
  LRawSettings settings;
  if (LIsVoxName(path)) {
    // VOX is one channel; its rate is 8000 unless --input-rate gave one.
    settings = {int32_t(raw.rate ? raw.rate : 8000), 1, LRawFile::kVOX};
    input.kind = "VOX ADPCM";
  } else if (std::string kind = RecognisedKind(path); raw.encoding.empty() && !kind.empty()) {
    problem = path + ": " + kind + ", not one vhtool sound reads";
    return false;
  } else if (raw.encoding.empty() || !raw.rate || !raw.channels) {
    problem = path + ": headerless sound data: describe it with --input-encoding, --input-rate and --input-channels";
    usage = true;
    return false;
  } else {
    settings = {int32_t(raw.rate), uint8_t(raw.channels),
                LRawFile::FormatFromName(raw.encoding.c_str())};
    input.kind = "raw";
    input.rawFormat = settings.format;
  }
  input.encoding = LRawFile::FormatName(settings.format);
  input.source = LRawFile::OpenSource(path.c_str(), settings);
  if (input.source->error) {
    problem = path + ": cannot be read";
    return false;
  }
  return true;
}
