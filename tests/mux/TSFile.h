/*
 * Parses a transport stream file of 188- or 192-byte packets into per-packet views and reassembled
 * PES packets, without using the writer's code. The constructor walks the packets once, decoding
 * each header and any PCR, and appends the payload of every PID from 0x1000 up, except 0x1001 and
 * 0x1FFF, to the PES opened by that PID's last unit start. Once all packets are read, SplitHeader
 * parses each gathered PES, filling in its stream ID and times and cutting the payload down to the
 * bytes after its header. Only the first fault found is kept in problem.
 */
#pragma once
// A reader of the transport streams the tests write, independent of the writer's code: it splits
// a file into packets, checks each one's framing, and gathers the PES packets of every PID.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/LTestFolders.h"

struct TSPacketView {
  uint32_t arrival = 0;  // BDAV arrival time stamp (30 bits)
  uint16_t pid = 0;
  bool unitStart = false;
  bool hasAdaptation = false;
  bool hasPayload = false;
  uint8_t counter = 0;
  int64_t pcr = -1;  // 27 MHz
};

struct PESView {
  uint16_t pid = 0;
  uint8_t streamId = 0;
  size_t firstPacket = 0;  // index of the transport packet it begins in
  int64_t pts = -1;
  int64_t dts = -1;
  uint32_t headerLength = 0;  // bytes before the payload
  uint32_t lengthField = 0;
  std::vector<uint8_t> payload;
};

// Joins the 33-bit time from five bytes, 3 + 8 + 7 + 8 + 7 bits, skipping the marker bits.
inline int64_t PESTime(const uint8_t* p) {
  return int64_t(p[0] >> 1 & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
         int64_t(p[4] >> 1);
}

struct TSFile {
  std::vector<TSPacketView> packets;
  std::vector<PESView> pes;
  std::string problem;  // the first framing fault found; empty when none

  TSFile(const std::vector<uint8_t>& bytes, size_t packetSize) {
    size_t extra = packetSize - 188;
    if (bytes.size() % packetSize) problem = "size is not a whole number of packets";
    std::map<uint16_t, size_t> open;  // PID -> index in pes of the PES being gathered
    // A partial packet at the end is not read, only noted by the size check.
    for (size_t at = 0; at + packetSize <= bytes.size(); at += packetSize) {
      const uint8_t* p = bytes.data() + at;
      TSPacketView packet;
      if (extra) packet.arrival = (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) & 0x3FFFFFFF;
      p += extra;
      if (p[0] != 0x47 && problem.empty()) problem = "lost sync at packet " + std::to_string(packets.size());
      packet.pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
      packet.unitStart = p[1] & 0x40;
      packet.hasAdaptation = p[3] & 0x20;
      packet.hasPayload = p[3] & 0x10;
      packet.counter = p[3] & 15;
      size_t payloadStart = 4;
      if (packet.hasAdaptation) {
        payloadStart = 5 + p[4];
        if (p[4] > 183 && problem.empty()) problem = "adaptation field too long";
        // A PCR needs the flags byte plus 6 bytes, so a length of at least 7, and the PCR flag
        // 0x10.
        if (p[4] >= 7 && (p[5] & 0x10)) {
          int64_t base = int64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
          packet.pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
        }
      }
      // Clamping to 188 keeps an overlong adaptation length from pointing past the packet; the
      // copy below is then empty.
      const uint8_t* payload = p + std::min<size_t>(payloadStart, 188);
      if (packet.pid >= 0x1000 && packet.pid != 0x1001 && packet.pid != 0x1FFF && packet.hasPayload) {
        if (packet.unitStart) {
          open[packet.pid] = pes.size();
          pes.push_back({});
          pes.back().pid = packet.pid;
          pes.back().firstPacket = packets.size();
        }
        // Payload of a PID seen before its first unit start has no open PES and is dropped.
        auto it = open.find(packet.pid);
        if (it != open.end()) {
          auto& data = pes[it->second].payload;
          data.insert(data.end(), payload, p + 188);
        }
      }
      packets.push_back(std::move(packet));
    }
    for (PESView& view : pes) SplitHeader(view);
  }

  std::vector<const PESView*> OfPid(uint16_t pid) const {
    std::vector<const PESView*> found;
    for (const PESView& view : pes)
      if (view.pid == pid) found.push_back(&view);
    return found;
  }

 private:
  void SplitHeader(PESView& view) {
    std::vector<uint8_t>& d = view.payload;
    if (d.size() < 9 || d[0] || d[1] || d[2] != 1) {
      if (problem.empty()) problem = "PES without a start code";
      return;
    }
    view.streamId = d[3];
    view.lengthField = uint32_t(d[4] << 8 | d[5]);
    uint8_t flags = d[7];
    view.headerLength = 9u + d[8];
    if (flags & 0x80) view.pts = PESTime(&d[9]);
    if ((flags & 0xC0) == 0xC0) view.dts = PESTime(&d[14]);
    // A zero length field means unbounded, so all gathered bytes count; otherwise the field counts
    // the bytes after its own first 6.
    size_t end = view.lengthField ? 6 + view.lengthField : d.size();
    if (end > d.size()) {
      if (problem.empty()) problem = "PES shorter than its length field";
      end = d.size();
    }
    d = std::vector<uint8_t>(d.begin() + view.headerLength, d.begin() + std::ptrdiff_t(end));
  }
};
