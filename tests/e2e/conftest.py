"""Fixtures of the end-to-end lane: the real agent, the development control plane in
process, the macOS stand-ins first on PATH, and (for the Docker tests) the real engine.

    machine.run("status")                 # CompletedProcess, text, stdin from /dev/null
    device = machine.enrol()              # init --token ... ; returns the device ID
    machine.wait_heartbeats(2)            # the device's snapshot once it has sent 2
    cmd = machine.command("exec", {...})  # queued, signed; returns the completed record
"""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DEVSERVER_DIR = REPO / "devserver"
STANDINS_DIR = REPO / "devtools" / "macos"
sys.path.insert(0, str(DEVSERVER_DIR))

from devplane import DevServer  # noqa: E402

sys.path.insert(0, str(REPO / "tests"))
from private_binary import private_binary  # noqa: E402
from blackbox.waiting import HANG  # noqa: E402


def pytest_collection_modifyitems(config, items):
    # The lane plays a Mac on Linux: its stand-ins report this machine's figures from /proc.
    if sys.platform == "darwin":
        skip = pytest.mark.skip(reason="the end-to-end lane stands in for a Mac on Linux (its "
                                "stand-ins read /proc); on a Mac scripts/mac-check runs the "
                                "real agent")
        for item in items:
            item.add_marker(skip)


TOKEN = "e2e-setup-token"
DEMO_IMAGE = "velmaron-demo/busybox:latest"
NOT_BUILT = "error: not implemented\n"


class Machine:
    """This machine as the agent sees it in the lane: its own HOME, the stand-ins first on
    PATH, everything else (docker, df, sh, grep) the machine's own."""

    def __init__(self, root, binary, server):
        self.root = Path(root)
        self.binary = Path(binary)
        self.server = server
        self.home = self.root / "home"
        self.home.mkdir(parents=True)
        (self.root / "tmp").mkdir()
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.root / "tmp"), LANG="C.UTF-8",
                        PATH="%s:%s" % (STANDINS_DIR, os.environ.get("PATH", "/usr/bin:/bin")))
        self.device_id = None
        # Where Docker Desktop 4.18 and later puts docker on a Mac: outside launchd's PATH,
        # which is all the daemon starts with.
        docker = shutil.which("docker")
        if docker:
            (self.home / ".docker" / "bin").mkdir(parents=True)
            (self.home / ".docker" / "bin" / "docker").symlink_to(docker)

    @property
    def plist(self):
        return self.home / "Library" / "LaunchAgents" / "com.velmaron.daemon.plist"

    @property
    def daemon_log(self):
        return self.home / "Library" / "Logs" / "velmaron" / "velmaron.err.log"

    def run(self, *args, timeout=HANG, check_built=True):
        if not os.access(self.binary, os.X_OK):
            pytest.fail("velmaron binary not found at %s (build it, or set VELMARON_BIN)"
                        % self.binary)
        done = subprocess.run([str(self.binary), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=self.env, cwd=self.home,
                              timeout=timeout)
        if check_built and done.stderr == NOT_BUILT:
            pytest.skip("velmaron %s is not built yet" % args[0])
        return done

    def tool(self, *argv, timeout=HANG):
        return subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=self.env, cwd=self.home, timeout=timeout)

    def enrol(self):
        done = self.run("init", "--token", TOKEN, "--server", self.server.url,
                        "--agree-to-terms")
        assert done.returncode == 0, done
        config = json.loads((self.home / ".velmaron" / "config.json").read_text())
        self.device_id = config["device_id"]
        return self.device_id

    def device(self):
        with self.server.state.lock:
            return dict(self.server.state.devices[self.device_id])

    def wait_heartbeats(self, count, timeout=30 + HANG):
        """The device's last snapshot once it has sent at least `count` heartbeats: one
        heartbeat interval, then a hang guard."""
        deadline = time.monotonic() + timeout
        while True:
            device = self.device()
            if device["Heartbeats"] >= count:
                return device["LastSnapshot"]
            self.skip_unbuilt_daemon()
            if time.monotonic() > deadline:
                raise AssertionError("%d heartbeat(s) after %ss; daemon log:\n%s"
                                     % (device["Heartbeats"], timeout, self.log_text()))
            time.sleep(0.2)

    def command(self, type_, payload, timeout=HANG):
        """Queues a signed command for the device and returns its record once completed."""
        command_id = self.server.state.queue(self.device_id, type_, payload)
        return self.wait_command(command_id, timeout)

    def wait_command(self, command_id, timeout=HANG):
        deadline = time.monotonic() + timeout
        while True:
            record = self.server.state.command_view(command_id)
            if record["State"] == "completed":
                return record
            self.skip_unbuilt_daemon()
            if time.monotonic() > deadline:
                raise AssertionError("command %s still %s after %ss; daemon log:\n%s"
                                     % (command_id, record["State"], timeout, self.log_text()))
            time.sleep(0.2)

    def skip_unbuilt_daemon(self):
        if self.log_text().startswith(NOT_BUILT):
            pytest.skip("velmaron daemon is not built yet")

    def log_text(self):
        return self.daemon_log.read_text() if self.daemon_log.exists() else "(no daemon log)"

    def stop_daemon(self):
        if self.plist.exists():
            self.tool(str(STANDINS_DIR / "launchctl"), "bootout", "gui/%d" % os.getuid(),
                      str(self.plist))
        # Whatever way it was loaded, removing the stand-in's state ends the job.
        shutil.rmtree(self.home / ".launchctl-standin", ignore_errors=True)


@pytest.fixture(scope="session")
def velmaron_bin():
    with private_binary(os.environ.get("VELMARON_BIN") or REPO / "build" / "default" / "velmaron") \
            as binary:
        yield binary


def _server():
    return DevServer(tokens=[TOKEN]).start()


@pytest.fixture
def devserver():
    server = _server()
    yield server
    server.stop()


@pytest.fixture
def machine(tmp_path, velmaron_bin, devserver):
    m = Machine(tmp_path, velmaron_bin, devserver)
    yield m
    m.stop_daemon()


@pytest.fixture(scope="session")
def docker_engine():
    """Skips unless a Docker engine answers and holds the demo image."""
    if not shutil.which("docker"):
        pytest.skip("real-Docker lane: no docker command (run scripts/docker-engine start)")
    info = subprocess.run(["docker", "info"], capture_output=True, text=True, timeout=HANG)
    if info.returncode != 0:
        pytest.skip("real-Docker lane: no Docker engine answers (run scripts/docker-engine "
                    "start): %s" % (info.stderr.strip().splitlines() or ["?"])[-1])
    image = subprocess.run(["docker", "image", "inspect", DEMO_IMAGE], capture_output=True,
                           timeout=HANG)
    if image.returncode != 0:
        pytest.skip("real-Docker lane: image %s missing (run scripts/docker-engine start)"
                    % DEMO_IMAGE)


@pytest.fixture(scope="module")
def docker_machine(tmp_path_factory, velmaron_bin, docker_engine):
    """An enrolled machine with its daemon running, shared by one module's Docker tests."""
    server = _server()
    m = Machine(tmp_path_factory.mktemp("docker-machine"), velmaron_bin, server)
    try:
        m.enrol()
        m.wait_heartbeats(2)  # the daemon's own, after the enrolment's check
        yield m
    finally:
        m.stop_daemon()
        with server.state.lock:
            containers = [s["Container"] for s in server.state.services.values()]
        if containers:
            subprocess.run(["docker", "rm", "-f", *containers], capture_output=True, timeout=HANG)
        server.stop()
