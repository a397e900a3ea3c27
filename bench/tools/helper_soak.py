#!/usr/bin/env python3
"""Soak run of the helper: several well-behaved editors at once for minutes, each creating
encoders, streaming frames while reading, flushing and destroying, beside one editor that
misbehaves in one way after another (another editor's encoder, too many encoders and connections,
stalled 256 MiB messages, frames of another size, values of the wrong kind, a shutdown request,
requests without an answer of their own, a half-closed connection, absurd frame rates and sizes,
being killed mid-stream). Every ten seconds it prints the helper's resident size, threads and
descriptors. At the end every frame a well-behaved editor sent must have come back answered and as a
packet, every flush answered, every misbehaviour refused as documented, the helper's threads and
descriptors back at their idle figures (its resident size near it), and the helper must end with 0.

Usage: helper_soak.py TOOLS_FOLDER [SECONDS] [EDITORS]
"""
import math
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "helper"))
import hostile_editor as hostile  # noqa: E402
import many_editors as many  # noqa: E402

channel = hostile.channel


class Remote:
    """The helper as the misbehaving process knows it: by its socket."""

    def __init__(self, path):
        self.path = path


def misbehave(path, seconds):
    helper, stop, turn, failures = Remote(path), time.monotonic() + seconds, 0, 0
    while time.monotonic() < stop:
        misdeed = MISDEEDS[turn % len(MISDEEDS)]
        turn += 1
        try:
            misdeed(helper)
            print("misdeed refused: %s" % misdeed.__name__, flush=True)
        except (AssertionError, OSError) as error:
            print("misbehaving editor (%s): %s" % (misdeed.__name__, error), flush=True)
            failures += 1
    print("%d misdeeds, %d not refused as documented" % (turn, failures), flush=True)
    sys.exit(1 if failures else 0)


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = self.answered = self.packets = self.flushes = self.sessions = 0
        self.failures = 0

    def add(self, **counts):
        with self.lock:
            for key, value in counts.items():
                setattr(self, key, getattr(self, key) + value)

    def fail(self, who, error):
        print("%s: %s" % (who, error), flush=True)
        self.add(failures=1)


