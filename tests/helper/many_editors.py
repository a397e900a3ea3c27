#!/usr/bin/env python3
"""Several editors at one helper, one of them careless or hostile, written from docs/protocol.md and
docs/helper.md: each scenario starts a fresh helper (as hostile_editor.py does), lets a well-behaved
editor work beside the misbehaving one, and checks that each editor's work stays its own. Exits 0
when every check holds.

Usage: many_editors.py TOOLS_FOLDER SCENARIO
"""
import math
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_editor as hostile  # noqa: E402

channel = hostile.channel
ANSWER_SECONDS = 20  # an answer that takes longer is taken as never coming


class Editor(hostile.Editor):
    """An editor whose reads give up after ANSWER_SECONDS instead of waiting for ever."""

    def __init__(self, sock):
        super().__init__(sock)
        sock.settimeout(ANSWER_SECONDS)

    def next(self):
        try:
            return super().next()
        except socket.timeout:
            raise AssertionError("nothing came from the helper for %d s" % ANSWER_SECONDS)

    def answer(self, key):
        """The next message with key; packets, the record and frames' true answers are passed over,
        any other message is a stray answer and fails."""
        while True:
            kind, values = self.next()
            assert kind is not None, "the connection ended before " + key
            if key in values:
                return values
            stray = not ("MEDIA_PACKET" in values or "ENCODE_EXTRA_DATA" in values or
                         values.get("ENCODE_FRAME_REPLY") is True)
            assert not stray, "a stray answer before %s: %s" % (key, values)

    def create_answer(self, width, height, rate=25.0, settings_type=4):
        video_format = hostile.image_format(hostile.PF_YUV420P, width, height, 0) + struct.pack("<dii", rate, 1, 1)
        self.send({"ENCODE_CREATE": ("bool", True), "CODEC_SETTINGS_TYPE": ("int64", settings_type),
                   "FFMPEG_CODEC_DATA": ("data", hostile.codec_data()), "VIDEO_FORMAT": ("data", video_format)})
        return self.answer("ENCODE_CREATE_REPLY")

    def create(self, width, height, pixel_format=hostile.PF_YUV420P):
        answer = self.create_answer(width, height)
        assert answer["ENCODE_CREATE_REPLY"] is True, answer
        return answer["ENCODER_ID"]

    def request(self, flag, encoder, extra=None):
        """Flush or destroy (flag) of encoder: its answer."""
        entries = {flag: ("bool", True), "ENCODER_ID": ("uint64", encoder)}
        entries.update(extra or {})
        self.send(entries)
        return self.answer(flag + "_REPLY")

    def flush_counting(self, encoder):
        """Flushes encoder; the flush answer, and the frame answers and packets that came before it."""
        self.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        answers, packets = [], 0
        while True:
            kind, values = self.next()
            assert kind is not None, "the connection ended before the flush answer"
            if "ENCODE_FRAME_REPLY" in values:
                answers.append(values["ENCODE_FRAME_REPLY"])
            packets += "MEDIA_PACKET" in values
            if "ENCODE_FLUSH_REPLY" in values:
                return values["ENCODE_FLUSH_REPLY"], answers, packets


def connect(helper):
    sock = channel.try_connect(helper.path)
    assert sock, "cannot connect"
    return Editor(sock)


def refused(answer, key, reason):
    """A refusal: the key false and ERROR_REASON naming what was wrong."""
    assert answer.get(key) is False, "%s was not refused: %s" % (key, answer)
    text = answer.get("ERROR_REASON", "")
    assert reason in text, "%s refused for %r, not for %r" % (key, text, reason)


