"""Fixtures shared by every black-box test of the velmaron binary.

Each test gets its own HOME and a PATH of exactly two directories: the fake
tools (docker, launchctl, ... answering as the test scripts them) and a
"sysbin" of links to basic system programs. The system directories themselves
are never on PATH, so a real docker on this machine cannot leak in.

In short:
    r = run("status")                      # Result: returncode, stdout, stderr, *_bytes
    r = run("init", input="{...}", extra_env={"X": "1", "HOME": None})
    d = start("daemon"); d.wait_for_output("started"); r = d.stop()   # SIGTERM by default
    tools.macos_defaults(); tools.on("docker", ["ps", "-q"], stdout="abc\n")
    tools.remove("docker"); tools.calls("docker") == [["ps", "-q"]]
    cp.on("POST", "/api/x", status="299 Odd Thing", body={"ok": True}, delay=0.5)
    cp.on("GET", re.compile(r"/api/devices/[^/]+/commands"), Answer(500), Answer(200, []))
    cp.wait_for("/api/x", count=2); cp.requests("/api/x")[0].json()
    cmd = cp.sign_command("c1", device["device_id"], "info", {})
    env.write_config(server_url=cp.url, ...)   # or the `device` fixture for a valid enrolment
"""

import os
import platform
import pwd
import re
import shutil
import signal
from signal import SIGTERM
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from fakecp import FakeControlPlane
from faketools import FakeTools
from sealed_config import new_identity, seal, write_config
from waiting import HANG

REPO = Path(__file__).resolve().parents[2]
DEFAULT_BIN = REPO / "build" / "default" / "velmaron"
sys.path.insert(0, str(REPO / "tests"))
from private_binary import private_binary  # noqa: E402

# Basic programs a shell script on any Unix would expect; nothing that talks to
# the outside world or manages services.
SYSTEM_TOOLS = (
    "sh", "bash", "dash", "grep", "egrep", "sed", "awk", "cat", "sleep", "env", "printf", "echo",
    "head", "tail", "tr", "wc", "kill", "true", "false", "dd", "yes", "ls", "mkdir", "rmdir",
    "rm", "touch", "id", "uname", "date", "cut", "sort", "uniq", "tee", "cp", "mv", "ln",
    "chmod", "readlink", "realpath", "dirname", "basename", "pwd", "test", "expr", "seq",
    "stat", "mktemp", "ps", "hostname", "whoami", "nohup", "timeout", "xargs", "find", "od",
    "cmp", "diff", "base64", "sha256sum", "tar", "gzip",
)
SYSTEM_DIRS = ("/usr/bin", "/bin", "/usr/sbin", "/sbin")
# The suite also runs on macOS (the macOS workflow), where a few facts are read another way
# and a few tests of the Linux build do not apply.
MACOS = sys.platform == "darwin"
# The build's processor as the agent names it (Go's names).
BUILD_ARCH = {"x86_64": "amd64", "arm64": "arm64", "aarch64": "arm64"}.get(platform.machine())


def pytest_configure(config):
    # The suite runs in two pools side by side: the few cases that wait half a minute
    # or more on the agent's own timers, one worker each so that all of them start at
    # once, and the rest shared among the other workers (tests/CMakeLists.txt).
    config.addinivalue_line(
        "markers", "slow: waits 30 s or more on the agent's own timers")
    # The binary must start with SIGHUP's default action, as launchd and a terminal give it.
    # A suite started under nohup would hand its ignored SIGHUP down to every program it
    # runs; CTest resets every signal for its children, pytest run directly does not.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def find_system_tool(name):
    for d in SYSTEM_DIRS:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def _show(data, limit=4000):
    text = data.decode("utf-8", errors="replace")
    return text if len(text) <= limit else text[:limit] + "...[%d more]" % (len(text) - limit)


class Result:
    """A finished run: returncode, stdout/stderr as text, stdout_bytes/stderr_bytes raw;
    duration in seconds and ended, time.monotonic() once it had exited."""

    def __init__(self, args, returncode, stdout_bytes, stderr_bytes, duration):
        self.args = args
        self.returncode = returncode
        self.stdout_bytes = bytes(stdout_bytes or b"")
        self.stderr_bytes = bytes(stderr_bytes or b"")
        self.duration = duration
        self.ended = time.monotonic()

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", errors="replace")

    def __repr__(self):
        return "Result(args=%r, returncode=%r, duration=%.2fs,\n  stdout=%r,\n  stderr=%r)" % (
            self.args, self.returncode, self.duration, _show(self.stdout_bytes),
            _show(self.stderr_bytes))


