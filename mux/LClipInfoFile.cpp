#include "mux/LClipInfoFile.h"

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/LByteWriter.h"
#include "foundation/LRational.h"
#include "platform/files/LFileIdentity.h"

namespace {

constexpr int64_t kTimeOffset = 54000000;  // 600 s at 90 kHz before every stream time
constexpr uint32_t kSequenceInfoStart = 220;
constexpr uint32_t kProgramInfoStart = 246;
constexpr uint32_t kProgramInfoFixedBytes = 14;  // length field to the stream entries
constexpr uint32_t kStreamEntryBytes = 24;       // PID, coding info length and 21 bytes of it
constexpr uint32_t kCPIFixedBytes = 24;          // length field to the first coarse entry
constexpr uint32_t kPresentationStart = 27000000;  // the offset at 45 kHz
constexpr uint32_t kHalfSecondAt45kHz = 22500;
constexpr uint16_t kPCRPid = 0x1001;
constexpr uint16_t kPMTPid = 0x0100;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kSoundPid = 0x1100;
constexpr uint16_t kGraphicsPid = 0x1400;
constexpr size_t kPathLimit = PATH_MAX - 1;

struct Format {
  uint8_t code;
  const char* name;
  uint32_t height;
  bool interlaced;
  uint32_t widths[2];
  uint8_t rates[4];  // the rate codes a disc player takes with it (0: none)
};
// By height, then scan; the first of each height is the progressive one where both exist.
constexpr Format kFormats[] = {
    {3, "480p", 480, false, {720, 0}, {4, 0, 0, 0}},       {1, "480i", 480, true, {720, 0}, {4, 0, 0, 0}},
    {7, "576p", 576, false, {720, 0}, {3, 0, 0, 0}},       {2, "576i", 576, true, {720, 0}, {3, 0, 0, 0}},
    {5, "720p", 720, false, {1280, 0}, {1, 2, 6, 7}},      {6, "1080p", 1080, false, {1920, 1440}, {1, 2, 0, 0}},
    {4, "1080i", 1080, true, {1920, 1440}, {3, 4, 0, 0}},
};
struct Rate {
  uint8_t code;
  double fps;
  const char* name;
};
constexpr Rate kRates[] = {{1, 24000.0 / 1001, "23.976"}, {2, 24.0, "24"},  {3, 25.0, "25"},
                           {4, 30000.0 / 1001, "29.97"},  {6, 50.0, "50"},  {7, 60000.0 / 1001, "59.94"}};

struct CoarseEntry {
  uint32_t fineId;
  uint32_t pts;  // 14 bits
  uint32_t packetNumber;
  int64_t fullPts;
};
struct FineEntry {
  uint32_t pts;           // 11 bits
  uint32_t packetNumber;  // 17 bits
};

// A player rebuilds an entry from its coarse entry's time above bit 19 and packet number above
// bit 16, and the fine entry's bits below. A coarse entry therefore begins where the fine fields
// wrap, and also where those high parts change without a wrap (key frames more than 2^20 ticks
// or 2^17 packets apart), so that every entry rebuilds to its own time and packet.
void BuildEntryPointMap(const LTSEntryPoint* first, std::vector<CoarseEntry>& coarse,
                        std::vector<FineEntry>& fine) {
  const LTSEntryPoint* previous = nullptr;
  for (const LTSEntryPoint* point = first; point; previous = point, point = point->next) {
    uint32_t coarsePts = uint32_t(point->pts >> 19) & 0x3FFF;
    FineEntry entry{uint32_t(point->pts >> 9) & 0x7FF, point->packetNumber & 0x1FFFF};
    bool startsCoarse = fine.empty();
    if (!startsCoarse) {
      const CoarseEntry& current = coarse.back();
      const FineEntry& last = fine.back();
      uint32_t lastCoarsePts = uint32_t(previous->pts >> 19) & 0x3FFF;
      startsCoarse = lastCoarsePts > coarsePts || last.pts > entry.pts || last.packetNumber > entry.packetNumber ||
                     (current.fullPts >> 20) != (point->pts >> 20) ||
                     (current.packetNumber >> 17) != (point->packetNumber >> 17);
    }
    if (fine.size() >= kClipInfoMaxFineEntries || (startsCoarse && coarse.size() >= kClipInfoMaxCoarseEntries)) break;
    if (startsCoarse) coarse.push_back({uint32_t(fine.size()), coarsePts, point->packetNumber, point->pts});
    fine.push_back(entry);
  }
}

void PutStreamEntries(LByteWriter& out, const LClipInfo& clip) {
  if (clip.graphicsWritten) {
    out.PutBE16(kGraphicsPid);
    out.Put8(45);    // coding info length
    out.Put8(0x91);  // presentation graphics
    out.PutText("eng");
    out.PutFill(0, 41);
    return;
  }
  out.PutBE16(kVideoPid);
  out.Put8(21);
  out.Put8(0x1B);  // H.264
  out.Put8(LClipInfoCodesFor(clip.picture, clip.frameRate).Byte());
  out.Put8(clip.wideScreen ? 0x30 : 0x20);  // aspect 16:9 or 4:3
  out.PutFill(0, 18);
  if (!clip.soundWritten) return;
  out.PutBE16(kSoundPid);
  out.Put8(21);
  out.Put8(0x80);  // LPCM
  out.Put8(0x34);  // stereo, 96 kHz
  out.PutText("eng");
  out.PutFill(0, 16);
}

}  // namespace

