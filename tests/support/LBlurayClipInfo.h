#pragma once
// A clip information file as libbluray reads it: the figures a player takes from it, and the entry
// points rebuilt as a player does (the coarse entry's time above bit 19 and packet number above
// bit 16, the fine entry's below). The test target links libbluray.

extern "C" {
#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>
}

#include <cstdint>
#include <string>
#include <vector>

struct LBlurayClip {
  struct Stream {
    uint16_t pid;
    uint8_t codingType, format, rate;
    uint8_t aspect;  // of video: 2 is 4:3, 3 is 16:9
  };
  struct EntryPoint {
    int64_t pts;  // 90 kHz, its low 9 bits cut
    uint32_t packet;
  };
  bool read = false;
  uint32_t sourcePackets = 0;
  uint32_t recordingRate = 0;  // bytes per second
  uint32_t presentationStart = 0;  // 45 kHz, of the first STC sequence
  uint16_t pcrPid = 0;
  std::vector<Stream> streams;
  std::vector<EntryPoint> entryPoints;  // of the first stream of the EP map
};

inline LBlurayClip ReadBlurayClip(const std::string& path) {
  LBlurayClip result;
  CLPI_CL* clip = bd_read_clpi(path.c_str());
  if (!clip) return result;
  result.read = true;
  result.sourcePackets = clip->clip.num_source_packets;
  result.recordingRate = clip->clip.ts_recording_rate;
  if (clip->sequence.num_atc_seq > 0 && clip->sequence.atc_seq[0].num_stc_seq > 0) {
    result.presentationStart = clip->sequence.atc_seq[0].stc_seq[0].presentation_start_time;
    result.pcrPid = clip->sequence.atc_seq[0].stc_seq[0].pcr_pid;
  }
  for (int p = 0; p < clip->program.num_prog; ++p)
    for (int s = 0; s < clip->program.progs[p].num_streams; ++s) {
      const CLPI_PROG_STREAM& stream = clip->program.progs[p].streams[s];
      result.streams.push_back({stream.pid, stream.coding_type, stream.format, stream.rate, stream.aspect});
    }
  if (clip->cpi.num_stream_pid > 0) {
    const CLPI_EP_MAP_ENTRY& map = clip->cpi.entry[0];
    for (int c = 0; c < map.num_ep_coarse; ++c) {
      int end = c + 1 < map.num_ep_coarse ? map.coarse[c + 1].ref_ep_fine_id : map.num_ep_fine;
      for (int f = map.coarse[c].ref_ep_fine_id; f < end; ++f) {
        int64_t pts = int64_t(map.coarse[c].pts_ep & ~1) << 19 | int64_t(map.fine[f].pts_ep) << 9;
        uint32_t packet = (map.coarse[c].spn_ep & ~0x1FFFFu) | uint32_t(map.fine[f].spn_ep);
        result.entryPoints.push_back({pts, packet});
      }
    }
  }
  bd_free_clpi(clip);
  return result;
}