def picture(width, height, seed=0):
    return bytes((seed + i * 7) & 255 for i in range(256)) * (width * height * 3 // 2 // 256) + \
        bytes(width * height * 3 // 2 % 256)


class Stream:
    """A well-behaved editor's work on a thread of its own: create, frames read as they come, flush;
    at the end every frame must be answered true and come back as a packet."""

    def __init__(self, helper, frames=40, width=64, height=48, pause=0.0, keep_open=False):
        self.helper, self.frames, self.width, self.height, self.pause = helper, frames, width, height, pause
        self.keep_open = keep_open  # the connection stays until close()
        self.editor = None
        self.error = None
        self.counts = {"accepted": 0, "refused": 0, "packets": 0, "flushed": None, "stray": []}
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            editor = self.editor = connect(self.helper)
            encoder = editor.create(self.width, self.height)
            fmt = hostile.yuv420(self.width, self.height)
            pixels = picture(self.width, self.height)
            reader = threading.Thread(target=self.read, args=(editor,))
            reader.start()
            for i in range(self.frames):
                editor.frame(encoder, fmt, pixels, i * 40)
                time.sleep(self.pause)
            editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
            reader.join()
            if not self.keep_open:
                editor.sock.close()
        except Exception as error:  # reported by check()
            self.error = error

    def read(self, editor):
        try:
            while True:
                kind, values = editor.next()
                if kind is None:
                    return
                if "ENCODE_FRAME_REPLY" in values:
                    self.counts["accepted" if values["ENCODE_FRAME_REPLY"] else "refused"] += 1
                elif "MEDIA_PACKET" in values:
                    self.counts["packets"] += 1
                elif "ENCODE_FLUSH_REPLY" in values:
                    self.counts["flushed"] = values["ENCODE_FLUSH_REPLY"]
                    return
                elif "ENCODE_EXTRA_DATA" not in values:
                    self.counts["stray"].append(values)
        except Exception as error:
            self.error = error

    def close(self):
        self.editor.sock.close()

    def check(self, what="the well-behaved editor"):
        self.thread.join(120)
        assert not self.thread.is_alive(), what + " never finished"
        assert self.error is None, "%s: %s" % (what, self.error)
        expected = {"accepted": self.frames, "refused": 0, "packets": self.frames, "flushed": True, "stray": []}
        assert self.counts == expected, "%s lost work: %s" % (what, self.counts)


def scenario_ownership(tools):
    """A second editor sends frames to, flushes and destroys the first one's encoder: each request is
    refused to it, and the first editor's encoder goes on as if nothing had happened."""
    helper = hostile.Helper(tools)
    try:
        owner, other = connect(helper), connect(helper)
        encoder = owner.create(64, 48)
        fmt = hostile.yuv420(64, 48)
        other.frame(encoder, fmt, picture(64, 48), 0)
        refused(other.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "belongs to another connection")
        refused(other.request("ENCODE_FLUSH", encoder), "ENCODE_FLUSH_REPLY", "belongs to another connection")
        refused(other.request("ENCODE_DESTROY", encoder), "ENCODE_DESTROY_REPLY", "belongs to another connection")
        other.sock.close()  # its going ends none of the owner's encoders
        frames = 10
        for i in range(frames):
            owner.frame(encoder, fmt, picture(64, 48, i), i * 40)
        flushed, answers, packets = owner.flush_counting(encoder)
        assert flushed is True, "the owner's flush failed: another editor flushed it"
        assert (answers, packets) == ([True] * frames, frames), "the owner got %s and %d packets" % (answers, packets)
        assert owner.request("ENCODE_DESTROY", encoder)["ENCODE_DESTROY_REPLY"] is True
    finally:
        helper.close()


def lowest_free_descriptor(pid):
    used = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    return next(fd for fd in range(len(used) + 1) if fd not in used)


def starve(helper, hard):
    """Leaves the helper no descriptor to open: a new one takes the lowest free number, and the
    limit bounds the number. Set again until no descriptor below it is freed meanwhile (the helper
    may still be closing a connection). An accept already waiting took its descriptor before the
    limit came: a connection that is closed at once uses it up."""
    pid = helper.process.pid
    for _ in range(50):
        lowest = lowest_free_descriptor(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest, hard))
        channel.try_connect(helper.path).close()
        time.sleep(1)
        if lowest_free_descriptor(pid) == lowest:
            return
    raise AssertionError("the helper's descriptors never settled")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def in_child(work):
    """Runs work in a process of its own (another editor process); returns its exit status."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            work()
            status = 0
        except BaseException as error:  # noqa: B902 - reported and turned into the exit status
            print("child editor: %s" % error, flush=True)
        os._exit(status)
    return pid


def scenario_descriptors(tools):
    """The helper raises its descriptor limit, bounds encoders and connections per editor process,
    and when descriptors run out it refuses a create with an answer (instead of wedging every
    editor), keeps serving the editors it has, and takes new ones once descriptors are free."""
    hard = 4096

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

    helper = hostile.Helper(tools, preexec_fn=limited)
    pid = helper.process.pid
    try:
        soft = resource.prlimit(pid, resource.RLIMIT_NOFILE)[0]
        assert soft == hard, "the soft limit stayed at %d" % soft
        first = connect(helper)
        encoders = [first.create(64, 48) for _ in range(32)]
        refused(first.create_answer(64, 48), "ENCODE_CREATE_REPLY", "too many encoders for one editor process")
        # Another editor process is not bound by the first one's encoders.
        status = in_child(lambda: connect(helper).create(64, 48))
        assert os.waitpid(status, 0)[1] == 0, "another editor process was refused"
        # Connections beyond 32 of one process are refused with an answer and closed.
        extra = [connect(helper) for _ in range(40)]
        reasons = [e.request("ENCODE_FLUSH", 999999).get("ERROR_REASON") for e in extra]
        expected = ["there is no encoder 999999"] * 31 + \
            ["too many connections from one editor process: the helper serves 32 at most"] * 9
        assert reasons == expected, "connections of one process: %s" % reasons
        for e in extra:
            e.sock.close()
        # Out of descriptors: a create is answered, the editors it has are served, new ones wait.
        # (A sanitizer tests memory through a pipe of its own: without descriptors it reports
        # errors that are not there.)
        if hostile.is_sanitized(helper.program):
            print("out of descriptors: skipped under a sanitizer")
            return
        for encoder in encoders[:2]:
            assert first.request("ENCODE_DESTROY", encoder)["ENCODE_DESTROY_REPLY"] is True
        starve(helper, hard)
        started = time.monotonic()
        answer = first.create_answer(64, 48)
        refused(answer, "ENCODE_CREATE_REPLY", "short of descriptors")
        assert time.monotonic() - started < 10
        fmt = hostile.yuv420(64, 48)
        for i in range(5):
            first.frame(encoders[2], fmt, picture(64, 48, i), i * 40)
        assert first.request("ENCODE_FLUSH", encoders[2])["ENCODE_FLUSH_REPLY"] is True
        starve(helper, hard)
        late = in_child(lambda: Stream(helper, frames=10).check("the editor that came while descriptors ran out"))
        before = cpu_seconds(pid)
        time.sleep(2)
        spent = cpu_seconds(pid) - before
        assert spent < 0.5, "the helper spent %.2f s of processor time waiting for descriptors" % spent
        assert os.waitpid(late, os.WNOHANG) == (0, 0), "a new editor was served without descriptors"
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        assert os.waitpid(late, 0)[1] == 0, "the editor that waited was not served once descriptors were free"
        print("32 encoders, the 33rd refused; out of descriptors for 2 s with %.2f s of processor time" % spent)
    finally:
        helper.close()


def scenario_message_memory(tools):
    """Thirty editors each declare a 256 MiB message, send a little of it and stall: the helper
    holds no more than what came, serves another editor meanwhile, and closes the stalled
    connections after the documented time."""
    if hostile.is_sanitized(os.path.join(tools, "videohelper")):
        print("skipped: a sanitizer's shadow memory does not fit an address-space limit")
        return
    limit = 2 << 30

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    helper = hostile.Helper(tools, preexec_fn=limited)
    try:
        stalled = []
        header = struct.pack("<IHHQII", channel.MAGIC, 1, channel.MESSAGE, 0, 256 << 20, 0)
        for _ in range(30):
            sock = channel.try_connect(helper.path)
            sock.sendall(header + bytes(1 << 20))
            stalled.append(sock)
        stream = Stream(helper, frames=20, width=320, height=240)
        stream.check()
        assert helper.process.poll() is None, "the helper died with status %s" % helper.process.returncode
        resident = helper.resident_mb()
        assert resident < 400, "the helper holds %.0f MB for 30 MiB of messages" % resident
        started = time.monotonic()
        for sock in stalled:
            sock.settimeout(30)
            try:
                assert sock.recv(1) == b"", "a stalled connection got an answer"
            except ConnectionResetError:
                pass
        took = time.monotonic() - started
        print("resident %.0f MB with 30 stalled messages; closed after %.1f s more" % (resident, took))
        still_serves = Stream(helper, frames=5)
        still_serves.check("an editor after the stalls")
    finally:
        helper.close()


def scenario_other_size(tools):
    """A frame whose picture is smaller than the encoder's (its bytes right for its size) is refused
    with an answer; the encoder goes on, and another editor is not touched."""
    helper = hostile.Helper(tools)
    try:
        beside = Stream(helper, frames=30, pause=0.01)
        editor = connect(helper)
        encoder = editor.create(64, 48)
        editor.frame(encoder, hostile.yuv420(32, 48), picture(32, 48), 0)
        refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "encoder %d takes 64 x 48" % encoder)
        fmt = hostile.yuv420(64, 48)
        for i in range(1, 6):
            editor.frame(encoder, fmt, picture(64, 48, i), i * 40)
            assert editor.answer("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
        flush = editor.request("ENCODE_FLUSH", encoder)
        assert flush["ENCODE_FLUSH_REPLY"] is True, "the encoder broke: %s" % flush
        beside.check()
    finally:
        helper.close()


def scenario_values(tools):
    """Flags are read by their value, and numbers out of range or values of the wrong kind are
    refused, never guessed at."""
    helper = hostile.Helper(tools)
    try:
        beside = Stream(helper, frames=30, pause=0.01)
        editor = connect(helper)
        video_format = hostile.image_format(hostile.PF_YUV420P, 64, 48, 0) + struct.pack("<dii", 25.0, 1, 1)
        create = {"CODEC_SETTINGS_TYPE": ("int64", 4), "FFMPEG_CODEC_DATA": ("data", hostile.codec_data()),
                  "VIDEO_FORMAT": ("data", video_format)}
        editor.send(dict(create, ENCODE_CREATE=("bool", False)))
        answer = editor.answer("ENCODE_ERROR")
        assert "ENCODE_CREATE_REPLY" not in answer and "asks for nothing" in answer.get("ERROR_REASON", ""), answer
        encoder = editor.create(64, 48)
        fmt = hostile.yuv420(64, 48)
        editor.frame(encoder, fmt, picture(64, 48), 0)
        assert editor.answer("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
        editor.send({"ENCODE_FLUSH": ("bool", False), "ENCODER_ID": ("uint64", encoder)})
        editor.answer("ENCODE_ERROR")
        editor.send({"ENCODE_DESTROY": ("int64", 1), "ENCODER_ID": ("uint64", encoder)})
        refused(editor.answer("ENCODE_DESTROY_REPLY"), "ENCODE_DESTROY_REPLY", "ENCODE_DESTROY must be a bool")
        editor.frame((1 << 32) + encoder, fmt, picture(64, 48), 40)
        refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "ENCODER_ID %d is out of range" % ((1 << 32) + encoder))
        editor.frame(encoder, fmt, picture(64, 48), 1 << 40)
        refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "VIDEO_POSITION %d is out of range" % (1 << 40))
        editor.send({"ENCODE_FRAME": ("bool", True), "ENCODER_ID": ("int64", encoder), "IMAGE_FORMAT": ("data", fmt),
                     "IMAGE_BUFFER_DATA": ("data", picture(64, 48)), "VIDEO_POSITION": ("int64", 80)})
        refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "ENCODER_ID must be a uint64")
        # None of it was acted on: the encoder is neither flushed nor destroyed.
        editor.frame(encoder, fmt, picture(64, 48, 1), 120)
        assert editor.answer("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
        assert editor.request("ENCODE_FLUSH", encoder)["ENCODE_FLUSH_REPLY"] is True
        beside.check()
    finally:
        helper.close()


def scenario_shutdown(tools):
    """One editor asks the helper to shut down while another works: the asking editor's work ends
    (answer, goodbye, end of connection), the other loses nothing, and the helper ends once the
    other has gone."""
    helper = hostile.Helper(tools)
    try:
        working = Stream(helper, frames=60, width=320, height=240, pause=0.02, keep_open=True)
        time.sleep(0.3)
        quitter = connect(helper)
        own = quitter.create(64, 48)
        quitter.send({"SHUTDOWN_HELPER": ("bool", True)})
        received = quitter.drain()
        kinds = [kind for kind, _ in received]
        assert [v for _, v in received if "SHUTDOWN_HELPER_REPLY" in v] == [{"SHUTDOWN_HELPER_REPLY": True}], received
        assert kinds and kinds[-1] == channel.GOODBYE, "no goodbye for the editor that asked: %s" % kinds
        working.check("the editor that did not ask")
        assert helper.process.poll() is None, "the helper ended under another editor"
        late = connect(helper)
        refused(late.request("ENCODE_FLUSH", own), "ENCODE_FLUSH_REPLY", "there is no encoder %d" % own)
        late.sock.close()
        assert helper.process.poll() is None, "the helper ended while an editor was connected"
        working.close()
        status = helper.wait(15)
        assert status == 0, "the helper did not end once its editors had gone (status %s)" % status
    finally:
        helper.close()


def scenario_every_request_answered(tools):
    """A frame without pixels, a message of keys the helper does not read, one that asks for nothing
    and a request that wants a reply frame are each answered at once, saying what was wrong."""
    helper = hostile.Helper(tools)
    try:
        beside = Stream(helper, frames=30, pause=0.01)
        editor = connect(helper)
        encoder = editor.create(64, 48)
        editor.send({"ENCODE_FRAME": ("bool", True), "ENCODER_ID": ("uint64", encoder),
                     "IMAGE_FORMAT": ("data", hostile.yuv420(64, 48)), "VIDEO_POSITION": ("int64", 0)})
        refused(editor.answer("ENCODE_FRAME_REPLY"), "ENCODE_FRAME_REPLY", "without IMAGE_BUFFER_DATA")
        editor.send({"ENCODE_REWIND": ("bool", True)})
        assert "none of the keys" in editor.answer("ENCODE_ERROR").get("ERROR_REASON", "")
        editor.send({"ENCODER_ID": ("uint64", encoder)})
        assert "asks for nothing" in editor.answer("ENCODE_ERROR").get("ERROR_REASON", "")
        for entries in ({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)}, {"ANYTHING": ("int64", 1)}):
            data, _ = channel.frame(channel.REQUEST, 7, entries)
            editor.sock.sendall(data)
            kind, request_id, values = editor.reader.frame()
            assert (kind, request_id) == (channel.REPLY, 7), "no reply frame to a request: %s %s" % (kind, request_id)
            assert values.get("ENCODE_ERROR") is True and "reply frame" in values.get("ERROR_REASON", ""), values
        # The request that wanted a reply was not acted on: the encoder was not flushed.
        editor.frame(encoder, hostile.yuv420(64, 48), picture(64, 48), 40)
        assert editor.answer("ENCODE_FRAME_REPLY")["ENCODE_FRAME_REPLY"] is True
        beside.check()
    finally:
        helper.close()


def scenario_half_close(tools):
    """An editor that closes its writing side after its last request still gets every answer and
    packet it is owed, then the end of the connection; another editor beside it too."""
    helper = hostile.Helper(tools)
    try:
        beside = Stream(helper, frames=30, pause=0.01)
        editor = connect(helper)
        encoder = editor.create(320, 240)
        fmt = hostile.yuv420(320, 240)
        frames = 20
        for i in range(frames):
            editor.frame(encoder, fmt, picture(320, 240, i), i * 40)
        editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        editor.sock.shutdown(socket.SHUT_WR)
        received = editor.drain()
        answers = [v["ENCODE_FRAME_REPLY"] for _, v in received if "ENCODE_FRAME_REPLY" in v]
        packets = sum("MEDIA_PACKET" in v for _, v in received)
        flushes = [v["ENCODE_FLUSH_REPLY"] for _, v in received if "ENCODE_FLUSH_REPLY" in v]
        assert (answers, packets, flushes) == ([True] * frames, frames, [True]), \
            "after closing its writing side: %d answers, %d packets, flush %s" % (len(answers), packets, flushes)
        assert all(kind == channel.MESSAGE for kind, _ in received), "a goodbye: the helper is not ending"
        beside.check()
    finally:
        helper.close()


def scenario_frame_rates(tools):
    """Creates at frame rates that are negative, zero, not a number, infinite or absurd are refused;
    another editor's encoders at 25 and 1000 frames per second work."""
    helper = hostile.Helper(tools)
    try:
        editor = connect(helper)
        for rate in (-25.0, 0.0, math.nan, math.inf, -math.inf, 1000.5, 1e9, 0.0009):
            refused(editor.create_answer(64, 48, rate), "ENCODE_CREATE_REPLY", "frame rate")
        other = connect(helper)
        for rate in (25.0, 1000.0):
            answer = other.create_answer(64, 48, rate)
            assert answer["ENCODE_CREATE_REPLY"] is True, (rate, answer)
            encoder = answer["ENCODER_ID"]
            fmt = hostile.yuv420(64, 48)
            for i in range(3):
                other.frame(encoder, fmt, picture(64, 48, i), i * 40)
            flushed, answers, packets = other.flush_counting(encoder)
            assert (flushed, answers, packets) == (True, [True] * 3, 3), \
                "at %g frames per second: flush %s, answers %s, %d packets" % (rate, flushed, answers, packets)
    finally:
        helper.close()


def scenario_idle_without_editor(tools):
    """A helper started when no editor is registered (a stray start), and one started for an
    application of another name, end by themselves after the idle time."""
    runtime = tempfile.mkdtemp(prefix="vh-many-")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VIDEOHELPER_SERVICE_NAME="videohelper",
               VIDEOHELPER_IDLE_SECONDS="2")
    program = os.path.join(tools, "videohelper")
    stray = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL)
    other_runtime = tempfile.mkdtemp(prefix="vh-many-")
    apps = os.path.join(other_runtime, "videohelper", "apps")
    os.makedirs(apps, mode=0o700)
    os.chmod(os.path.dirname(apps), 0o700)
    with open(os.path.join(apps, str(os.getpid())), "w") as f:
        f.write("com.quillfern.reelmont\nSomethingElse\n")
    misnamed = subprocess.Popen([program], env=dict(env, XDG_RUNTIME_DIR=other_runtime), stdin=subprocess.DEVNULL)
    try:
        for process in (stray, misnamed):
            try:
                status = process.wait(20)
            except subprocess.TimeoutExpired:
                status = None
            assert status == 0, "a helper no editor can reach did not end by itself (%s)" % status
    finally:
        for process in (stray, misnamed):
            if process.poll() is None:
                process.kill()
                process.wait()


