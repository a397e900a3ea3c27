#!/usr/bin/env python3
"""Checks the timing of a transport stream as a strict player's decoder model reads it.

Written from ISO/IEC 13818-1 (transport packets, PAT/PMT, PES headers, the program clock
reference and the transport system target decoder's rules) and the BDAV arrival time rules
(192-byte source packets: 2 bits of copy permission, a 30-bit arrival time stamp on the same
27 MHz clock as the PCR). It shares nothing with the writer it checks.

What it asserts:
  - arrival times never run back (BDAV: the 30-bit stamps, modulo their wrap; 188-byte streams:
    the PCRs, between which bytes arrive at a constant rate);
  - the PCR and every arrival time stamp come from one clock (BDAV);
  - BDAV source packets arrive no faster than 48 Mbit/s;
  - PCRs at most 100 ms apart, and one before the first PES;
  - every PES has fully arrived before its decoding time (DTS, else PTS);
  - no PES waits in the decoder's buffer more than 1 s (its first byte arrives at most 1 s
    before its decoding time).

usage: ts_timing.py FILE [--summary]
Exit status 0 when clean, 1 with one line per kind of fault (its count and first example).
"""

import sys

CLOCK = 27_000_000                  # PCR and arrival time ticks per second
ATS_WRAP = 1 << 30
PCR_WRAP = (1 << 33) * 300
MAX_PCR_GAP = CLOCK // 10           # 100 ms
MAX_WAIT = CLOCK                    # 1 s in the buffer
PCR_TOLERANCE = 14                  # the PCR's accuracy, +-500 ns
BDAV_MIN_SPACING = 188 * 8 * CLOCK // 48_000_000   # one packet at 48 Mbit/s


class Faults:
    def __init__(self):
        self.kinds = {}

    def add(self, kind, example):
        count, first = self.kinds.get(kind, (0, example))
        self.kinds[kind] = (count + 1, first)


