#!/usr/bin/env python3
"""A client of the message channel written from docs/protocol.md alone (standard library only).

It finds the echo service, starting it when nobody serves the name, sends it a request carrying
every kind of value (a descriptor included), checks the reply, and finally sends a broken frame to
see the connection end. Exits 0 on success.
"""
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

NAME = "vhtest.echo"
MAGIC = 0x50584856
MESSAGE, REQUEST, REPLY, GOODBYE = 1, 2, 3, 4


def service_folder():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    folder = os.path.join(runtime, "videohelper") if runtime.startswith("/") else "/tmp/videohelper-%d" % os.getuid()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = os.lstat(folder)
    if info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise SystemExit("service folder is not private: " + folder)
    return folder


def try_connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError:
        sock.close()
        return None
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid, uid, gid = struct.unpack("3i", creds)
    if uid != os.getuid():
        sock.close()
        return None
    return sock


def connect_or_launch(name):
    folder = service_folder()
    path = os.path.join(folder, name + ".sock")
    sock = try_connect(path)
    if sock:
        return sock
    with open(os.path.join(folder, name + ".launch"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sock = try_connect(path)
        if sock:
            return sock
        folders = [f for f in os.environ.get("VIDEOHELPER_SERVICE_PATH", "").split(":") if f]
        folders.append(os.path.dirname(os.path.abspath(sys.argv[0])))
        program = next((os.path.join(f, name) for f in folders if os.access(os.path.join(f, name), os.X_OK)), None)
        if not program:
            raise SystemExit("no program for service " + name)
        env = dict(os.environ, VIDEOHELPER_SERVICE_NAME=name)
        # Through an intermediate shell that exits at once, in a session of its own.
        log = os.open(os.path.join(folder, name + ".log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.fchmod(log, 0o600)
        try:
            subprocess.run(["/bin/sh", "-c", 'setsid "$0" </dev/null >/dev/null &', program], env=env, stderr=log,
                           close_fds=True, check=True)
        finally:
            os.close(log)
        for _ in range(1000):
            time.sleep(0.01)
            sock = try_connect(path)
            if sock:
                return sock
    raise SystemExit("service did not start")


def encode_text(text):
    raw = text.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw


def encode_dictionary(entries, fds):
    out = struct.pack("<I", len(entries))
    for key, (kind, value) in entries.items():
        out += encode_text(key)
        if kind == "bool":
            out += struct.pack("<BB", 1, 1 if value else 0)
        elif kind == "int64":
            out += struct.pack("<Bq", 2, value)
        elif kind == "uint64":
            out += struct.pack("<BQ", 3, value)
        elif kind == "double":
            out += struct.pack("<Bd", 4, value)
        elif kind == "date":
            out += struct.pack("<Bq", 5, value)
        elif kind == "data":
            out += struct.pack("<BI", 6, len(value)) + value
        elif kind == "uuid":
            out += struct.pack("<B", 7) + value
        elif kind == "string":
            out += struct.pack("<B", 8) + encode_text(value)
        elif kind == "fd":
            out += struct.pack("<BI", 9, len(fds))
            fds.append(value)
    return out


def frame(kind, request_id, entries):
    fds = []
    body = encode_dictionary(entries, fds)
    header = struct.pack("<IHHQII", MAGIC, 1, kind, request_id, len(body), len(fds))
    return header + body, fds


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.fds = []

    def exact(self, count):
        data = b""
        while len(data) < count:
            chunk, fds, flags, _ = socket.recv_fds(self.sock, count - len(data), 64)
            if not chunk:
                raise EOFError
            self.fds += fds
            data += chunk
        return data

    def frame(self):
        magic, version, kind, request_id, length, fd_count = struct.unpack("<IHHQII", self.exact(24))
        assert magic == MAGIC and version == 1, "bad header"
        body = self.exact(length)
        fds, self.fds = self.fds, []
        assert len(fds) == fd_count, "descriptor count"
        values, end = decode_dictionary(body, 0, fds)
        assert end == len(body), "bytes after the dictionary"
        return kind, request_id, values


def decode_text(body, at):
    (length,) = struct.unpack_from("<I", body, at)
    raw = body[at + 4:at + 4 + length]
    assert length > 0 and len(raw) == length and raw[-1] == 0 and 0 not in raw[:-1], "bad text"
    return raw[:-1].decode(), at + 4 + length


def decode_dictionary(body, at, fds):
    (count,) = struct.unpack_from("<I", body, at)
    at += 4
    values = {}
    for _ in range(count):
        key, at = decode_text(body, at)
        tag = body[at]
        at += 1
        if tag == 1:
            values[key], at = bool(body[at]), at + 1
        elif tag in (2, 5):
            values[key], at = struct.unpack_from("<q", body, at)[0], at + 8
        elif tag == 3:
            values[key], at = struct.unpack_from("<Q", body, at)[0], at + 8
        elif tag == 4:
            values[key], at = struct.unpack_from("<d", body, at)[0], at + 8
        elif tag == 6:
            (length,) = struct.unpack_from("<I", body, at)
            values[key], at = body[at + 4:at + 4 + length], at + 4 + length
        elif tag == 7:
            values[key], at = body[at:at + 16], at + 16
        elif tag == 8:
            values[key], at = decode_text(body, at)
        elif tag == 9:
            (index,) = struct.unpack_from("<I", body, at)
            values[key], at = fds[index], at + 4
        elif tag == 10:
            values[key], at = decode_dictionary(body, at, fds)
        else:
            raise AssertionError("unknown tag %d" % tag)
    return values, at


def main():
    sock = connect_or_launch(NAME)
    reader, writer = os.pipe()
    os.write(writer, b"from python")
    uuid = bytes(range(16))
    request = {
        "BOOL": ("bool", True),
        "INT64": ("int64", -7),
        "UINT64": ("uint64", 99),
        "DOUBLE": ("double", 4.75),
        "DATE": ("date", 1234),
        "DATA": ("data", b"\0\1\2"),
        "UUID": ("uuid", uuid),
        "STRING": ("string", "h\u00e9llo"),
        "FD": ("fd", reader),
        "NOT DECLARED": ("int64", 1),
    }
    data, fds = frame(REQUEST, 77, request)
    socket.send_fds(sock, [data], fds)
    kind, request_id, reply = Reader(sock).frame()
    assert kind == REPLY and request_id == 77, (kind, request_id)
    # The service reads numbers with 32-bit meaning and doubles truncated to whole numbers.
    expected = {"BOOL": True, "INT64": -7, "UINT64": 99, "DOUBLE": 4.0, "DATE": 1234, "DATA": b"\0\1\2",
                "UUID": uuid, "STRING": "h\u00e9llo", "FD_CONTENT": b"from python"}
    for key, value in expected.items():
        assert reply.get(key) == value, (key, reply.get(key), value)
    assert "NOT DECLARED" not in reply
    echoed_fd = reply["FD"]
    os.write(writer, b"!")
    assert os.read(echoed_fd, 1) == b"!", "the echoed descriptor is not the pipe"
    pid = reply["PID"]

    # A broken frame ends the connection.
    sock.sendall(struct.pack("<IHHQII", MAGIC, 1, 9, 0, 0, 0))
    sock.settimeout(5)
    assert sock.recv(1) == b"", "connection not closed after a bad frame"
    os.kill(pid, 9)
    print("python client: ok")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as runtime:
        os.environ["XDG_RUNTIME_DIR"] = runtime
        if len(sys.argv) > 1:
            os.environ["VIDEOHELPER_SERVICE_PATH"] = sys.argv[1]
        main()
