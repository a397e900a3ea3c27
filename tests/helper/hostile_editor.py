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

    def __init__(self, tools, extra_env=None, stderr=None, preexec_fn=None):
        self.runtime = tempfile.mkdtemp(prefix="vh-hostile-")
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.runtime, "config")
        apps = os.path.join(channel.service_folder(), "apps")
        os.makedirs(apps, mode=0o700, exist_ok=True)
        self.entry = os.path.join(apps, str(os.getpid()))
        with open(self.entry, "w") as f:
            f.write("com.quillfern.reelmont\nReelmont\n")
        env = dict(os.environ, VIDEOHELPER_SERVICE_NAME="videohelper", **(extra_env or {}))
        self.program = os.path.join(tools, "videohelper")
        self.process = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL,
                                        stderr=stderr, preexec_fn=preexec_fn)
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


def busy_editor(helper, frames):
    """An editor whose 1280x720 encoder has frames of noise to work on."""
    editor = helper.connect()
    encoder = editor.create(1280, 720)
    fmt = yuv420(1280, 720)
    for i in range(frames):
        editor.frame(encoder, fmt, os.urandom(1280 * 720 * 3 // 2), i * 40)
    return editor


def scenario_shutdown_while_busy(tools, repeats):
    """Twenty 1280x720 frames, then SHUTDOWN_HELPER, all sent before reading anything: every answer
    queued before the ending arrives, then the goodbye, and the helper exits with 0."""
    for round_ in range(repeats):
        helper = Helper(tools)
        try:
            editor = busy_editor(helper, 20)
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
    for round_ in range(repeats):
        helper = Helper(tools)
        try:
            editor = busy_editor(helper, 12)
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
        # A sanitizer's allocator keeps freed memory in quarantine: only the release build's figure counts.
        assert idle < 40 or is_sanitized(helper.program), "an idle helper keeps %.0f MB" % idle
        second.sock.close()
        assert helper.wait(3) is None, "the editor still runs: the helper stays"
        helper.unregister_editor()
        status = helper.wait(15)
        assert status == 0, "the idle helper did not end by itself (status %s)" % status
    finally:
        helper.close()


def still_serves(helper):
    """A new editor is served at once: its create is answered within two seconds."""
    editor = helper.connect()
    started = time.monotonic()
    editor.create(64, 48)
    took = time.monotonic() - started
    assert took < 2, "a create waited %.1f s" % took
    editor.sock.close()


def scenario_wrapping_frames(tools, repeats):
    """Frames whose sizes wrap past 2^64 or claim chroma planes a packed format does not have are
    refused; the helper reads nothing beyond what was sent and keeps serving."""
    helper = Helper(tools)
    try:
        editor = helper.connect()
        yuv = editor.create(16, 16)
        bgra = editor.create(16, 16, PF_B8G8R8A8)
        cases = [
            (yuv, image_format(PF_YUV420P, 16, 16, 16, 1 << 31, (1 << 31) + 1, 0xFFFFFFFF, 0xFFFFFFFF), 255),
            (bgra, image_format(PF_B8G8R8A8, 16, 16, (1 << 28) + 4, 1 << 31, (1 << 31) + 1, 0xFFFFFFFF, 0), 64),
            (yuv, image_format(PF_YUV420P, 16, 0x7FFFFFFF, 16, 8, 8), 64),
            (bgra, image_format(PF_B8G8R8A8, 16, 16, 64, 8, 8), 16 * 64 + 2 * 8 * 8),
        ]
        for position, (encoder, fmt, length) in enumerate(cases):
            editor.frame(encoder, fmt, b"\x55" * length, position * 40)
            answer = editor.until("ENCODE_FRAME_REPLY")
            assert answer["ENCODE_FRAME_REPLY"] is False, "case %d was accepted" % position
        editor.frame(yuv, yuv420(16, 16), b"\x80" * 384, 1000)
        assert editor.until("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
        still_serves(helper)
        assert helper.process.poll() is None, "the helper died"
    finally:
        helper.close()


def scenario_time_jump(tools, repeats):
    """Frames at 0 ms and at 2^31-1 ms: the gap is filled only briefly, another editor is served
    meanwhile, and SIGTERM still ends the helper with 0 at once."""
    helper = Helper(tools)
    try:
        editor = helper.connect()
        encoder = editor.create(320, 240)
        fmt = yuv420(320, 240)
        editor.frame(encoder, fmt, os.urandom(320 * 240 * 3 // 2), 0)
        editor.frame(encoder, fmt, os.urandom(320 * 240 * 3 // 2), 0x7FFFFFFF)
        editor.frame(encoder, fmt, os.urandom(320 * 240 * 3 // 2), 0x7FFFFFFF - 10000)  # older: dropped as done
        still_serves(helper)
        started = time.monotonic()
        editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        assert editor.until("ENCODE_FLUSH_REPLY")["ENCODE_FLUSH_REPLY"] is True
        assert time.monotonic() - started < 5, "the flush waited for a gap of 24 days"
        helper.process.send_signal(signal.SIGTERM)
        assert helper.wait(5) == 0, "SIGTERM did not end the helper with 0"
    finally:
        helper.close()


def scenario_frames_after_flush(tools, repeats):
    """Frames after a flush are refused at once (the answer true that every frame with a known
    encoder gets first, then false), and nobody waits for them."""
    helper = Helper(tools)
    try:
        editor = helper.connect()
        encoder = editor.create(64, 48)
        fmt = yuv420(64, 48)
        editor.frame(encoder, fmt, b"\x80" * (64 * 48 * 3 // 2), 0)
        editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        assert editor.until("ENCODE_FLUSH_REPLY")["ENCODE_FLUSH_REPLY"] is True
        started = time.monotonic()
        for i in range(1, 5):
            editor.frame(encoder, fmt, b"\x80" * (64 * 48 * 3 // 2), i * 40)
            assert editor.until("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
            assert editor.until("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is False
        editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        assert editor.until("ENCODE_FLUSH_REPLY")["ENCODE_FLUSH_REPLY"] is False
        took = time.monotonic() - started
        assert took < 1, "refusing took %.1f s" % took
        still_serves(helper)
    finally:
        helper.close()


def scenario_flood(tools, repeats):
    """Two editors flood their encoders with frames and then flush: every frame is answered, the
    encoder threads keep running (the flush succeeds), and every packet comes back."""
    helper = Helper(tools)
    try:
        def flood(results, index):
            editor = helper.connect()
            encoder = editor.create(64, 48)
            fmt = yuv420(64, 48)
            frames = 600
            sender = threading.Thread(target=lambda: [
                editor.frame(encoder, fmt, bytes([i & 255]) * (64 * 48 * 3 // 2), i * 40) for i in range(frames)])
            sender.start()
            accepted, packets = 0, 0
            while accepted < frames:
                kind, values = editor.next()
                assert kind is not None
                accepted += values.get("ENCODE_FRAME_REPLY") is True
                assert values.get("ENCODE_FRAME_REPLY") is not False, "a frame was refused"
                packets += "MEDIA_PACKET" in values
            sender.join()
            editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
            while True:
                kind, values = editor.next()
                packets += "MEDIA_PACKET" in values
                if "ENCODE_FLUSH_REPLY" in values:
                    assert values["ENCODE_FLUSH_REPLY"] is True, "the flush failed: the encoder thread left"
                    break
            results[index] = packets
        for _ in range(repeats):
            results = [0, 0]
            workers = [threading.Thread(target=flood, args=(results, i)) for i in range(2)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            assert results == [600, 600], "packets: %s" % results
        print("%d rounds of 2 x 600 frames, every packet back" % repeats)
    finally:
        helper.close()


def scenario_non_reading_editor(tools, repeats):
    """An editor that sends 640x480 noise and never reads: the helper stops taking its requests
    once what waits for it is full, and its resident size stays bounded."""
    helper = Helper(tools)
    try:
        editor = helper.connect()
        encoder = editor.create(640, 480)
        fmt = yuv420(640, 480)
        editor.sock.settimeout(2.0)
        # Until the helper has stopped reading for a while (a sanitized helper, slower, takes longer
        # to fill what waits for the editor), at most 60 s.
        deadline = time.monotonic() + 60
        peak, blocked, sent = 0.0, 0, 0
        noise = [os.urandom(640 * 480 * 3 // 2) for _ in range(8)]
        while time.monotonic() < deadline and blocked < 3:
            try:
                editor.frame(encoder, fmt, noise[sent % 8], sent * 40)
                sent += 1
            except socket.timeout:
                blocked += 1  # the helper no longer reads: the editor is slowed down
            peak = max(peak, helper.resident_mb())
        print("sent %d frames, the helper's peak resident size %.0f MB" % (sent, peak))
        assert blocked, "the helper kept reading an editor that reads nothing"
        assert peak < 300 or is_sanitized(helper.program), "the helper grew to %.0f MB" % peak
        still_serves(helper)
    finally:
        helper.close()


def scenario_many_keys(tools, repeats):
    """A 32 MiB message of millions of three-byte keys ends that connection quickly and costs the
    helper little; other editors are served."""
    helper = Helper(tools)
    try:
        count = 3360000
        # Distinct three-character keys, each with a bool: ten bytes an entry.
        entries = (struct.pack("<I", 4) + bytes([1 + i % 250, 1 + i // 250 % 250, 1 + i // 62500, 0]) + b"\x01\x01"
                   for i in range(count))
        body = struct.pack("<I", count) + b"".join(entries)
        header = struct.pack("<IHHQII", channel.MAGIC, 1, channel.MESSAGE, 0, len(body), 0)
        editor = helper.connect()
        started = time.monotonic()
        before = helper.resident_mb()
        editor.sock.sendall(header + bytes(body))
        editor.sock.settimeout(10)
        try:
            kind, _ = editor.next()
        except socket.timeout:
            raise AssertionError("the connection went on with a frame of 3.36 million values")
        took = time.monotonic() - started
        grown = helper.resident_mb() - before
        print("connection ended after %.2f s; the helper grew by %.0f MB" % (took, grown))
        assert kind is None, "the connection went on"
        assert took < 2.5 and grown < 150, (took, grown)
        still_serves(helper)
    finally:
        helper.close()


def processes_holding(path):
    """The processes with path open, or the temporary file it is written under (path.XXXXXX)."""
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            descriptors = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in descriptors:
            try:
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target == path or (target.startswith(path + ".") and len(target) == len(path) + 7):
                    holders.append(int(pid))
                    break
            except OSError:
                pass
    return sorted(holders)


def is_sanitized(program):
    libraries = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libtsan" in libraries


def scenario_out_of_threads(tools, repeats):
    """With room for few threads (an address-space limit), connections beyond it are refused
    and the helper lives on; once they close, new editors are served."""
    program = os.path.join(tools, "videohelper")
    if is_sanitized(program):
        print("skipped: a sanitizer's shadow memory does not fit an address-space limit")
        return
    limit = 320 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    runtime = tempfile.mkdtemp(prefix="vh-hostile-")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    apps = os.path.join(channel.service_folder(), "apps")
    os.makedirs(apps, mode=0o700, exist_ok=True)
    entry = os.path.join(apps, str(os.getpid()))
    with open(entry, "w") as f:
        f.write("com.quillfern.reelmont\nReelmont\n")
    process = subprocess.Popen([program], env=dict(os.environ, VIDEOHELPER_SERVICE_NAME="videohelper"),
                               preexec_fn=limited)
    path = os.path.join(channel.service_folder(), "videohelper.sock")
    try:
        for _ in range(500):
            if os.path.exists(path):
                break
            time.sleep(0.01)
        sockets = []
        for _ in range(120):
            sock = channel.try_connect(path)
            if sock:
                sockets.append(sock)
        time.sleep(0.5)
        assert process.poll() is None, "the helper died with status %s" % process.returncode
        threads = len(os.listdir("/proc/%d/task" % process.pid))
        refused = 0
        for sock in sockets:
            sock.settimeout(0.2)
            try:
                refused += sock.recv(1) == b""
            except socket.timeout:
                pass
        print("%d connections, %d refused, %d threads" % (len(sockets), refused, threads))
        assert refused > 0, "the limit was never reached: raise the number of connections"
        for sock in sockets:
            sock.close()
        time.sleep(0.5)
        editor = Editor(channel.try_connect(path))
        editor.send({"SHUTDOWN_HELPER": ("bool", True)})
        assert editor.until("SHUTDOWN_HELPER_REPLY")["SHUTDOWN_HELPER_REPLY"] is True
        assert process.wait(10) == 0
    finally:
        if process.poll() is None:
            process.kill()
        os.unlink(entry)


def scenario_refused_creates(tools, repeats):
    """Creates of sizes the encoder cannot take are refused without a word on the helper's error
    stream and without leaking (a sanitized helper reports leaks through its exit status)."""
    helper = Helper(tools, stderr=subprocess.PIPE)
    try:
        editor = helper.connect()
        for width, height in [(3, 3), (17, 9), (1, 2), (5, 4)]:
            video_format = image_format(PF_YUV420P, width, height, 0) + struct.pack("<dii", 25.0, 1, 1)
            editor.send({"ENCODE_CREATE": ("bool", True), "CODEC_SETTINGS_TYPE": ("int64", 4),
                         "FFMPEG_CODEC_DATA": ("data", codec_data()), "VIDEO_FORMAT": ("data", video_format)})
            assert editor.until("ENCODE_CREATE_REPLY")["ENCODE_CREATE_REPLY"] is False, (width, height)
        editor.send({"SHUTDOWN_HELPER": ("bool", True)})
        editor.drain()
        assert helper.wait(10) == 0, "exit status %s" % helper.process.returncode
        errors = helper.process.stderr.read().decode(errors="replace")
        assert errors == "", "the helper wrote: " + errors
    finally:
        helper.close()


def scenario_refused_folder(tools, repeats):
    """vh-encode with a service folder that is not private says what is wrong, launches nothing
    and writes nothing outside it; with a good folder the helper it starts holds none of
    vh-encode's files."""
    runtime = tempfile.mkdtemp(prefix="vh-hostile-")
    folder = os.path.join(runtime, "videohelper")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    output = os.path.join(runtime, "out.h264")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VIDEOHELPER_SERVICE_PATH=tools)
    encode = [os.path.join(tools, "vh-encode"), "--quiet", "--test-pattern", "64x48", "--frames", "3", "-o", output]
    result = subprocess.run(encode, env=env, capture_output=True, text=True)
    assert result.returncode == 1, result.returncode
    assert "0755" in result.stderr and folder in result.stderr, result.stderr
    assert not os.path.exists("/videohelper.launch") and not os.path.exists("/videohelper.log")
    assert os.listdir(folder) == [], os.listdir(folder)
    os.rmdir(folder)
    os.symlink(runtime, folder)
    result = subprocess.run(encode, env=env, capture_output=True, text=True)
    assert result.returncode == 1 and "symbolic link" in result.stderr, result.stderr
    os.unlink(folder)
    # A good folder: the helper started by vh-encode must not hold vh-encode's output.
    long_run = encode[:-4] + ["--frames", "100000", "-o", output]
    editor = subprocess.Popen(long_run, env=env, stderr=subprocess.PIPE)
    try:
        sock_path = os.path.join(folder, "videohelper.sock")
        for _ in range(500):
            if os.path.exists(sock_path):
                break
            time.sleep(0.01)
        time.sleep(0.5)
        holders = processes_holding(output)
        assert holders == [editor.pid], "held by %s, vh-encode is %d" % (holders, editor.pid)
    finally:
        editor.kill()
        editor.wait()
        sock = channel.try_connect(os.path.join(folder, "videohelper.sock"))
        if sock:
            pid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
            os.kill(pid, signal.SIGKILL)


SCENARIOS = {
    "wrapping-frames": scenario_wrapping_frames,
    "time-jump": scenario_time_jump,
    "frames-after-flush": scenario_frames_after_flush,
    "flood": scenario_flood,
    "non-reading-editor": scenario_non_reading_editor,
    "many-keys": scenario_many_keys,
    "out-of-threads": scenario_out_of_threads,
    "refused-creates": scenario_refused_creates,
    "refused-folder": scenario_refused_folder,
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