def scenario_sizes(tools):
    """Creates beyond the sizes an encoder takes are refused at once; the next editor is served."""
    helper = hostile.Helper(tools)
    try:
        editor = connect(helper)
        for width, height in [(16384, 16384), (8194, 16), (16, 8194), (8192, 4322), (14, 16), (16, 14), (18, 17)]:
            started = time.monotonic()
            refused(editor.create_answer(width, height), "ENCODE_CREATE_REPLY", "picture size %d x %d" % (width, height))
            assert time.monotonic() - started < 5, "refusing %dx%d took %.1f s" % (width, height, time.monotonic() - started)
        Stream(helper, frames=10).check("the next editor")
        assert helper.process.poll() is None
    finally:
        helper.close()


def scenario_creation_keys(tools):
    """The optional keys of a create are read as every other value is: one of the wrong kind, out of
    range, or asking what the output cannot hold is refused with its reason in ERROR_REASON, and so
    is a create x264 refuses; a created encoder's answer carries its notes, and a frame rate given
    as a fraction times its packets exactly. Another editor is served meanwhile."""
    helper = hostile.Helper(tools)
    try:
        beside = Stream(helper, frames=30, pause=0.01)
        editor = connect(helper)

        def create(extra, settings_type=4, rate=25.0):
            video_format = hostile.image_format(hostile.PF_YUV420P, 64, 48, 0) + struct.pack("<dii", rate, 1, 1)
            entries = {"ENCODE_CREATE": ("bool", True), "CODEC_SETTINGS_TYPE": ("int64", settings_type),
                       "FFMPEG_CODEC_DATA": ("data", hostile.codec_data()), "VIDEO_FORMAT": ("data", video_format)}
            entries.update(extra)
            editor.send(entries)
            return editor.answer("ENCODE_CREATE_REPLY")

        wide = (1 << 32) + 700  # 700 in its low 32 bits
        for extra, settings_type, reason in [
                ({"VIDEO_BITRATE": ("string", "700")}, 4, "VIDEO_BITRATE must be an int64; it is a string"),
                ({"VIDEO_BITRATE": ("int64", 0)}, 4, "VIDEO_BITRATE 0 is out of range (1 to 1000000)"),
                ({"VIDEO_BITRATE": ("int64", wide)}, 4, "VIDEO_BITRATE %d is out of range" % wide),
                ({"VIDEO_MAX_LEVEL": ("int64", 63)}, 4, "VIDEO_MAX_LEVEL 63 is out of range (9 to 62)"),
                ({"VIDEO_BFRAMES": ("int64", 17)}, 4, "VIDEO_BFRAMES 17 is out of range (0 to 16)"),
                ({"VIDEO_BFRAMES": ("int64", 2)}, 0, "AVI output keeps no presentation times"),
                ({"VIDEO_COLOR_MATRIX": ("int64", 256)}, 4, "VIDEO_COLOR_MATRIX 256 is out of range (0 to 255)"),
                ({"VIDEO_COLOR_RANGE": ("int64", 2)}, 4, "VIDEO_COLOR_RANGE 2 is out of range (0 to 1)"),
                ({"VIDEO_PRESET": ("string", "warp")}, 4, 'unknown preset "warp"'),
                ({"VIDEO_PRESET": ("int64", 1)}, 4, "VIDEO_PRESET must be a string; it is an int64"),
                ({"VIDEO_FRAME_RATE_NUM": ("int64", 30000)}, 4, "VIDEO_FRAME_RATE_NUM needs VIDEO_FRAME_RATE_DEN"),
                ({"VIDEO_FRAME_RATE_NUM": ("int64", 30000), "VIDEO_FRAME_RATE_DEN": ("int64", 0)}, 4,
                 "VIDEO_FRAME_RATE_DEN 0 is out of range"),
                ({"VIDEO_FRAME_RATE_NUM": ("int64", 2000000), "VIDEO_FRAME_RATE_DEN": ("int64", 1)}, 4,
                 "2000000/1 is outside 0.001 to 1000 frames per second"),
                # x264's refusals travel the same way.
                ({"VIDEO_BUFFER_SIZE": ("int64", 1000)}, 4, "a buffer size needs a peak rate"),
                ({"VIDEO_BITRATE": ("int64", 5000), "VIDEO_MAX_BITRATE": ("int64", 4000)}, 4,
                 "the peak rate 4000 kbit/s is below the average 5000 kbit/s")]:
            refused(create(extra, settings_type), "ENCODE_CREATE_REPLY", reason)
        # The absurd VIDEO_FORMAT rate is refused whatever fraction comes beside it.
        refused(create({"VIDEO_FRAME_RATE_NUM": ("int64", 30000), "VIDEO_FRAME_RATE_DEN": ("int64", 1001)}, rate=-1.0),
                "ENCODE_CREATE_REPLY", "VIDEO_FORMAT's frame rate -1 is outside")

        answer = create({"VIDEO_FRAME_RATE_NUM": ("int64", 30000), "VIDEO_FRAME_RATE_DEN": ("int64", 1001),
                         "VIDEO_BITRATE": ("int64", 300), "VIDEO_PRESET": ("string", "fast"),
                         "VIDEO_BFRAMES": ("int64", 2)}, rate=29.97)
        assert answer["ENCODE_CREATE_REPLY"] is True and "ERROR_REASON" not in answer, answer
        assert "level " in answer.get("ENCODE_NOTES", ""), answer
        encoder = answer["ENCODER_ID"]
        fmt = hostile.yuv420(64, 48)
        for i in range(6):
            editor.frame(encoder, fmt, picture(64, 48, i), round(i * 1001 / 30))
        editor.send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        time_bases, answers = set(), []
        while True:
            kind, values = editor.next()
            assert kind is not None, "the connection ended before the flush answer"
            if "ENCODE_FRAME_REPLY" in values:
                answers.append(values["ENCODE_FRAME_REPLY"])
            if "MEDIA_PACKET" in values:
                time_bases.add(struct.unpack_from("<ii", values["MEDIA_PACKET"], 20))
            if "ENCODE_FLUSH_REPLY" in values:
                assert values["ENCODE_FLUSH_REPLY"] is True, values
                break
        assert answers == [True] * 6, answers
        assert time_bases == {(1001, 30000)}, "packets timed by %s, not 1001/30000 s" % time_bases
        beside.check()
    finally:
        helper.close()


SCENARIOS = {
    "ownership": scenario_ownership,
    "descriptors": scenario_descriptors,
    "message-memory": scenario_message_memory,
    "other-size": scenario_other_size,
    "values": scenario_values,
    "shutdown": scenario_shutdown,
    "every-request-answered": scenario_every_request_answered,
    "half-close": scenario_half_close,
    "frame-rates": scenario_frame_rates,
    "idle-without-editor": scenario_idle_without_editor,
    "sizes": scenario_sizes,
    "creation-keys": scenario_creation_keys,
}


def main():
    tools, name = sys.argv[1], sys.argv[2]
    signal.alarm(300)  # a helper that wedges fails the scenario instead of holding it for ever
    SCENARIOS[name](tools)
    print("%s: ok" % name)


if __name__ == "__main__":
    main()