class Background:
    """The binary running in the background, its output collected as it comes."""

    def __init__(self, popen, args, input_data):
        self.proc = popen
        self.pid = popen.pid
        self.args = args
        self.started = time.monotonic()
        self._buffers = {"stdout": bytearray(), "stderr": bytearray()}
        self._changed = threading.Condition()
        self._open = 2
        self._readers = [
            threading.Thread(target=self._pump, args=(popen.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._pump, args=(popen.stderr, "stderr"), daemon=True),
        ]
        for t in self._readers:
            t.start()
        if popen.stdin is not None:
            threading.Thread(target=self._feed, args=(input_data,), daemon=True).start()

    def _feed(self, data):
        try:
            self.proc.stdin.write(data)
        except OSError:
            pass
        finally:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def _pump(self, pipe, name):
        fd = pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._changed:
                if not chunk:
                    self._open -= 1
                    self._changed.notify_all()
                    break
                self._buffers[name] += chunk
                self._changed.notify_all()
        pipe.close()

    @property
    def stdout(self):
        with self._changed:
            return self._buffers["stdout"].decode("utf-8", errors="replace")

    @property
    def stderr(self):
        with self._changed:
            return self._buffers["stderr"].decode("utf-8", errors="replace")

    @property
    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        """Sends `sig` to the process (only to it, not to its children)."""
        self.proc.send_signal(sig)

    def wait_for_output(self, pattern, stream="stderr", timeout=HANG, count=1):
        """Waits until `pattern` (a substring or compiled regex) has appeared `count` times in
        `stream` ("stdout", "stderr" or "any"); returns the last match. Fails early when the
        process has closed its output."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        names = ("stdout", "stderr") if stream == "any" else (stream,)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                matches = []
                for name in names:
                    text = self._buffers[name].decode("utf-8", errors="replace")
                    matches += list(regex.finditer(text))
                if len(matches) >= count:
                    return matches[-1]
                left = deadline - time.monotonic()
                if left <= 0 or self._open == 0:
                    why = "output closed" if self._open == 0 else "timed out after %.1fs" % timeout
                    raise AssertionError(
                        "%s waiting for %r x%d on %s; exit=%r\nstdout: %s\nstderr: %s"
                        % (why, regex.pattern, count, stream, self.proc.poll(),
                           _show(self._buffers["stdout"]), _show(self._buffers["stderr"])))
                self._changed.wait(min(left, 0.2))

    def wait(self, timeout=HANG):
        """Waits for the process to exit and its output to close; returns the Result."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("velmaron %r still running after %.1fs\nstdout: %s\nstderr: %s"
                                 % (self.args, timeout, self.stdout, self.stderr)) from None
        for t in self._readers:
            # A child that inherited the pipes may hold them open; do not wait for it long.
            t.join(timeout=2)
        with self._changed:
            return Result(self.args, self.proc.returncode, self._buffers["stdout"],
                          self._buffers["stderr"], time.monotonic() - self.started)

    def stop(self, sig=SIGTERM, timeout=HANG):
        """Sends `sig` and waits for the exit; returns the Result."""
        if self.running:
            self.signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.running:
            self.proc.kill()
        self.proc.wait()


