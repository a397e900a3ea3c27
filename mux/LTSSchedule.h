#pragma once
// When each packet of a transport stream arrives, by the decoder model of ISO/IEC 13818-1: every
// PES (a "unit" here) has fully arrived before its decoding time and waits at most a second in
// the decoder's buffer. One 27 MHz clock gives every arrival time and every PCR, and only moves
// forward: by one packet's time at the multiplex rate for each packet written, and in jumps over
// times when nothing may be sent yet.
//
// Units are queued per stream in the order they come (decoding order: DTS, else PTS); among the
// first units of the streams, the one due first sends next, packet by packet, once its second
// before the decoding time has begun (earliest deadline first, which meets every deadline that any
// order could at the rate). The schedule only decides what may no longer change: a unit that comes
// later has a decoding time no earlier than the last of its stream, so the clock runs only up to a
// second before the earliest of those times, over every stream expected or seen. The multiplex
// rate starts low and rises to what the queued units need (never above 48 Mbit/s, the BDAV
// maximum), so that it ends as the stream's own peak need.
//
// The writer asks for one step at a time and writes what it says: the program tables (3 packets),
// a PCR packet, or the next packets of a stream's first unit (as many as follow one another before
// anything else is due). It keeps the units' bytes itself, in the same order.

#include <cstdint>
#include <deque>

class LTSSchedule {
 public:
  static constexpr int kStreams = 4;  // 1 video, 2 sound, 3 graphics (0 unused)
  static constexpr int64_t kClockRate = 27000000;
  // 188 × 8 bits at 48 Mbit/s: the closest two packets may arrive.
  static constexpr int64_t kMinSpacing = 846;
  // At 2 Mbit/s: where the rate starts.
  static constexpr int64_t kStartSpacing = 20304;
  // A unit may begin to arrive this long before its decoding time: the decoder model's second,
  // less a margin.
  static constexpr int64_t kMaxWait = kClockRate - kClockRate / 100;
  static constexpr int64_t kPCRInterval = kClockRate * 90 / 1000;  // at most 100 ms allowed
  static constexpr int64_t kTablesInterval = 45001 * 300;          // half a second
  // The schedule waits for a stream that lags behind the others by at most this much, and holds
  // at most this many packets, before it goes on without it.
  static constexpr int64_t kMaxLookahead = 4 * kClockRate;
  static constexpr uint64_t kMaxQueuedPackets = (64u << 20) / 184;

  enum Kind { kNothing, kTables, kPCR, kPacket };
  struct Step {
    Kind kind = kNothing;
    int stream = 0;      // kPacket: whose first unit sends its next packet
    bool first = false;  // kPacket: the run begins with the unit's first packet
    bool last = false;   // kPacket: the run ends with the unit's last packet
    int64_t time = 0;    // arrival time of the (first) packet, 27 MHz
    uint64_t count = 1;  // kPacket: packets in the run, each Spacing() after the one before
  };

  // pcrAroundJumps: for streams without arrival time stamps (188-byte packets), whose bytes
  // arrive at a constant rate between two PCRs: every jump of the clock and every change of the
  // rate then lies between two PCR packets.
  explicit LTSSchedule(bool pcrAroundJumps);

  // A stream whose units will come; until its first does, nothing later than the other streams'
  // first units is sent (so that it may begin before them).
  void Expect(int stream);
  // Queues a unit of `packets` transport packets (at least 1) decoded at decodeTime (27 MHz).
  void Add(int stream, int64_t decodeTime, uint64_t packets);
  // The next step that can be decided; kNothing until more units come (or, when flushing, once
  // every unit is sent). The clock has moved past what the step writes.
  Step Next(bool flushing);
  // The arrival time of one more packet (padding), moving the clock on.
  int64_t TakeSlot();
  // No more program tables from now on.
  void EndTables() { tablesEnded = true; }

  // The closest spacing used (27 MHz ticks per 188-byte packet): the multiplex rate.
  int64_t Spacing() const { return spacing; }
  static double BitsPerSecond(int64_t spacing) { return 188.0 * 8 * kClockRate / double(spacing); }
  uint64_t Units() const { return unitsSent; }
  // Units whose last packet arrived after their decoding time: the stream needs more than 48 Mbit/s.
  uint64_t LateUnits() const { return lateUnits; }

 private:
  struct Unit {
    int64_t decodeTime;
    uint64_t packets;
    uint64_t sent;
  };
  // Where the clock may run to; the part that changes only as units come is kept in horizon.
  int64_t Horizon() const { return queuedPackets > kMaxQueuedPackets ? kNoLimit : horizon; }
  void UpdateHorizon();
  // The first unit due among the streams' first units that may be sent at the clock; 0 when none.
  // A unit being sent stays due to its end: since every unit may begin a fixed time before its
  // decoding time, none that may begin later is due earlier.
  int Due() const;
  void RaiseRateForQueue();
  Step Take(Kind kind, int stream, int packets);
  Step PCR();

  static constexpr int64_t kNoLimit = INT64_MAX;
  bool pcrAroundJumps;
  int64_t horizon = kNoLimit;
  int sending = 0;  // the stream whose first unit is part sent, 0 when none
  std::deque<Unit> queues[kStreams];
  bool expected[kStreams] = {};
  bool seen[kStreams] = {};
  int64_t lastDecode[kStreams] = {};
  int64_t firstDecode = 0;
  uint64_t queuedPackets = 0;
  bool started = false;
  int64_t clock = 0;
  int64_t spacing = kStartSpacing;
  int64_t lastPCR = 0;
  bool havePCR = false;
  bool lastWasPCR = false;
  bool pcrNeeded = false;  // the rate changed (pcrAroundJumps)
  int64_t lastTables = 0;
  bool haveTables = false;
  bool tablesEnded = false;
  uint64_t unitsSent = 0;
  uint64_t lateUnits = 0;
};
