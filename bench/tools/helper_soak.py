#!/usr/bin/env python3
"""Soak run of the helper: several editors at once for minutes, each creating encoders, streaming
frames while reading, flushing and destroying; one in a few is killed mid-stream, one sends without
reading for a while. Every ten seconds it prints the helper's resident size and threads; at the end
the answers lost (frames sent by editors that finished normally minus the answers they got) must be
0, and the helper must end with 0 on SHUTDOWN_HELPER.

Usage: helper_soak.py TOOLS_FOLDER [SECONDS] [EDITORS]
"""
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "helper"))
import hostile_editor as hostile  # noqa: E402


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = self.answered = self.packets = self.sessions = self.killed = self.failures = 0

    def add(self, **counts):
        with self.lock:
            for key, value in counts.items():
                setattr(self, key, getattr(self, key) + value)


def editor_session(helper, totals, rng):
    """One editor from create to destroy; returns normally or is cut off on purpose."""
    width, height = rng.choice([(64, 48), (320, 240), (640, 480)])
    editor = helper.connect()
    encoder = editor.create(width, height)
    fmt = hostile.yuv420(width, height)
    frames = rng.randint(20, 200)
    killed = rng.random() < 0.15
    lazy = rng.random() < 0.15  # sends everything before reading a thing
    if lazy:
        frames = min(frames, 30)  # a client must read before 64 MiB of answers wait for it
    pictures = [os.urandom(width * height * 3 // 2) for _ in range(4)]
    answered, packets = [0], [0]

    def reader():
        while True:
            kind, values = editor.next()
            if kind is None:
                return
            answered[0] += values.get("ENCODE_FRAME_REPLY") is True
            packets[0] += "MEDIA_PACKET" in values
            if "ENCODE_DESTROY_REPLY" in values:
                return

    listening = threading.Thread(target=reader)
    if not lazy:
        listening.start()
    for i in range(frames):
        editor.frame(encoder, fmt, pictures[i % 4], i * 40)
        if killed and i == frames // 2:
            editor.sock.shutdown(socket.SHUT_RDWR)  # our reader sees the end instead of a closed descriptor
            if not lazy:
                listening.join()
            editor.sock.close()
            totals.add(killed=1)
            return
    editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
    editor.send({"ENCODE_DESTROY": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
    if lazy:
        listening.start()
    listening.join()
    editor.sock.close()
    totals.add(sent=frames, answered=answered[0], packets=packets[0], sessions=1)
    if answered[0] != frames:
        totals.add(failures=1)


def main():
    tools = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 180
    editors = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    helper = hostile.Helper(tools)
    totals = Totals()
    stop = time.monotonic() + seconds

    def editor_loop(index):
        rng = random.Random(index)
        while time.monotonic() < stop:
            try:
                editor_session(helper, totals, rng)
            except (AssertionError, OSError) as error:
                print("editor %d: %s" % (index, error), flush=True)
                totals.add(failures=1)

    threads = [threading.Thread(target=editor_loop, args=(i,)) for i in range(editors)]
    for thread in threads:
        thread.start()
    peak = 0.0
    started = time.monotonic()
    try:
        while any(thread.is_alive() for thread in threads):
            time.sleep(10)
            resident = helper.resident_mb()
            peak = max(peak, resident)
            print("%4.0f s: resident %5.0f MB, %3d threads, %d sessions, %d killed, %d frames, %d packets"
                  % (time.monotonic() - started, resident, helper.threads(), totals.sessions, totals.killed,
                     totals.sent, totals.packets), flush=True)
        for thread in threads:
            thread.join()
        lost = totals.sent - totals.answered
        print("peak resident %.0f MB; %d frames sent by editors that finished, %d answers lost, %d failures"
              % (peak, totals.sent, lost, totals.failures))
        editor = helper.connect()
        editor.send({"SHUTDOWN_HELPER": ("bool", True)})
        editor.drain()
        status = helper.wait(10)
        print("helper ended with %s" % status)
        sys.exit(0 if lost == 0 and totals.failures == 0 and status == 0 else 1)
    finally:
        helper.close()


if __name__ == "__main__":
    main()
