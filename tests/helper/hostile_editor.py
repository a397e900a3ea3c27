#!/usr/bin/env python3
"""Editors that a helper must survive, written from docs/protocol.md and docs/helper.md: each
scenario starts a fresh helper as a child (as the launcher would), drives it over a raw socket and
checks what comes back and how the helper ends. Exits 0 when every check holds.

Usage: hostile_editor.py TOOLS_FOLDER SCENARIO [REPEATS]
"""
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xpc"))
import protocol_client as channel  # noqa: E402

PF_B8G8R8A8, PF_YUV420P = 0, 7


def image_format(pixel_format, width, height, stride, stride_u=0, stride_v=0, height_u=0, height_v=0):
    # format, width, height, two reserved, stride, bottomUp + padding, strideU, strideV, widthU,
    # widthV, heightU, heightV, planePointers
    return struct.pack("<iiiIIIB3xIIIIIII", pixel_format, width, height, 0, 0, stride, 0, stride_u, stride_v,
                       stride_u, stride_v, height_u & 0xFFFFFFFF, height_v & 0xFFFFFFFF, 0)


def yuv420(width, height):
    return image_format(PF_YUV420P, width, height, width, (width + 1) // 2, (width + 1) // 2, (height + 1) // 2,
                        (height + 1) // 2)


def codec_data(quality=512):
    codec = bytearray(68)
    struct.pack_into("<IB3xiB3xiB3xi", codec, 40, 0x61766331, 0, quality, 0, 0, 0, 0)
    return bytes(codec)


class Helper:
    """A helper started by this script, with this script registered as the editor."""

    def __init__(self, tools, extra_env=None):
        self.runtime = tempfile.mkdtemp(prefix="vh-hostile-")
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.runtime, "config")
        apps = os.path.join(channel.service_folder(), "apps")
        os.makedirs(apps, mode=0o700, exist_ok=True)
        self.entry = os.path.join(apps, str(os.getpid()))
        with open(self.entry, "w") as f:
            f.write("com.quillfern.reelmont\nReelmont\n")
        env = dict(os.environ, VIDEOHELPER_SERVICE_NAME="videohelper", **(extra_env or {}))
        self.process = subprocess.Popen([os.path.join(tools, "videohelper")], env=env, stdin=subprocess.DEVNULL)
        self.path = os.path.join(channel.service_folder(), "videohelper.sock")
        for _ in range(1000):
            sock = channel.try_connect(self.path)
            if sock:
                sock.close()
                return
            if self.process.poll() is not None:
                raise AssertionError("the helper ended at launch with %s" % self.process.returncode)
            time.sleep(0.01)
        raise AssertionError("the helper does not listen")

    def connect(self):
        sock = channel.try_connect(self.path)
        assert sock, "cannot connect"
        return Editor(sock)

    def unregister_editor(self):
        if os.path.exists(self.entry):
            os.unlink(self.entry)

    def resident_mb(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.process.pid))

    def wait(self, seconds):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.unregister_editor()


class Editor:
    def __init__(self, sock):
        self.sock = sock
        self.reader = channel.Reader(sock)

    def send(self, entries):
        data, _ = channel.frame(channel.MESSAGE, 0, entries)
        self.sock.sendall(data)

    def next(self):
        """The next frame as (kind, values); (None, None) at the end of the connection."""
        try:
            kind, _, values = self.reader.frame()
        except (EOFError, ConnectionResetError):
            return None, None
        return kind, values

    def until(self, key):
        while True:
            kind, values = self.next()
            assert kind is not None, "the connection ended before " + key
            if key in values:
                return values

    def create(self, width, height, pixel_format=PF_YUV420P):
        video_format = image_format(pixel_format, width, height, 0) + struct.pack("<dii", 25.0, 1, 1)
        self.send({"ENCODE_CREATE": ("bool", True), "CODEC_SETTINGS_TYPE": ("int64", 4),
                   "FFMPEG_CODEC_DATA": ("data", codec_data()), "VIDEO_FORMAT": ("data", video_format)})
        answer = self.until("ENCODE_CREATE_REPLY")
        assert answer["ENCODE_CREATE_REPLY"] is True, answer
        return answer["ENCODER_ID"]

    def frame(self, encoder, fmt, pixels, position_ms):
        self.send({"ENCODE_FRAME": ("bool", True), "ENCODER_ID": ("uint64", encoder), "IMAGE_FORMAT": ("data", fmt),
                   "IMAGE_BUFFER_DATA": ("data", pixels), "VIDEO_POSITION": ("int64", position_ms)})

    def drain(self):
        """Everything until the connection ends: (list of (kind, values), ended with a goodbye)."""
        received = []
        while True:
            kind, values = self.next()
            if kind is None:
                return received
            received.append((kind, values))


