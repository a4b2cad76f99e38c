"""scripts/mac-check run whole (--install --enrol --json) on a simulated Mac: the real release in
dist/ (scripts/release 0.0.0-ci), Apple's tools replaced by the stand-ins in macos-standins/
(which print their real formats and read the real files), the Linux build of the same commit
running wherever the Mac would run a slice of the universal program, the daemon under launchd's
rules, and the development control plane. Each run has a private mount namespace with its own
/usr/local, and its own home, so nothing of this machine changes.

The cases run three at a time (they mostly wait: for heartbeats, polls and launchd's throttle),
and each test then reads its own case's report."""

import json
import os
import shutil
import signal
import struct
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from scriptmodule import SCRIPTS

REPO = SCRIPTS.parent
SCRIPT = SCRIPTS / "mac-check"
STANDINS = Path(__file__).resolve().parent / "macos-standins"
DIST = Path(os.environ.get("VELMARON_MAC_RELEASE", REPO / "dist"))
# A whole run takes a few minutes here, most of it the daemon's own timers; the limit only
# guards against a hang, far above what a loaded machine stretches that to.
TIME_LIMIT = 600

# Homebrew's /usr/local/bin on an Intel Mac: the user's, group admin, 0775.
HOMEBREW_OWNER = (501, 80, 0o775)

# (case, processor, injected fault, the checks that must FAIL: its own, and for a daemon that
# outlives bootout also uninstall, which must not call a running daemon removed)
FAULTS = [
    ("missing slice", "arm64", "lipo-no-arm64", {"slices"}),
    ("wrong bom mode", "x86_64", "bom-mode", {"bom"}),
    ("installer changes a folder", "x86_64", "installer-chown", {"folders"}),
    ("bootout leaves the daemon", "arm64", "bootout-leaves-daemon", {"bootout", "uninstall"}),
    ("plist uninstall cannot remove", "x86_64", "plist-immutable", {"uninstall"}),
]
# The checks only an enrolment reaches; a fault that fails none of them runs without --enrol.
ENROL_CHECKS = {"bootout", "uninstall"}
# What a healthy Mac skips: no Docker Desktop on either; the Intel Mac (macOS 11) cannot run the
# arm64 slice and has no Background Items.
HEALTHY_SKIPS = {
    "arm64": {"docker"},
    "x86_64": {"docker", "runs (arm64)", "same version", "background item"},
}


def release_version():
    packages = sorted(DIST.glob("velmaron-*.pkg"))
    if not packages:
        pytest.skip("no release package in %s (scripts/release 0.0.0-ci writes one)" % DIST)
    return packages[0].name[len("velmaron-"):-len(".pkg")]


def linux_build(version):
    """The Linux program of this commit with the release's version: it runs for each slice. Built
    as the versioned lane builds (its objects come from ccache), with the release's version."""
    if os.environ.get("STANDIN_PROGRAM"):
        return Path(os.environ["STANDIN_PROGRAM"])
    build = REPO / "build" / "fakemac"
    git = lambda *a: subprocess.run(["git", *a], cwd=REPO, capture_output=True, text=True,
                                    check=True).stdout.strip()
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVELMARON_TESTS=OFF",
                    "-DVELMARON_WERROR=ON", "-DVELMARON_VERSION=" + version,
                    "-DVELMARON_COMMIT=" + git("rev-parse", "--short", "HEAD"),
                    "-DVELMARON_DATE=" + git("log", "-1", "--format=%cs")],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "velmaron", "-j", str(os.cpu_count())],
                   check=True, capture_output=True)
    return build / "velmaron"