LClipInfoVideoCodes LClipInfoCodesFor(const LH264PictureFormat& picture, double frameRate) {
  LClipInfoVideoCodes codes;
  const Rate* rate = &kRates[0];
  for (const Rate& candidate : kRates)
    if (std::fabs(frameRate - candidate.fps) < std::fabs(frameRate - rate->fps)) rate = &candidate;
  bool rateListed = std::fabs(frameRate - rate->fps) <= kClipInfoFrameRateTolerance;
  auto takes = [&](const Format& format) {
    return std::find(std::begin(format.rates), std::end(format.rates), rate->code) != std::end(format.rates);
  };
  const Format* format = nullptr;
  if (picture.width == 0) {
    for (uint8_t code : {6, 4, 5})  // 1080p, 1080i, 720p
      for (const Format& candidate : kFormats)
        if (!format && candidate.code == code && takes(candidate)) format = &candidate;
    if (!format) format = &kFormats[5];  // 1080p
  } else {
    // The nearest height, then the scan.
    uint32_t height = kFormats[0].height;
    for (const Format& candidate : kFormats) {
      int64_t distance = std::llabs(int64_t(candidate.height) - picture.height);
      if (distance < std::llabs(int64_t(height) - picture.height)) height = candidate.height;
    }
    for (const Format& candidate : kFormats)
      if (candidate.height == height && (!format || candidate.interlaced == picture.interlaced)) format = &candidate;
  }
  codes.format = format->code;
  codes.rate = rate->code;
  bool sizeListed = picture.width != 0 && picture.height == format->height &&
                    picture.interlaced == format->interlaced &&
                    (picture.width == format->widths[0] || picture.width == format->widths[1]);
  codes.listed = sizeListed && rateListed && takes(*format);
  if (codes.listed) return codes;
  char text[256];
  std::string size = picture.width == 0 ? std::string("a picture of unknown size")
                                        : std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                                              (picture.interlaced ? " interlaced" : "");
  std::snprintf(text, sizeof text, "%s at %.3f frames/s is not a BDAV video format: the clip information says %s at %s "
                "(software players read it; a disc player may refuse it)",
                size.c_str(), frameRate, format->name, rate->name);
  codes.problem = text;
  return codes;
}

