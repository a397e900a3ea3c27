#include "mux/LTSSchedule.h"

#include <algorithm>
#include <vector>

namespace {

// Besides its own packets a unit may bring a PCR or two (around a jump); PCRs and tables at their
// intervals take a share of every stretch.
constexpr uint64_t kPacketsBesideAUnit = 2;
// Units are planned to arrive this long before their decoding time at least.
constexpr int64_t kDeadlineMargin = LTSSchedule::kClockRate / 100;

}  // namespace

LTSSchedule::LTSSchedule(bool pcrAroundJumps) : pcrAroundJumps(pcrAroundJumps) {}

void LTSSchedule::Expect(int stream) {
  if (stream > 0 && stream < kStreams) expected[stream] = true;
}

void LTSSchedule::Add(int stream, int64_t decodeTime, uint64_t packets) {
  if (stream <= 0 || stream >= kStreams) return;
  bool anySeen = std::any_of(std::begin(seen), std::end(seen), [](bool s) { return s; });
  firstDecode = anySeen ? std::min(firstDecode, decodeTime) : decodeTime;
  seen[stream] = true;
  lastDecode[stream] = decodeTime;
  packets = std::max<uint64_t>(packets, 1);
  queues[stream].push_back({decodeTime, packets, 0});
  queuedPackets += packets;
  UpdateHorizon();
  RaiseRateForQueue();
}

// Since every unit may begin a fixed time before its decoding time, the units go in the order of
// their decoding times, each from when it may begin or when the one before it ends, whichever is
// later. The spacing is kept when every queued unit then ends in time; otherwise the largest that
// does is found, made an eighth closer for what is still to come, and kept from then on.
void LTSSchedule::RaiseRateForQueue() {
  std::vector<const Unit*> order;
  for (const auto& queue : queues)
    for (const Unit& unit : queue) order.push_back(&unit);
  if (order.empty()) return;
  std::stable_sort(order.begin(), order.end(),
                   [](const Unit* a, const Unit* b) { return a->decodeTime < b->decodeTime; });
  int64_t start = started ? clock : order.front()->decodeTime - kMaxWait;
  auto meetsDeadlines = [&](int64_t candidate) {
    int64_t perPacket = candidate + candidate * candidate / kPCRInterval + 3 * candidate * candidate / kTablesInterval;
    int64_t end = start;
    for (const Unit* unit : order) {
      uint64_t packets = unit->packets - unit->sent + kPacketsBesideAUnit;
      end = std::max(end, unit->decodeTime - kMaxWait) + int64_t(packets) * perPacket;
      if (end > unit->decodeTime - kDeadlineMargin) return false;
    }
    return true;
  };
  if (meetsDeadlines(spacing)) return;
  int64_t low = kMinSpacing, high = spacing;  // low may fail too: then it is the best there is
  while (high - low > 1) {
    int64_t middle = low + (high - low) / 2;
    (meetsDeadlines(middle) ? low : high) = middle;
  }
  int64_t chosen = std::max(kMinSpacing, low - low / 8);
  if (chosen < spacing) {
    spacing = chosen;
    if (pcrAroundJumps && started) pcrNeeded = true;
  }
}

// A unit that comes later has a decoding time no earlier than the last of its stream, and may
// begin kMaxWait before it: the clock may run up to there, over every stream expected or seen. A
// stream that lags more than kMaxLookahead behind, or a queue past kMaxQueuedPackets, no longer
// holds the others back.
void LTSSchedule::UpdateHorizon() {
  int64_t latest = firstDecode, earliest = kNoLimit;
  for (int stream = 1; stream < kStreams; ++stream) {
    if (seen[stream]) latest = std::max(latest, lastDecode[stream]);
    if (seen[stream] || expected[stream]) earliest = std::min(earliest, seen[stream] ? lastDecode[stream] : firstDecode);
  }
  horizon = earliest == kNoLimit ? kNoLimit : std::max(earliest, latest - kMaxLookahead) - kMaxWait;
}

int LTSSchedule::Due() const {
  if (sending) return sending;
  int due = 0;
  for (int stream = 1; stream < kStreams; ++stream) {
    if (queues[stream].empty() || queues[stream].front().decodeTime - kMaxWait > clock) continue;
    if (!due || queues[stream].front().decodeTime < queues[due].front().decodeTime) due = stream;
  }
  return due;
}

LTSSchedule::Step LTSSchedule::Take(Kind kind, int stream, int packets) {
  Step step;
  step.kind = kind;
  step.stream = stream;
  step.time = clock;
  clock += int64_t(packets) * spacing;
  lastWasPCR = kind == kPCR;
  return step;
}

LTSSchedule::Step LTSSchedule::PCR() {
  lastPCR = clock;
  havePCR = true;
  pcrNeeded = false;
  return Take(kPCR, 0, 1);
}

LTSSchedule::Step LTSSchedule::Next(bool flushing) {
  int64_t limit = flushing ? kNoLimit : Horizon();
  if (!started) {
    int64_t earliest = kNoLimit;
    for (const auto& queue : queues)
      if (!queue.empty()) earliest = std::min(earliest, queue.front().decodeTime);
    if (earliest == kNoLimit || earliest - kMaxWait >= limit) return {};
    clock = earliest - kMaxWait;
    started = true;
  }
  for (;;) {
    if (clock >= limit) return {};
    int stream = Due();
    if (!stream) {
      // Nothing may be sent yet: the clock jumps to when the next unit may begin, putting PCRs
      // in the gap at their interval (and, without arrival time stamps, on both sides of it).
      int64_t next = kNoLimit;
      for (const auto& queue : queues)
        if (!queue.empty()) next = std::min(next, queue.front().decodeTime - kMaxWait);
      if (next == kNoLimit || next >= limit) return {};
      if (pcrAroundJumps && !lastWasPCR) return PCR();
      int64_t pcrDue = havePCR ? lastPCR + kPCRInterval : clock;
      int64_t target = std::min(next, pcrDue);
      clock = std::max(clock, target);
      if (pcrAroundJumps || clock >= pcrDue) return PCR();
      continue;
    }
    Unit& unit = queues[stream].front();
    bool first = unit.sent == 0;
    if (first && !tablesEnded && (!haveTables || unit.decodeTime - lastTables >= kTablesInterval)) {
      haveTables = true;
      lastTables = unit.decodeTime;
      return Take(kTables, 0, 3);
    }
    if (!havePCR || pcrNeeded || clock - lastPCR >= kPCRInterval) return PCR();
    // The unit's packets that follow one another before the horizon, the next PCR or the unit's
    // end: one step each would give the same packets at the same times (nothing else can become
    // due in between; the unit stays due to its end).
    int64_t room = std::min(limit, lastPCR + kPCRInterval) - clock;
    uint64_t run = std::min<uint64_t>(unit.packets - unit.sent, uint64_t((room + spacing - 1) / spacing));
    Step step = Take(kPacket, stream, int(run));
    step.count = run;
    step.first = first;
    unit.sent += run;
    step.last = unit.sent == unit.packets;
    queuedPackets -= run;
    sending = step.last ? 0 : stream;
    if (step.last) {
      ++unitsSent;
      if (clock > unit.decodeTime) ++lateUnits;  // the last packet's arrival ends a spacing before the clock
      queues[stream].pop_front();
    }
    return step;
  }
}

int64_t LTSSchedule::TakeSlot() { return Take(kNothing, 0, 1).time; }