def well_behaved_session(helper, totals, rng):
    """One editor from create to destroy: every frame must be answered true and come back."""
    width, height = rng.choice([(64, 48), (320, 240), (640, 480)])
    editor = many.connect(helper)
    encoder = editor.create(width, height)
    fmt = hostile.yuv420(width, height)
    frames = rng.randint(20, 120)
    pictures = [os.urandom(width * height * 3 // 2) for _ in range(4)]
    counts = {"answered": 0, "refused": 0, "packets": 0, "flushed": None}

    def reader():
        while True:
            kind, values = editor.next()
            if kind is None:
                return
            if "ENCODE_FRAME_REPLY" in values:
                counts["answered" if values["ENCODE_FRAME_REPLY"] else "refused"] += 1
            counts["packets"] += "MEDIA_PACKET" in values
            if "ENCODE_FLUSH_REPLY" in values:
                counts["flushed"] = values["ENCODE_FLUSH_REPLY"]
            if "ENCODE_DESTROY_REPLY" in values:
                return

    listening = threading.Thread(target=reader)
    listening.start()
    for i in range(frames):
        editor.frame(encoder, fmt, pictures[i % 4], i * 40)
    editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
    editor.send({"ENCODE_DESTROY": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
    listening.join(120)
    editor.sock.close()
    totals.add(sent=frames, answered=counts["answered"], packets=counts["packets"], flushes=counts["flushed"] is True,
               sessions=1)
    if (counts["answered"], counts["refused"], counts["packets"], counts["flushed"]) != (frames, 0, frames, True):
        raise AssertionError("lost work: %d frames, %s" % (frames, counts))


# The misbehaviours, one per call, each checking that the helper refused it as documented. They run
# in a process of their own: the bounds per editor process are then not the well-behaved editors'.

def another_editors_encoder(helper):
    """Frames, flushes and destroys for the identifiers the other editors have been given."""
    editor = many.connect(helper)
    own = editor.create(16, 16)
    assert editor.request("ENCODE_DESTROY", own)["ENCODE_DESTROY_REPLY"] is True
    for target in range(max(1, own - 8), own):
        editor.frame(target, hostile.yuv420(64, 48), many.picture(64, 48), 0)
        many.refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "")
        many.refused(editor.request("ENCODE_FLUSH", target), "ENCODE_FLUSH_REPLY", "")
        many.refused(editor.request("ENCODE_DESTROY", target), "ENCODE_DESTROY_REPLY", "")
    editor.sock.close()


def too_many_encoders_and_connections(helper):
    editor = many.connect(helper)
    made = 0
    while True:
        answer = editor.create_answer(16, 16)
        if answer["ENCODE_CREATE_REPLY"] is not True:
            assert "too many encoders" in answer.get("ERROR_REASON", ""), answer
            break
        made += 1
        assert made <= 32, "more than 32 encoders for one editor process"
    extra = [many.connect(helper) for _ in range(40)]
    reasons = [e.request("ENCODE_DESTROY", 999999).get("ERROR_REASON", "") for e in extra]
    assert any("too many connections" in r for r in reasons), reasons
    for e in extra + [editor]:
        e.sock.close()


def stalled_messages(helper):
    header = struct.pack("<IHHQII", channel.MAGIC, 1, channel.MESSAGE, 0, 256 << 20, 0)
    stalled = []
    for _ in range(10):
        sock = channel.try_connect(helper.path)
        sock.sendall(header + bytes(1 << 20))
        stalled.append(sock)
    for sock in stalled:  # closed by the helper after 10 s
        sock.settimeout(30)
        try:
            assert sock.recv(1) == b"", "a stalled message was answered"
        except ConnectionResetError:
            pass
        sock.close()


def frame_of_another_size(helper):
    editor = many.connect(helper)
    encoder = editor.create(64, 48)
    editor.frame(encoder, hostile.yuv420(32, 48), many.picture(32, 48), 0)
    many.refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "takes 64 x 48")
    editor.frame(encoder, hostile.yuv420(64, 48), many.picture(64, 48), 40)
    flushed, answers, packets = editor.flush_counting(encoder)
    assert (flushed, answers, packets) == (True, [True], 1), (flushed, answers, packets)
    editor.sock.close()


def values_of_the_wrong_kind(helper):
    editor = many.connect(helper)
    encoder = editor.create(64, 48)
    editor.send({"ENCODE_FLUSH": ("bool", False), "ENCODER_ID": ("uint64", encoder)})
    editor.answer("ENCODE_ERROR")
    editor.send({"ENCODE_DESTROY": ("int64", 1), "ENCODER_ID": ("uint64", encoder)})
    many.refused(editor.answer("ENCODE_DESTROY_REPLY"), "ENCODE_DESTROY_REPLY", "must be a bool")
    editor.frame((1 << 32) + encoder, hostile.yuv420(64, 48), many.picture(64, 48), 0)
    many.refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "out of range")
    assert editor.request("ENCODE_DESTROY", encoder)["ENCODE_DESTROY_REPLY"] is True
    editor.sock.close()


def shutdown_request(helper):
    editor = many.connect(helper)
    editor.create(64, 48)
    editor.send({"SHUTDOWN_HELPER": ("bool", True)})
    received = editor.drain()
    assert received and received[-1][0] == channel.GOODBYE, "no goodbye after a shutdown request"
    probe = channel.try_connect(helper.path)
    assert probe, "the helper ended while other editors worked"
    probe.close()


def requests_without_their_answer(helper):
    editor = many.connect(helper)
    editor.send({"ENCODE_FRAME": ("bool", True), "ENCODER_ID": ("uint64", 1)})
    many.refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "without IMAGE_BUFFER_DATA")
    editor.send({"SOMETHING_ELSE": ("int64", 1)})
    editor.answer("ENCODE_ERROR")
    data, _ = channel.frame(channel.REQUEST, 9, {"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", 1)})
    editor.sock.sendall(data)
    kind, request_id, values = editor.reader.frame()
    assert (kind, request_id, values.get("ENCODE_ERROR")) == (channel.REPLY, 9, True), (kind, request_id, values)
    editor.sock.close()


def half_closed(helper):
    editor = many.connect(helper)
    encoder = editor.create(320, 240)
    for i in range(10):
        editor.frame(encoder, hostile.yuv420(320, 240), many.picture(320, 240, i), i * 40)
    editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
    editor.sock.shutdown(socket.SHUT_WR)
    received = editor.drain()
    answers = sum(v.get("ENCODE_FRAME_REPLY") is True for _, v in received)
    packets = sum("MEDIA_PACKET" in v for _, v in received)
    flushed = [v["ENCODE_FLUSH_REPLY"] for _, v in received if "ENCODE_FLUSH_REPLY" in v]
    assert (answers, packets, flushed) == (10, 10, [True]), (answers, packets, flushed)