std::vector<uint8_t> LBuildClipInfo(const LClipInfo& clip) {
  std::vector<CoarseEntry> coarse;
  std::vector<FineEntry> fine;
  BuildEntryPointMap(clip.entryPoints, coarse, fine);
  uint32_t nc = uint32_t(coarse.size()), nf = uint32_t(fine.size());
  uint32_t entryBytes = 8 * nc + 4 * nf;
  // Two stream entries (video and sound), or the graphics entry of the same size; one without sound.
  uint32_t streams = clip.graphicsWritten || !clip.soundWritten ? 1 : 2;
  uint32_t streamBytes = clip.graphicsWritten ? 2 * kStreamEntryBytes : streams * kStreamEntryBytes;
  uint32_t programInfoLength = kProgramInfoFixedBytes - 4 + streamBytes;
  uint32_t cpiStart = kProgramInfoStart + 4 + programInfoLength;
  uint32_t clipMarkStart = cpiStart + kCPIFixedBytes + entryBytes;

  int64_t seconds = LRescaleRational(clip.lastPesTime - kTimeOffset, {1, 90000}, {1, 1}, kLRoundNearest);
  // The average, or the rate packets arrive at when faster: a player reads at least this fast.
  uint64_t average = seconds > 0 ? clip.packetCount * 192 / uint64_t(seconds) : 0;
  uint32_t recordingRate = uint32_t(std::min<uint64_t>(std::max<uint64_t>(average, clip.multiplexRate), UINT32_MAX));
  int64_t end = LRescaleRational(clip.maxPts, {1, 90000}, {1, 45000}, kLRoundNearest) + kHalfSecondAt45kHz;

  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  // Header
  out.PutText("HDMV");
  out.PutText("0100");
  out.PutBE32(kSequenceInfoStart);
  out.PutBE32(kProgramInfoStart);
  out.PutBE32(cpiStart);
  out.PutBE32(clipMarkStart);
  out.PutBE32(0);  // no extension data
  out.PutFill(0, 12);
  // ClipInfo
  out.PutBE32(176);
  out.PutBE16(0);
  out.Put8(1);  // clip stream type
  out.Put8(clip.graphicsWritten ? 5 : 1);
  out.PutBE32(0);
  out.PutBE32(recordingRate);
  out.PutBE32(uint32_t(clip.packetCount));
  out.PutFill(0, 128);
  out.PutBE16(30);  // TS type info block
  out.Put8(0x80);
  out.PutText("HDMV");
  out.PutFill(0, 25);
  // SequenceInfo: one ATC sequence holding one STC sequence
  out.PutBE32(22);
  out.Put8(0);
  out.Put8(1);
  out.PutBE32(0);
  out.Put8(1);
  out.Put8(0);
  out.PutBE16(kPCRPid);
  out.PutBE32(0);
  out.PutBE32(kPresentationStart);
  out.PutBE32(uint32_t(end));
  // ProgramInfo
  out.PutBE32(programInfoLength);
  out.Put8(0);
  out.Put8(1);
  out.PutBE32(0);
  out.PutBE16(kPMTPid);
  out.Put8(streams);
  out.Put8(0);
  PutStreamEntries(out, clip);
  // CPI (at cpiStart): the EP map of the video stream
  out.PutBE32(20 + entryBytes);
  out.PutBE16(0x0001);
  out.Put8(0);
  out.Put8(1);
  out.PutBE16(kVideoPid);
  uint64_t typeAndCounts = uint64_t(1) << 34 | uint64_t(nc) << 18 | nf;  // 10 reserved bits, type 1
  out.PutBE16(uint32_t(typeAndCounts >> 32));
  out.PutBE32(uint32_t(typeAndCounts));
  out.PutBE32(14);
  out.PutBE32(8 * nc + 4);
  for (const CoarseEntry& entry : coarse) {
    out.PutBE32(entry.fineId << 14 | entry.pts);
    out.PutBE32(entry.packetNumber);
  }
  for (const FineEntry& entry : fine) out.PutBE32(entry.pts << 17 | entry.packetNumber);
  if (clip.graphicsWritten) std::fill(bytes.begin() + std::ptrdiff_t(cpiStart), bytes.end(), 0);
  // ClipMark
  out.PutBE32(0);
  return bytes;
}

std::string LClipInfoPath(const std::string& streamPath) {
  if (streamPath.empty()) return {};
  size_t nameStart = streamPath.find_last_of("/\\");
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = streamPath.rfind('.');
  size_t nameEnd = dot != std::string::npos && dot >= nameStart ? dot : streamPath.size();
  if (nameEnd == nameStart) return {};  // no name to put the extension on
  std::string path = streamPath.substr(0, nameEnd) + ".clpi";
  return path.size() > kPathLimit ? std::string() : path;
}

std::unique_ptr<LTemporaryOutput> LCreateClipInfoOutput(const std::string& stream, std::string& path,
                                                        std::string& problem) {
  if (path.empty()) path = LClipInfoPath(stream);
  if (path.empty()) {
    problem = stream + ": no clip information file can be named beside it";
    return nullptr;
  }
  problem = LFindFileClash({}, {{"the output", stream}, {"the clip information file", path}});
  if (!problem.empty()) return nullptr;
  auto file = std::make_unique<LTemporaryOutput>(path);
  int descriptor = file->TakeDescriptor();
  if (descriptor < 0) {
    problem = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(descriptor);  // the multiplexer replaces the file as a whole
  return file;
}