class Env:
    """One test's surroundings: HOME, PATH, fake tools, and ways to run the binary."""

    def __init__(self, root, binary):
        self.root = Path(root)
        self.binary = Path(binary)
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        self.sysbin = self.root / "sysbin"
        for d in (self.home, self.tmp, self.sysbin):
            d.mkdir()
        self.tools = FakeTools(self.root / "tools")
        self.fakebin = self.tools.bin
        for name in SYSTEM_TOOLS:
            target = find_system_tool(name)
            if target:
                (self.sysbin / name).symlink_to(target)
        self.link_tool("python3", "/usr/bin/python3")
        self.vars = {
            "HOME": str(self.home),
            "PATH": "%s:%s" % (self.fakebin, self.sysbin),
            "TMPDIR": str(self.tmp),
            "TZ": "UTC",
            "LANG": "C.UTF-8",
            "USER": pwd.getpwuid(os.getuid()).pw_name,
            "LOGNAME": pwd.getpwuid(os.getuid()).pw_name,
        }
        self._background = []

    # -- PATH ----------------------------------------------------------------

    def link_tool(self, name, target=None):
        """Adds a real system program to PATH (found in the system directories by default)."""
        target = target or find_system_tool(name)
        if not target:
            raise FileNotFoundError("no system program %r" % name)
        link = self.sysbin / name
        if link.is_symlink():
            link.unlink()
        link.symlink_to(target)

    def write_tool(self, name, script):
        """Puts an executable script named `name` first on PATH (replacing a fake)."""
        self.remove_tool(name)
        path = self.fakebin / name
        path.write_text(script)
        path.chmod(0o755)
        return path

    def remove_tool(self, name):
        """Takes `name` off PATH, fake or system program alike."""
        for d in (self.fakebin, self.sysbin):
            p = d / name
            if p.is_symlink() or p.exists():
                p.unlink()

    # -- running -------------------------------------------------------------

    def environment(self, extra_env=None):
        """The environment of a run; a None value in extra_env removes that variable."""
        result = dict(self.vars)
        for k, v in (extra_env or {}).items():
            if v is None:
                result.pop(k, None)
            else:
                result[k] = str(v)
        return result

    def _argv(self, args, binary):
        binary = Path(binary or self.binary)
        if not os.access(binary, os.X_OK):
            pytest.fail("velmaron binary not found at %s (build it, or set VELMARON_BIN)" % binary)
        return [str(binary)] + [a if isinstance(a, bytes) else str(a) for a in args]

    def run(self, *args, input=None, timeout=HANG, extra_env=None, cwd=None, binary=None):
        """Runs the binary to completion. `input` (str or bytes) is piped to stdin; without it
        stdin is /dev/null. Fails the test when the run outlasts `timeout`."""
        argv = self._argv(args, binary)
        return self._run(argv, input, timeout, extra_env, cwd)

    def sh(self, script, input=None, timeout=HANG, extra_env=None, cwd=None):
        """Runs a shell script in the same environment as the binary."""
        return self._run([str(self.sysbin / "sh"), "-c", script], input, timeout, extra_env, cwd)

    def _run(self, argv, input, timeout, extra_env, cwd):
        if isinstance(input, str):
            input = input.encode("utf-8")
        started = time.monotonic()
        try:
            done = subprocess.run(
                argv, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                capture_output=True, env=self.environment(extra_env), cwd=cwd or self.home,
                timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise AssertionError("%r did not finish within %.1fs\nstdout: %s\nstderr: %s"
                                 % (argv[1:], timeout, _show(e.stdout or b""),
                                    _show(e.stderr or b""))) from None
        return Result(argv[1:], done.returncode, done.stdout, done.stderr,
                      time.monotonic() - started)

    def start(self, *args, input=None, extra_env=None, cwd=None, binary=None, own_group=False):
        """Starts the binary in the background (e.g. the daemon); see Background. With
        `own_group` it leads a process group of its own, as a shell starts a foreground job:
        os.killpg(bg.pid, SIGINT) is then what Ctrl-C does."""
        argv = self._argv(args, binary)
        if isinstance(input, str):
            input = input.encode("utf-8")
        popen = subprocess.Popen(
            argv, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.environment(extra_env),
            cwd=cwd or self.home, process_group=0 if own_group else None)
        bg = Background(popen, argv[1:], input)
        self._background.append(bg)
        return bg

    def install_binary(self, dest=None):
        """A private copy of the binary (for commands that rewrite or record their own path)."""
        dest = Path(dest or self.root / "installed" / "velmaron")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.binary, dest)
        return dest

    # -- configuration -------------------------------------------------------

    def write_config(self, **fields):
        """Writes a sealed ~/.velmaron/config.json into this HOME."""
        return write_config(self.home, **fields)

    def close(self):
        for bg in self._background:
            bg.kill()
        self.tools.stop_leftovers()


@pytest.fixture(scope="session")
def velmaron_bin():
    with private_binary(os.environ.get("VELMARON_BIN") or DEFAULT_BIN) as binary:
        yield binary


@pytest.fixture
def env(tmp_path, velmaron_bin):
    e = Env(tmp_path, velmaron_bin)
    yield e
    e.close()


@pytest.fixture
def run(env):
    """run(*args, input=None, timeout=HANG, extra_env=None) -> Result."""
    return env.run


@pytest.fixture
def start(env):
    """start(*args, input=None, extra_env=None) -> Background."""
    return env.start


@pytest.fixture
def tools(env):
    """The fake outside programs of this test (all present, none scripted)."""
    return env.tools


@pytest.fixture
def cp():
    server = FakeControlPlane()
    yield server
    server.close()
    assert not server.errors, "a scripted answer raised:\n" + "\n".join(server.errors)


@pytest.fixture
def device(env, cp):
    """An enrolled device: a valid sealed configuration pointing at the fake control plane.
    Returns the fields written (integrity included)."""
    fields = dict(server_url=cp.url, server_public_key=cp.public_key_b64,
                  registry_url="registry.test:5000", **new_identity())
    fields["integrity"] = seal(**fields)
    env.write_config(**fields)
    return fields
