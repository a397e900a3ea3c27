#include "mux/LClipInfoFile.h"

#include <cmath>

#include "foundation/LRational.h"
#include "foundation/LByteWriter.h"

namespace {

constexpr int64_t kTimeOffset = 54000000;  // 600 s at 90 kHz before every stream time
constexpr uint32_t kSequenceInfoStart = 220;
constexpr uint32_t kProgramInfoStart = 246;
constexpr uint32_t kCPIStart = 308;
constexpr uint32_t kClipMarkStartWithoutEntries = 332;
constexpr uint32_t kPresentationStart = 27000000;  // the offset at 45 kHz
constexpr uint32_t kHalfSecondAt45kHz = 22500;
constexpr uint16_t kPCRPid = 0x1001;
constexpr uint16_t kPMTPid = 0x0100;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kSoundPid = 0x1100;
constexpr uint16_t kGraphicsPid = 0x1400;
constexpr size_t kPathLimit = 259;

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
  for (const LTSEntryPoint* point = first ? first->next : nullptr; point; previous = point, point = point->next) {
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
  out.Put8(LClipInfoVideoFormatAndRate(clip.frameRate));
  out.Put8(clip.wideScreen ? 0x30 : 0x20);  // aspect 16:9 or 4:3
  out.PutFill(0, 18);
  out.PutBE16(kSoundPid);
  out.Put8(21);
  out.Put8(0x80);  // LPCM
  out.Put8(0x34);  // stereo, 96 kHz
  out.PutText("eng");
  out.PutFill(0, 16);
}

}  // namespace

uint8_t LClipInfoVideoFormatAndRate(double frameRate) {
  auto near = [frameRate](double rate) { return std::fabs(frameRate - rate) <= kClipInfoFrameRateTolerance; };
  uint8_t code = near(24000.0 / 1001) ? 1 : near(25.0) ? 3 : near(30000.0 / 1001) ? 4 : 0;
  return uint8_t((frameRate < 25.0 ? 0x60 : 0x40) | code);
}

std::vector<uint8_t> LBuildClipInfo(const LClipInfo& clip) {
  std::vector<CoarseEntry> coarse;
  std::vector<FineEntry> fine;
  BuildEntryPointMap(clip.entryPoints, coarse, fine);
  uint32_t nc = uint32_t(coarse.size()), nf = uint32_t(fine.size());
  uint32_t entryBytes = 8 * nc + 4 * nf;

  int64_t seconds = LRescaleRational(clip.lastPesTime - kTimeOffset, {1, 90000}, {1, 1}, kLRoundNearest);
  uint32_t recordingRate = seconds > 0 ? uint32_t(clip.packetCount * 192 / uint64_t(seconds)) : 0;
  int64_t end = LRescaleRational(clip.maxPts, {1, 90000}, {1, 45000}, kLRoundNearest) + kHalfSecondAt45kHz;

  std::vector<uint8_t> bytes;
  LByteWriter out(bytes);
  // Header
  out.PutText("HDMV");
  out.PutText("0100");
  out.PutBE32(kSequenceInfoStart);
  out.PutBE32(kProgramInfoStart);
  out.PutBE32(kCPIStart);
  out.PutBE32(kClipMarkStartWithoutEntries + entryBytes);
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
  out.PutBE32(58);
  out.Put8(0);
  out.Put8(1);
  out.PutBE32(0);
  out.PutBE16(kPMTPid);
  out.Put8(clip.graphicsWritten ? 1 : 2);
  out.Put8(0);
  PutStreamEntries(out, clip);
  // CPI: the EP map of the video stream
  size_t cpiStart = out.Position();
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
  if (clip.graphicsWritten) std::fill(bytes.begin() + cpiStart, bytes.end(), 0);
  // ClipMark
  out.PutBE32(0);
  return bytes;
}

std::string LClipInfoPath(const std::string& streamPath) {
  if (streamPath.empty() || streamPath.size() > kPathLimit) return {};
  size_t nameStart = streamPath.find_last_of("/\\");
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = streamPath.rfind('.');
  size_t nameEnd = dot != std::string::npos && dot >= nameStart ? dot : streamPath.size();
  if (nameEnd == nameStart) return {};  // no name to put the extension on
  return streamPath.substr(0, nameEnd) + ".clpi";
}
