#!/usr/bin/env python3
"""What an editor's developer gets: the installed files, the example built through pkg-config,
a CMake project built through find_package, the library's exported symbols, the helper started
by socket activation, and the Debian package.

usage: install_test.py BUILD_DIR SOURCE_DIR TEST_NAME   (unittest names, e.g. Installed.test_example)
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = SOURCE = None
LIBRARY = "lib/libvideohelper-client.so"


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options)


def probe(path, entries):
    return run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", entries, "-of", "csv=p=0", path]).stdout.strip()


def helper_of(runtime):
    """The pid of the helper serving this runtime folder, from its peer credentials (0: none)."""
    path = os.path.join(runtime, "videohelper", "videohelper.sock")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as caller:
            caller.connect(path)
            credentials = caller.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
            return int.from_bytes(credentials[:4], "little")
    except OSError:
        return 0


class Prefix(unittest.TestCase):
    """An install into a temporary prefix and a private runtime folder for the channel."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vh-install-")
        self.prefix = os.path.join(self.top, "prefix")
        self.runtime = os.path.join(self.top, "run")
        os.mkdir(self.runtime, 0o700)
        run(["cmake", "--install", BUILD, "--prefix", self.prefix])
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=os.path.join(self.top, "config"),
                        XDG_DATA_HOME=os.path.join(self.top, "data"))
        self.env.pop("VIDEOHELPER_SERVICE_PATH", None)

    def tearDown(self):
        pid = helper_of(self.runtime)
        if pid > 0:
            os.kill(pid, 9)
        shutil.rmtree(self.top, ignore_errors=True)


class Installed(Prefix):
    def test_files(self):
        expected = ["bin/videohelper", "bin/vhtool", "bin/vh-encode", LIBRARY, LIBRARY + ".1", LIBRARY + ".1.0.0",
                    "include/videohelper/client.h", "lib/pkgconfig/videohelper-client.pc",
                    "lib/cmake/videohelper/videohelperConfig.cmake",
                    "lib/cmake/videohelper/videohelperConfigVersion.cmake",
                    "share/man/man1/videohelper.1", "share/man/man1/vh-encode.1", "share/man/man1/vhtool.1",
                    "lib/systemd/user/videohelper.socket", "lib/systemd/user/videohelper.service"]
        for name in expected:
            self.assertTrue(os.path.exists(os.path.join(self.prefix, name)), name)
        self.assertEqual(os.readlink(os.path.join(self.prefix, LIBRARY)), "libvideohelper-client.so.1")
        # The installed vh-encode runs on the installed library.
        libraries = run(["ldd", os.path.join(self.prefix, "bin/vh-encode")]).stdout
        self.assertIn(os.path.join(self.prefix, "bin/../lib/libvideohelper-client.so.1"), libraries)
        service = open(os.path.join(self.prefix, "lib/systemd/user/videohelper.service")).read()
        self.assertIn("ExecStart=%s/bin/videohelper\n" % self.prefix, service)

    def test_example(self):
        """The example, built against the prefix through pkg-config as the README says, starts the
        installed helper."""
        config = dict(self.env, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib/pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "videohelper-client"], env=config).stdout.split()
        libdir = run(["pkg-config", "--variable=libdir", "videohelper-client"], env=config).stdout.strip()
        # Built into the runtime folder, beside the channel's folder "videohelper": a folder of the
        # service's name is no program to start (the installed one is found beside the library).
        program = os.path.join(self.runtime, "encode_frames")
        build = ["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", os.path.join(SOURCE, "examples/encode_frames.c"),
                 "-o", program] + flags
        # The prefix is not on the loader's path: without a run path or LD_LIBRARY_PATH naming it,
        # the program cannot start.
        run(build)
        plain = {key: value for key, value in self.env.items() if key != "LD_LIBRARY_PATH"}
        unfound = subprocess.run([program], env=plain, capture_output=True, text=True)
        self.assertNotEqual(unfound.returncode, 0)
        self.assertIn("libvideohelper-client.so.1", unfound.stderr)
        found = subprocess.run([program], env=dict(plain, LD_LIBRARY_PATH=libdir), capture_output=True, text=True)
        self.assertIn("usage: encode_frames", found.stderr)
        run(build + ["-Wl,-rpath," + libdir])
        stream = os.path.join(self.top, "out.h264")
        done = run([program, stream, "40", "176x144"], env=self.env)
        self.assertIn("40 frames in 40 packets", done.stdout)
        self.assertEqual(probe(stream, "stream=codec_name,width,height,nb_read_frames"), "h264,176,144,40")
        helper = helper_of(self.runtime)
        self.assertGreater(helper, 0)
        self.assertEqual(os.readlink("/proc/%d/exe" % helper), os.path.join(self.prefix, "bin/videohelper"))

    def test_cmake_package(self):
        build = os.path.join(self.top, "consumer")
        run(["cmake", "-S", os.path.join(SOURCE, "tests/install/find_package_project"), "-B", build,
             "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_BUILD_RPATH=" + os.path.join(self.prefix, "lib")])
        run(["cmake", "--build", build])
        self.assertRegex(run([os.path.join(build, "show_version")]).stdout, r"^1\.\d+\.\d+ 1\n$")
        # A request for another major version is refused.
        wrong = os.path.join(self.top, "wrong")
        shutil.copytree(os.path.join(SOURCE, "tests/install/find_package_project"), wrong)
        text = open(os.path.join(wrong, "CMakeLists.txt")).read().replace("videohelper 1.0", "videohelper 2.0")
        open(os.path.join(wrong, "CMakeLists.txt"), "w").write(text)
        refused = subprocess.run(["cmake", "-S", wrong, "-B", os.path.join(wrong, "b"), "-DCMAKE_PREFIX_PATH=" + self.prefix],
                                 capture_output=True, text=True)
        self.assertNotEqual(refused.returncode, 0)