def absurd_rates_and_sizes(helper):
    editor = many.connect(helper)
    for rate in (-25.0, 0.0, math.nan, math.inf, 5000.0):
        many.refused(editor.create_answer(64, 48, rate), "ENCODE_CREATE_REPLY", "frame rate")
    for width, height in ((16384, 16384), (8194, 4320), (8, 8)):
        many.refused(editor.create_answer(width, height), "ENCODE_CREATE_REPLY", "picture size")
    editor.sock.close()


def killed_mid_stream(helper):
    editor = many.connect(helper)
    encoder = editor.create(640, 480)
    fmt = hostile.yuv420(640, 480)
    for i in range(20):
        editor.frame(encoder, fmt, os.urandom(640 * 480 * 3 // 2), i * 40)
    editor.sock.close()  # no flush, no destroy, nothing read


MISDEEDS = [another_editors_encoder, too_many_encoders_and_connections, stalled_messages, frame_of_another_size,
            values_of_the_wrong_kind, shutdown_request, requests_without_their_answer, half_closed,
            absurd_rates_and_sizes, killed_mid_stream]


def figures(helper):
    pid = helper.process.pid
    return helper.resident_mb(), helper.threads(), len(os.listdir("/proc/%d/fd" % pid))


def main():
    if sys.argv[1] == "--misbehave":
        misbehave(sys.argv[2], float(sys.argv[3]))
    tools = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 180
    editors = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    helper = hostile.Helper(tools)
    totals = Totals()
    # One connection stays open all along, so that the shutdown requests among the misdeeds never
    # find the helper without editors.
    anchor = many.connect(helper)
    time.sleep(1)
    idle = figures(helper)
    print("idle: resident %.0f MB, %d threads, %d descriptors" % idle, flush=True)
    stop = time.monotonic() + seconds
    misbehaving = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--misbehave", helper.path, str(seconds)])

    def editor_loop(index):
        rng = random.Random(index)
        while time.monotonic() < stop:
            try:
                well_behaved_session(helper, totals, rng)
            except (AssertionError, OSError) as error:
                totals.fail("editor %d" % index, error)

    threads = [threading.Thread(target=editor_loop, args=(i,)) for i in range(editors)]
    for thread in threads:
        thread.start()
    peak = 0.0
    started = time.monotonic()
    try:
        while any(thread.is_alive() for thread in threads):
            time.sleep(10)
            resident, count, descriptors = figures(helper)
            peak = max(peak, resident)
            print("%4.0f s: resident %5.0f MB, %3d threads, %4d descriptors; %d sessions, %d frames, %d packets"
                  % (time.monotonic() - started, resident, count, descriptors, totals.sessions, totals.sent,
                     totals.packets), flush=True)
        for thread in threads:
            thread.join()
        refused_all = misbehaving.wait() == 0
        settled = figures(helper)
        for _ in range(30):  # the last connections and encoders go
            if settled[1:] == idle[1:]:
                break
            time.sleep(1)
            settled = figures(helper)
        lost = totals.sent - totals.answered + totals.sent - totals.packets + totals.sessions - totals.flushes
        print("peak resident %.0f MB; %d sessions, %d frames sent, %d answers, %d packets, %d flushes answered, "
              "%d lost, %d failures" % (peak, totals.sessions, totals.sent, totals.answered, totals.packets,
                                        totals.flushes, lost, totals.failures))
        print("afterwards: resident %.0f MB, %d threads, %d descriptors (idle: %.0f MB, %d, %d)" % (settled + idle))
        back = settled[1:] == idle[1:] and settled[0] < idle[0] + 40
        anchor.send({"SHUTDOWN_HELPER": ("bool", True)})
        anchor.drain()
        status = helper.wait(10)
        print("helper ended with %s" % status)
        sys.exit(0 if lost == 0 and totals.failures == 0 and refused_all and back and status == 0 else 1)
    finally:
        if misbehaving.poll() is None:
            misbehaving.kill()
        helper.close()


if __name__ == "__main__":
    main()