def check_ending(received, frames):
    """What an editor must get when the helper ends while it works: every frame answered, the
    packets whole, the shutdown answered (when asked), and the goodbye last."""
    answers = [v["ENCODE_FRAME_REPLY"] for k, v in received if "ENCODE_FRAME_REPLY" in v]
    assert answers == [True] * frames, "frame answers: %s" % answers
    for kind, values in received:
        if "MEDIA_PACKET" in values:
            size = struct.unpack_from("<I", values["MEDIA_PACKET"], 32)[0]
            assert size == len(values["MEDIA_PACKET_DATA"]), "a packet arrived cut"
    assert received and received[-1][0] == channel.GOODBYE, "the goodbye comes last: %s" % received[-1:]
    return sum("MEDIA_PACKET" in v for _, v in received)


def scenario_shutdown_while_busy(tools, repeats):
    """Twenty 1280x720 frames, then SHUTDOWN_HELPER, all sent before reading anything: every answer
    queued before the ending arrives, then the goodbye, and the helper exits with 0."""
    fmt = yuv420(1280, 720)
    for round_ in range(repeats):
        helper = Helper(tools)
        try:
            editor = helper.connect()
            encoder = editor.create(1280, 720)
            for i in range(20):
                editor.frame(encoder, fmt, os.urandom(1280 * 720 * 3 // 2), i * 40)
            editor.send({"SHUTDOWN_HELPER": ("bool", True)})
            time.sleep(0.2)  # a slow editor: the answers wait for it
            received = editor.drain()
            packets = check_ending(received, 20)
            shutdown = [v for _, v in received if "SHUTDOWN_HELPER_REPLY" in v]
            assert shutdown == [{"SHUTDOWN_HELPER_REPLY": True}], shutdown
            status = helper.wait(10)
            assert status == 0, "round %d: exit status %s" % (round_, status)
            print("round %d: %d packets, shutdown answered, exit 0" % (round_, packets))
        finally:
            helper.close()


def scenario_sigterm_while_busy(tools, repeats):
    """An encoder busy with 1280x720 frames when SIGTERM comes: the goodbye, then exit status 0."""
    fmt = yuv420(1280, 720)
    for round_ in range(repeats):
        helper = Helper(tools)
        try:
            editor = helper.connect()
            encoder = editor.create(1280, 720)
            for i in range(12):
                editor.frame(encoder, fmt, os.urandom(1280 * 720 * 3 // 2), i * 40)
            editor.until("ENCODE_FRAME_REPLY")
            helper.process.send_signal(signal.SIGTERM)
            received = editor.drain()
            assert received and received[-1][0] == channel.GOODBYE, "no goodbye after SIGTERM"
            status = helper.wait(10)
            assert status == 0, "round %d: exit status %s" % (round_, status)
        finally:
            helper.close()
    print("%d rounds ended with 0" % repeats)


def scenario_idle_helper(tools, repeats):
    """An editor killed in the middle of a stream, then a second that finishes: the helper gives its
    memory back, and ends on its own once no editor runs."""
    helper = Helper(tools, {"VIDEOHELPER_IDLE_SECONDS": "2"})
    try:
        fmt = yuv420(1280, 720)
        first = helper.connect()
        encoder = first.create(1280, 720)
        for i in range(30):
            first.frame(encoder, fmt, os.urandom(1280 * 720 * 3 // 2), i * 40)
        first.until("MEDIA_PACKET")
        busy = helper.resident_mb()
        first.sock.close()  # killed: no destroy, no goodbye
        second = helper.connect()
        encoder = second.create(1280, 720)
        for i in range(10):
            second.frame(encoder, fmt, os.urandom(1280 * 720 * 3 // 2), i * 40)
        second.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        assert second.until("ENCODE_FLUSH_REPLY")["ENCODE_FLUSH_REPLY"] is True
        second.send({"ENCODE_DESTROY": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        assert second.until("ENCODE_DESTROY_REPLY")["ENCODE_DESTROY_REPLY"] is True
        # The first editor's frames, queued before it went, may still be on their way through its
        # encoder: the figure is read once both encoders are gone.
        for _ in range(100):
            idle = helper.resident_mb()
            if idle < 40:
                break
            time.sleep(0.1)
        print("resident while busy %.0f MB, idle %.0f MB" % (busy, idle))
        assert idle < 40, "an idle helper keeps %.0f MB" % idle
        second.sock.close()
        assert helper.wait(3) is None, "the editor still runs: the helper stays"
        helper.unregister_editor()
        status = helper.wait(15)
        assert status == 0, "the idle helper did not end by itself (status %s)" % status
    finally:
        helper.close()


SCENARIOS = {
    "shutdown-while-busy": scenario_shutdown_while_busy,
    "sigterm-while-busy": scenario_sigterm_while_busy,
    "idle-helper": scenario_idle_helper,
}


def main():
    tools, name = sys.argv[1], sys.argv[2]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    SCENARIOS[name](tools, repeats)
    print("%s: ok" % name)


if __name__ == "__main__":
    main()