def packet_size(data, name):
    for size in (192, 188):
        offset = size - 188
        if len(data) >= size and all(data[i * size + offset] == 0x47
                                     for i in range(min(len(data) // size, 64))):
            return size
    sys.exit(f"{name}: not a transport stream (no sync bytes)")


def signed_difference(a, b, wrap):
    """a - b on a clock that wraps, as the nearest signed value."""
    d = (a - b) % wrap
    return d - wrap if d >= wrap // 2 else d


class Stream:
    def __init__(self, data, size):
        self.size = size
        self.count = len(data) // size
        self.ats = []
        self.pid = []
        self.pcr = {}               # packet index -> PCR (27 MHz)
        self.pes_starts = {}        # pid -> list of (first packet, header bytes collected)
        self.parse(data)

    def parse(self, data):
        extra = self.size - 188
        collecting = {}             # pid -> (pes record) being gathered until its header is read
        for i in range(self.count):
            at = i * self.size
            if extra:
                self.ats.append(int.from_bytes(data[at:at + 4], "big") & (ATS_WRAP - 1))
            p = data[at + extra:at + extra + 188]
            if p[0] != 0x47:
                sys.exit(f"lost sync at packet {i}")
            pid = (p[1] & 0x1F) << 8 | p[2]
            start = bool(p[1] & 0x40)
            control = p[3] >> 4 & 3
            self.pid.append(pid)
            payload = 4
            if control & 2:
                length = p[4]
                payload = 5 + length
                if length >= 7 and p[5] & 0x10:
                    base = int.from_bytes(p[6:11], "big") >> 7
                    extension = (p[10] & 1) << 8 | p[11]
                    self.pcr[i] = base * 300 + extension
            if not control & 1 or payload >= 188:
                continue
            body = p[payload:]
            if start:
                record = {"first": i, "last": i, "header": bytearray(body)}
                self.pes_starts.setdefault(pid, []).append(record)
                collecting[pid] = record
            elif pid in collecting:
                record = collecting[pid]
                record["last"] = i
                if len(record["header"]) < 32:
                    record["header"] += body


def section(stream, data, pid):
    """The first complete section on a PID (a table that fits one packet, as PAT and PMT do)."""
    extra = stream.size - 188
    for i in range(stream.count):
        if stream.pid[i] != pid:
            continue
        p = data[i * stream.size + extra:i * stream.size + extra + 188]
        if not p[1] & 0x40 or not p[3] & 0x10:
            continue
        payload = 4 + (1 + p[4] if p[3] & 0x20 else 0)
        pointer = p[payload]
        s = p[payload + 1 + pointer:]
        length = (s[1] & 0x0F) << 8 | s[2]
        return s[:3 + length]
    return None


def elementary_pids(stream, data, faults):
    pat = section(stream, data, 0)
    if pat is None:
        faults.add("no program association table", "PID 0")
        return None, set()
    programs = pat[8:-4]
    pmt_pid = None
    for at in range(0, len(programs), 4):
        number = programs[at] << 8 | programs[at + 1]
        if number:
            pmt_pid = (programs[at + 2] & 0x1F) << 8 | programs[at + 3]
            break
    pmt = section(stream, data, pmt_pid) if pmt_pid is not None else None
    if pmt is None:
        faults.add("no program map table", f"PID {pmt_pid}")
        return None, set()
    pcr_pid = (pmt[8] & 0x1F) << 8 | pmt[9]
    info = (pmt[10] & 0x0F) << 8 | pmt[11]
    at = 12 + info
    pids = set()
    while at + 5 <= len(pmt) - 4:
        pids.add((pmt[at + 1] & 0x1F) << 8 | pmt[at + 2])
        at += 5 + ((pmt[at + 3] & 0x0F) << 8 | pmt[at + 4])
    return pcr_pid, pids


def pes_time(b):
    return (b[0] >> 1 & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def arrival_times(stream, pcr_pid, faults):
    """The arrival time of every packet on one unwrapped 27 MHz clock, or None."""
    pcrs = sorted((i, v) for i, v in stream.pcr.items() if stream.pid[i] == pcr_pid)
    if not pcrs:
        faults.add("no PCR", f"PID {pcr_pid:#x}")
        return None
    previous = None
    for i, value in pcrs:
        if previous is not None:
            gap = signed_difference(value, previous[1], PCR_WRAP)
            if gap <= 0:
                faults.add("PCR runs back", f"packet {i}: {gap} ticks after packet {previous[0]}")
            elif gap > MAX_PCR_GAP:
                faults.add("PCRs more than 100 ms apart", f"packet {i}: {gap / CLOCK * 1000:.1f} ms")
        previous = (i, value)

    if stream.ats:
        times = [0] * stream.count
        for i in range(1, stream.count):
            step = (stream.ats[i] - stream.ats[i - 1]) % ATS_WRAP
            if step >= ATS_WRAP // 2:
                faults.add("arrival time runs back",
                           f"packet {i}: {step - ATS_WRAP} ticks")
                step -= ATS_WRAP
            elif step < BDAV_MIN_SPACING:
                faults.add("packets faster than 48 Mbit/s", f"packet {i}: {step} ticks after the last")
            times[i] = times[i - 1] + step
        first_index, first_pcr = pcrs[0]
        offset = first_pcr - times[first_index]
        for i, value in pcrs:
            drift = signed_difference(value, times[i] + offset, PCR_WRAP)
            if abs(drift) > PCR_TOLERANCE:
                faults.add("PCR and arrival time stamps on different clocks",
                           f"packet {i}: {drift} ticks apart")
        return [t + offset for t in times]

    # 188-byte packets: bytes arrive at a constant rate between two PCRs (13818-1 2.4.2.2), and
    # before the first and after the last at the rate of the nearest interval.
    anchors = [pcrs[0]]
    for i, value in pcrs[1:]:
        anchors.append((i, anchors[-1][1] + signed_difference(value, anchors[-1][1], PCR_WRAP)))
    if len(anchors) == 1:
        return [anchors[0][1]] * stream.count
    times = [0] * stream.count
    k = 0
    for i in range(stream.count):
        while k + 2 < len(anchors) and i >= anchors[k + 1][0]:
            k += 1
        (i0, v0), (i1, v1) = anchors[k], anchors[k + 1]
        times[i] = v0 + (i - i0) * (v1 - v0) / (i1 - i0)
    return times


def check(path, summary):
    with open(path, "rb") as f:
        data = f.read()
    faults = Faults()
    stream = Stream(data, packet_size(data, path))
    pcr_pid, pids = elementary_pids(stream, data, faults)
    times = arrival_times(stream, pcr_pid, faults) if pcr_pid is not None else None
    worst_wait, least_slack, count = 0, None, 0
    if times is not None:
        first_pcr = min((i for i in stream.pcr if stream.pid[i] == pcr_pid), default=0)
        for pid in sorted(pids):
            for record in stream.pes_starts.get(pid, []):
                h = record["header"]
                if len(h) < 14 or h[0:3] != b"\x00\x00\x01" or not h[7] & 0x80:
                    faults.add("PES without a PTS", f"PID {pid:#x} packet {record['first']}")
                    continue
                count += 1
                decode = pes_time(h[14:19] if h[7] & 0x40 else h[9:14]) * 300
                if record["first"] < first_pcr:
                    faults.add("PES before the first PCR", f"PID {pid:#x} packet {record['first']}")
                slack = signed_difference(decode, times[record["last"]], PCR_WRAP)
                wait = signed_difference(decode, times[record["first"]], PCR_WRAP)
                least_slack = slack if least_slack is None else min(least_slack, slack)
                worst_wait = max(worst_wait, wait)
                if slack <= 0:
                    faults.add("PES arrives after its decoding time",
                               f"PID {pid:#x} packet {record['last']}: {-slack / CLOCK * 1000:.1f} ms late")
                if wait > MAX_WAIT:
                    faults.add("PES waits more than 1 s",
                               f"PID {pid:#x} packet {record['first']}: {wait / CLOCK:.3f} s")
    for kind, (n, first) in sorted(faults.kinds.items()):
        print(f"{kind}: {n} times, first at {first}")
    if summary:
        span = (times[-1] - times[0]) / CLOCK if times and len(times) > 1 else 0
        print(f"summary: {stream.count} packets, {count} PES, {span:.3f} s of arrival, "
              f"longest wait {worst_wait / CLOCK:.3f} s, "
              f"least slack {(least_slack or 0) / CLOCK * 1000:.1f} ms")
    return 1 if faults.kinds else 0


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if a != "--summary"]
    if len(arguments) != 1:
        sys.exit(__doc__)
    sys.exit(check(arguments[0], "--summary" in sys.argv))