def sections(data, wanted):
    """{name: (offset, size)} of an ELF64 file's sections named in WANTED."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    size, count, names = struct.unpack_from("<HHH", data, 0x3A)
    section = lambda i: struct.unpack_from("<IIQQQQ", data, shoff + i * size)
    names_at = section(names)[4]
    found = {}
    for i in range(count):
        name, _, _, _, offset, length = section(i)
        name = data[names_at + name:].split(b"\0", 1)[0].decode()
        if name in wanted:
            found[name] = (offset, length)
    return found


def arm64_build(program, folder):
    """The same program naming itself arm64, as the arm64 slice does. Its processor's name,
    "amd64", is a constant the compiler keeps as a string and copies into strings with
    immediate stores ("amd6", then "4"); "arm64" differs in the same bytes, so each of those
    becomes "arm6". Only string data and movl immediates (opcode C7) are changed."""
    data = bytearray(program.read_bytes())
    places = sections(data, {".text", ".rodata"})
    start, length = places[".rodata"]
    hits = [start + i + 1 for i in range(length) if data[start + i:start + i + 7] == b"\0amd64\0"]
    assert len(hits) == 1, "the Linux build does not name its processor once among its strings"
    start, length = places[".text"]
    at = data.find(b"amd6", start, start + length)
    while at >= 0:
        assert 0xC7 in data[at - 4:at - 1], "\"amd6\" in the code, not as a movl immediate"
        hits.append(at)
        at = data.find(b"amd6", at + 4, start + length)
    for at in hits:
        data[at:at + 4] = b"arm6"
    patched = folder / "velmaron-as-arm64"
    patched.write_bytes(data)
    patched.chmod(0o755)
    return patched


def run_processes(marker):
    """Pids of the processes a run left: each carries its run's marker in its environment."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker in (entry / "environ").read_bytes().split(b"\0"):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def settled(marker, seconds=8):
    """The processes still there after SECONDS (launchd stops a job after bootout returns)."""
    end = time.monotonic() + seconds
    while run_processes(marker) and time.monotonic() < end:
        time.sleep(0.2)
    left = run_processes(marker)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


class Run:
    """One simulated Mac running mac-check."""

    def __init__(self, root, name, machine, faults, programs, enrol=True):
        self.root = root / name.replace(" ", "-")
        self.home, self.usr_local = self.root / "home", self.root / "usr-local"
        for d in (self.home, self.usr_local, self.root / "state", self.root / "tmp"):
            d.mkdir(parents=True)
        if machine == "x86_64":
            uid, gid, mode = HOMEBREW_OWNER
            (self.usr_local / "bin").mkdir()
            os.chown(self.usr_local / "bin", uid, gid)
            (self.usr_local / "bin").chmod(mode)
        self.marker = ("STANDIN_RUN=%s" % self.root).encode()
        env = {"PATH": "%s:/usr/bin:/bin:/usr/sbin:/sbin" % STANDINS, "HOME": str(self.home),
               "TMPDIR": str(self.root / "tmp"), "USER": "root", "LANG": "C",
               "STANDIN_RUN": str(self.root), "STANDIN_MACHINE": machine,
               "STANDIN_STATE": str(self.root / "state"), "STANDIN_FAULTS": faults,
               "STANDIN_PROGRAM": str(programs[0]), "STANDIN_PROGRAM_ARM64": str(programs[1]),
               "STANDIN_HOST_MOUNTS": os.readlink("/proc/self/ns/mnt")}
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             'mount --bind "$0" /usr/local && exec "$@"', str(self.usr_local),
             str(SCRIPT), "--release", str(DIST), "--install", *(["--enrol"] if enrol else []),
             "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.root)
        self.report = self.left = None

    def finish(self):
        try:
            out, err = self.process.communicate(
                timeout=max(1, TIME_LIMIT - (time.monotonic() - self.started)))
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        self.status, self.stderr = self.process.returncode, err.decode(errors="replace")
        self.took = time.monotonic() - self.started
        self.left = settled(self.marker)
        try:
            self.report = json.loads(out)
        except ValueError:
            self.report = {"checks": [], "unparsed": out.decode(errors="replace")}
        self.checks = {c["name"]: c for c in self.report["checks"]}

    def named(self, status):
        return {name for name, c in self.checks.items() if c["status"] == status}

    def why(self):
        return "\n".join(["exit %s after %d s; left running: %s" % (self.status, self.took, self.left),
                          self.stderr[-2000:]] +
                         ["%s %s: %s (expected %s)" % (c["status"], c["name"], c["saw"], c.get("expected", ""))
                          for c in self.report["checks"] if c["status"] != "ok"])