class SocketActivation(Prefix):
    """The helper started as the installed units have systemd start it: the socket is held by the
    supervisor (here: this test) and handed over through systemd-socket-activate whenever a caller
    waits on it and no helper runs."""

    def unit(self, name):
        return open(os.path.join(self.prefix, "lib/systemd/user", name)).read()

    def test_first_connection_starts_it_idle_ends_it_next_starts_again(self):
        listen = re.search(r"^ListenStream=(.*)$", self.unit("videohelper.socket"), re.M).group(1)
        path = listen.replace("%t", self.runtime)
        service = self.unit("videohelper.service")
        program = re.search(r"^ExecStart=(.*)$", service, re.M).group(1)
        settings = re.findall(r"^Environment=(\w+)=(.*)$", service, re.M)
        os.makedirs(os.path.dirname(path), mode=0o700)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chmod(path, 0o600)
        listener.listen(16)
        env = dict(self.env, VIDEOHELPER_IDLE_SECONDS="1", **dict(settings))
        passed = ["-E" + name for name in ["VIDEOHELPER_IDLE_SECONDS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"]]
        passed += ["-E%s=%s" % setting for setting in settings]
        started = []
        stop = threading.Event()

        def start():
            fd = listener.fileno()
            script = 'exec 3<&%d %d<&-; LISTEN_PID=$$ LISTEN_FDS=1 exec systemd-socket-activate "$@"' % (fd, fd)
            return subprocess.Popen(["sh", "-c", script, "sh"] + passed + [program], pass_fds=[fd], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def supervise():
            while not stop.is_set():
                if started and started[-1].poll() is None:
                    time.sleep(0.02)
                elif select.select([listener], [], [], 0.02)[0]:
                    started.append(start())

        supervisor = threading.Thread(target=supervise)
        supervisor.start()
        try:
            time.sleep(0.3)
            self.assertEqual(started, [], "nothing starts before a caller comes")
            for round in (1, 2):
                output = os.path.join(self.top, "round%d.h264" % round)
                run([os.path.join(self.prefix, "bin/vh-encode"), "--quiet", "--test-pattern", "160x120", "--frames", "10",
                     "-o", output], env=env)
                self.assertEqual(probe(output, "stream=nb_read_frames"), "10")
                self.assertEqual(len(started), round, "the connection started one helper")
                self.assertEqual(started[-1].wait(timeout=30), 0, "the helper ends when idle")
                self.assertTrue(os.path.exists(path), "the socket stays with its owner")
            self.assertNotEqual(started[0].pid, started[1].pid)
        finally:
            stop.set()
            supervisor.join()
            for process in started:
                if process.poll() is None:
                    process.kill()
            listener.close()


class Abi(unittest.TestCase):
    def test_exported_symbols_are_the_headers_functions(self):
        header = open(os.path.join(SOURCE, "client/include/videohelper/client.h")).read()
        declared = set(re.findall(r"VIDEOHELPER_API\b[^;]*?\b(videohelper_\w+)\s*\(", header))
        self.assertGreater(len(declared), 15)
        library = os.path.join(BUILD, "client", "libvideohelper-client.so.1")
        exported = {}
        for line in run(["nm", "-D", "--defined-only", library]).stdout.splitlines():
            address, kind, name = line.split()
            if kind == "A":
                continue  # the version node itself
            symbol, _, version = name.partition("@@")
            exported[symbol] = (kind, version)
        self.assertEqual(set(exported), declared)
        for symbol, (kind, version) in exported.items():
            self.assertEqual((kind, version), ("T", "VIDEOHELPER_CLIENT_1"), symbol)
        dynamic = run(["readelf", "-d", library]).stdout
        self.assertIn("Library soname: [libvideohelper-client.so.1]", dynamic)


class DebianPackage(unittest.TestCase):
    def test_package_holds_the_library_header_pc_and_units(self):
        with tempfile.TemporaryDirectory(prefix="vh-deb-") as folder:
            run(["cpack", "-G", "DEB", "-B", folder, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
            package = [name for name in os.listdir(folder) if name.endswith(".deb")]
            self.assertEqual(len(package), 1, os.listdir(folder))
            deb = os.path.join(folder, package[0])
            listing = run(["dpkg-deb", "-c", deb]).stdout
            for name in ["./usr/bin/videohelper", "./usr/bin/vh-encode", "./usr/bin/vhtool",
                         "./usr/lib/libvideohelper-client.so.1.0.0", "./usr/lib/libvideohelper-client.so.1 ->",
                         "./usr/include/videohelper/client.h", "./usr/lib/pkgconfig/videohelper-client.pc",
                         "./usr/lib/cmake/videohelper/videohelperConfig.cmake",
                         "./usr/lib/systemd/user/videohelper.socket", "./usr/lib/systemd/user/videohelper.service",
                         "./usr/share/man/man1/vh-encode.1"]:
                self.assertIn(name, listing)
            fields = run(["dpkg-deb", "-f", deb, "Package", "Maintainer", "Depends"]).stdout
            self.assertIn("Package: videohelper", fields)
            for dependency in ["libc6", "libstdc++6", "libx264-", "libavcodec", "libmp3lame0", "libnettle"]:
                self.assertIn(dependency, fields)
            unpacked = os.path.join(folder, "root")
            run(["dpkg-deb", "-x", deb, unpacked])
            service = open(os.path.join(unpacked, "usr/lib/systemd/user/videohelper.service")).read()
            self.assertIn("ExecStart=/usr/bin/videohelper\n", service)


if __name__ == "__main__":
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