def wait_for_polls(run, seconds=240):
    """Waits until the daemon polls the control plane (midway through enrolment)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and run.process.poll() is None:
        for log in (run.root / "tmp").glob("mac-check.*/devserver.log"):
            try:
                if "GET /api/daemon/commands" in log.read_text(errors="replace"):
                    return True
            except OSError:
                pass
        time.sleep(0.5)
    return False


@pytest.fixture(scope="module")
def mac(tmp_path_factory):
    """Every case's finished run, by case name. Three run at a time: more, and the figures'
    tools (each a Python stand-in) queue for the two processors long enough to miss their
    time limits."""
    version = release_version()
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True).returncode:
        pytest.skip("no private mount namespace here (unshare --mount is refused; it needs root)")
    # The interrupt case needs mac-check to act on SIGINT. A suite started in the background
    # of a non-interactive shell inherits SIGINT ignored and hands that down to every program
    # it starts, where a shell cannot trap it: mac-check then ran on to exit 0. With Python's
    # own handler here, each program starts with the default action, as from a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    root = tmp_path_factory.mktemp("simulated-mac")
    program = linux_build(version)
    programs = (program, arm64_build(program, root))

    def healthy(machine):
        run = Run(root, "healthy " + machine, machine, "", programs)
        run.finish()
        return run

    def faulty(name, machine, fault, checks):
        # A fault in the release or the package needs no enrolment to show.
        run = Run(root, name, machine, fault, programs, enrol=bool(checks & ENROL_CHECKS))
        run.finish()
        return run

    def interrupted():
        run = Run(root, "interrupt", "arm64", "", programs)
        run.polled = wait_for_polls(run)
        # When the signal went, and whether mac-check was still running then: a run that
        # ends 0 regardless needs both to tell a late signal from a lost one.
        run.signalled = "SIGINT sent %.1f s in, mac-check %s" % (
            time.monotonic() - run.started, "running" if run.process.poll() is None else "ended")
        run.process.send_signal(signal.SIGINT)
        run.finish()
        return run

    jobs = {machine: (healthy, machine) for machine in ("arm64", "x86_64")}
    jobs.update({f[0]: (faulty, *f) for f in FAULTS if f[3] & ENROL_CHECKS})
    jobs["interrupt"] = (interrupted,)
    jobs.update({f[0]: (faulty, *f) for f in FAULTS if not f[3] & ENROL_CHECKS})
    with ThreadPoolExecutor(max_workers=3) as pool:
        futures = {name: pool.submit(*job) for name, job in jobs.items()}
        return {name: future.result() for name, future in futures.items()}


@pytest.mark.parametrize("machine", ["arm64", "x86_64"])
def test_a_healthy_mac_passes_every_check(mac, machine):
    run = mac[machine]
    assert run.status == 0 and run.named("FAIL") == set(), run.why()
    assert run.named("skip") == HEALTHY_SKIPS[machine], run.why()
    assert run.left == [], run.why()
    assert run.checks["heartbeat figures"]["saw"].startswith(
        "darwin/%s," % ("arm64" if machine == "arm64" else "amd64")), run.why()


@pytest.mark.parametrize("case,checks", [(f[0], f[3]) for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_an_injected_fault_fails_its_own_check_and_leaves_nothing_running(mac, case, checks):
    run = mac[case]
    assert run.status == 1 and run.named("FAIL") == checks, run.why()
    assert run.left == [], run.why()


def test_an_interrupt_midway_through_enrolment_leaves_nothing_but_the_install(mac):
    run = mac["interrupt"]
    assert run.polled, "the daemon never polled before the interrupt: " + run.why()
    assert run.status == 130, run.signalled + "\n" + run.why()
    assert run.left == [], run.why()
    assert (run.usr_local / "bin" / "velmaron").is_file()
    # The home had nothing: enrolment's folders go with what was in them.
    assert list(run.home.iterdir()) == [], run.why()
    assert list((run.root / "tmp").iterdir()) == [], run.why()
