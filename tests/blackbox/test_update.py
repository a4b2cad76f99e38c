"""velmaron update: the version check, the download, the trial run and the replacement of the
executable, the kept previous program and the rollback to it.

The default build is version "dev", which never replaces itself. Replacing needs a second
build with version 1.0.0 (scripts/test builds it into build/versioned and names it in
VELMARON_VERSIONED_BIN); each test runs a private copy of it so the build tree is never
touched. What the control plane hands out is a real program of this machine, compiled once per
session, that answers `version` as each test tells it to."""

import itertools
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

import pytest

from conftest import MACOS
from fakecp import Answer, FakeControlPlane
from procstat import command_lines
from timeline import TOOL_START, WAKE
from waiting import HANG, until

NAME = "velmaron-darwin-amd64"
DOWNLOAD = "/download/" + NAME
DEFAULT_HOST = "control.velmaron.io:443"  # the build's default control-plane address

# A script that runs, padded past the size the agent holds in memory before it starts writing:
# what a hostile server once got installed in place of the program.
SCRIPT = b"#!/bin/sh\necho new program\nexit 0\n" + b"#" * (3 << 20) + b"\n"
TEAM = "AB12CD34EF"

# The release stand-in: it prints the line after the marker and exits with the digit before
# it; with "h" in the digit's place it starts a child and both wait forever, with "p" it waits
# forever alone, with "e" it
# prints its working directory, the names in its environment and whether its input is empty.
# The character after the digit says what it leaves behind: a child that keeps its output
# open ("b"), one that let go of it ("d"), or one it waited for ("w"). The marker's space is
# patched per test. Padding makes it larger than what the agent holds in memory before it
# writes.
RELEASE_SOURCE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
static volatile const char behaviour[256] = "@@PLAN@@0 velmaron 2.0.0 (test) built now";
static volatile const char padding[3 << 20] = {1};
int main(void) {
  char text[256], cwd[4096];
  for (int i = 0; i < 256; ++i) text[i] = behaviour[i];
  text[255] = 0;
  if (text[8] == 'h' || text[8] == 'p') {
    if (text[8] == 'h') fork();
    for (;;) pause();
  }
  if (text[8] == 'e') {
    printf("velmaron 0.0.0 (%s", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (char **e = environ; *e; ++e) printf(" %.*s", (int)strcspn(*e, "="), *e);
    printf(" stdin:%s) built now\n", read(0, cwd, 1) == 0 ? "empty" : "data");
    return 0;
  }
  if (text[9] != ' ') {
    pid_t child = fork();
    if (child == 0) {
      if (text[9] == 'w') _exit(0);
      if (text[9] == 'd') {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
      }
      for (;;) pause();
    }
    if (text[9] == 'w') waitpid(child, 0, 0);
  }
  printf("%s\n", text + 10);
  return text[8] - '0' + padding[0] - 1;
}
"""
MARKER = b"@@PLAN@@"


def elf_header(machine, cls=2):
    """The start of an ELF program (PIE) for `machine`, padded to a page."""
    head = b"\x7fELF" + bytes([cls, 1, 1]) + bytes(9) + struct.pack("<HHI", 3, machine, 1)
    return head.ljust(4096, b"\0")


def macho_header(cpu):
    """The start of a thin 64-bit Mach-O program for `cpu`, padded to a page."""
    return struct.pack("<IIII", 0xFEEDFACF, cpu, 3, 2).ljust(4096, b"\0")


@pytest.fixture(scope="session")
def release_program(tmp_path_factory):
    """release_program(line, exit=0) -> the bytes of a program that prints `line` for
    `version` and exits with `exit`; release_program(hang=True) -> one that never answers,
    with a child of its own, hang="alone" -> without;
    child="b", "d" or "w" -> one that starts a child as RELEASE_SOURCE says;
    surroundings=True -> one that describes where it runs."""
    build = tmp_path_factory.mktemp("release")
    (build / "release.c").write_text(RELEASE_SOURCE)
    subprocess.run(["cc", "-O1", "-o", str(build / "release"), str(build / "release.c")],
                   check=True)
    program = (build / "release").read_bytes()
    at = program.index(MARKER)

    def make(line="velmaron 2.0.0 (test) built now", exit=0, hang=False, child=" ",
             surroundings=False):
        mode = (b"p" if hang == "alone" else b"h" if hang else b"e" if surroundings
                else b"%d" % exit)
        plan = MARKER + mode + child.encode() + line.encode()
        assert len(plan) < 256
        return program[:at] + plan.ljust(256, b"\0") + program[at + 256:]
    return make


@pytest.fixture
def new_program(release_program):
    """Release 2.0.0 as the control plane announces it."""
    return release_program()


@pytest.fixture
def versioned(env, cp):
    """A copy of the 1.0.0 build in its own directory, configured for the fake control plane."""
    if MACOS:
        pytest.skip("the releases served here are patched copies of a program compiled by the "
                    "test: on macOS a patched arm64 program no longer matches its signature and "
                    "is killed, and an Apple build asks the real codesign about each download")
    source = os.environ.get("VELMARON_VERSIONED_BIN")
    if not source:
        pytest.skip("VELMARON_VERSIONED_BIN is unset: no build with a release version to update")
    dest = env.root / "app" / "velmaron"
    dest.parent.mkdir()
    shutil.copy2(source, dest)
    env.write_config(server_url=cp.url)
    return dest


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name != "velmaron")


@pytest.fixture
def loaded(tools):
    """launchd has the agent loaded."""
    tools.on("launchctl", ["list", "com.velmaron.daemon"],
             stdout='{\n\t"Label" = "com.velmaron.daemon";\n\t"PID" = 4242;\n};\n')


def restart_hint():
    return ("Restart the daemon to use it: launchctl kickstart -k gui/%d/com.velmaron.daemon\n"
            % os.getuid())


# The exact text is compared first: a development build told "dev" is up to date. Nothing
# else is compared, so any other text is only shown, escaped.
@pytest.mark.parametrize("announced,shown", [
    ("1.2.3", "Running dev build. Latest release: 1.2.3\nDownload from: {url}/software\n"),
    ("dev", "Already up to date (dev).\n"),
    ("nightly", "Running dev build. Latest release: nightly\nDownload from: {url}/software\n"),
    ("1.0\x1b[2J", "Running dev build. Latest release: 1.0\\x1b[2J\n"
                   "Download from: {url}/software\n"),
])
def test_dev_build_shows_the_release_and_downloads_nothing(env, run, cp, announced, shown):
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", body={"version": announced, "other": 1})
    r = run("update")
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: dev\nChecking for updates...\n"
                        + shown.format(url=cp.url))
    assert r.stderr == ""
    assert [q.path for q in cp.requests()] == ["/api/version"]


@pytest.mark.parametrize("config", ["none", "tampered"])
def test_without_a_usable_configuration_the_default_server_is_asked(env, run, cp, config):
    if config == "tampered":
        env.write_config(server_url=cp.url, integrity="0" * 64)
    # The default client honours proxies: the fake control plane stands in as the proxy and
    # refuses the tunnel, which shows where the request was going without leaving the machine.
    cp.on("CONNECT", DEFAULT_HOST, Answer(403))
    r = run("update", extra_env={"https_proxy": cp.url, "HTTPS_PROXY": cp.url})
    assert r.returncode == 1, r
    assert r.stdout == "Current version: dev\nChecking for updates...\n"
    assert r.stderr.startswith("error: could not reach server: "), r
    assert r.stderr.count("\n") == 1, r
    assert [(q.method, q.path) for q in cp.requests()] == [("CONNECT", DEFAULT_HOST)]


NO_VERSION = "error: invalid response: no usable version in the answer"


# An answer without a version names no release on a development build either: it used to print
# "Latest release: " and exit 0.
@pytest.mark.parametrize("body", [{}, {"version": ""}, {"notes": "x"}],
                         ids=["empty-object", "empty-version", "other-key"])
def test_dev_build_refuses_an_answer_without_a_version(env, run, cp, body):
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", body=body)
    r = run("update")
    assert r.returncode == 1, r
    assert r.stdout == "Current version: dev\nChecking for updates...\n"
    assert r.stderr == NO_VERSION + "\n"
    assert [q.path for q in cp.requests()] == ["/api/version"]


@pytest.mark.parametrize("answer,message", [
    # A server error must not count as a new release to install, JSON body or not.
    (Answer(500, {"error": "database down"}),
     "error: invalid response: server returned 500 Internal Server Error\n"),
    (Answer(404, b""), "error: invalid response: server returned 404 Not Found\n"),
    (Answer(200, {"latest": "2.0.0"}), NO_VERSION + "\n"),
    (Answer(200, {"version": ""}), NO_VERSION + "\n"),
    (Answer(200, {"version": "latest"}), NO_VERSION + ': "latest"\n'),
    (Answer(200, {"version": "v2.0.0"}), NO_VERSION + ': "v2.0.0"\n'),
    (Answer(200, {"version": "2.0.0\n\x1b[2J"}), NO_VERSION + ': "2.0.0\\n\\x1b[2J"\n'),
    (Answer(200, {"version": 2}), None),
    (Answer(200, "<html>"), None),
], ids=["500-json", "404", "no-key", "empty", "word", "v-prefix", "controls", "number", "html"])
def test_an_answer_without_a_release_installs_nothing(run, cp, versioned, answer, message,
                                                      new_program):
    cp.on("GET", "/api/version", answer)
    cp.on("GET", DOWNLOAD, body=new_program)
    r = run("update", binary=versioned)
    assert r.returncode == 1, r
    assert r.stdout == "Current version: 1.0.0 (unknown)\nChecking for updates...\n"
    if message:
        assert r.stderr == message
    else:
        assert r.stderr.startswith("error: invalid response: ") and r.stderr.count("\n") == 1, r
    assert cp.requests(DOWNLOAD) == []
    assert leftovers(versioned.parent) == []


def test_an_empty_answer_fails_at_decoding(env, run, cp):
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", Answer(200, b""))
    r = run("update")
    assert r.returncode == 1, r
    assert r.stderr.startswith("error: invalid response: ") and r.stderr.count("\n") == 1, r
    assert r.stderr != "error: invalid response: \n"  # the decoder's reason is shown


# Versions are ordered as semantic versions: only a newer one is installed unasked.
@pytest.mark.parametrize("announced,outcome", [
    ("1.0.0", "Already up to date (1.0.0).\n"),
    ("1.0", "Already up to date (1.0.0).\n"),
    ("1.0.0+build.7", "Already up to date (1.0.0).\n"),
    ("0.9.0", "Not updating: the control plane offers 0.9.0, older than 1.0.0.\n"),
    ("0.10.99", "Not updating: the control plane offers 0.10.99, older than 1.0.0.\n"),
    ("1.0.0-rc.2", "Not updating: the control plane offers 1.0.0-rc.2, older than 1.0.0.\n"),
])
def test_the_same_or_an_older_version_downloads_nothing(run, cp, versioned, new_program,
                                                        announced, outcome):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": announced})
    cp.on("GET", DOWNLOAD, body=new_program)
    r = run("update", binary=versioned)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == "Current version: 1.0.0 (unknown)\nChecking for updates...\n" + outcome
    assert cp.requests(DOWNLOAD) == []
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []


# Whatever sits at the fixed name earlier versions wrote to, a file left by an interrupted run
# or a link planted by another user, is neither written nor followed: the name is removed as a
# leftover, the link's target stays as it was.
@pytest.mark.parametrize("announced,flags,planted", [
    ("2.0.0", [], "file"),
    ("2.0.0", [], "link"),
    ("1.0.1-rc.1", [], None),  # a pre-release of a newer version is newer
    ("0.9.0", ["--allow-downgrade"], None),
])
def test_a_newer_release_replaces_the_executable_and_keeps_the_old_one(
        env, run, cp, versioned, release_program, loaded, announced, flags, planted):
    old = versioned.read_bytes()
    new_program = release_program("velmaron %s (test) built now" % announced)
    cp.on("GET", "/api/version", body={"version": announced})
    cp.on("GET", DOWNLOAD, body=new_program)
    fixed_name = versioned.parent / "velmaron.update"
    victim = env.root / "victim"
    victim.write_bytes(b"stale")
    os.chmod(victim, 0o600)
    if planted == "file":
        shutil.move(victim, fixed_name)
        victim = fixed_name
    elif planted == "link":
        fixed_name.symlink_to(victim)
    r = run("update", *flags, binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: 1.0.0 (unknown)\nChecking for updates...\n"
                        "Update available: 1.0.0 \u2192 %s\n"
                        "Downloading %s...\n"
                        "Updated to %s.\n" % (announced, NAME, announced)) + restart_hint()
    assert r.stderr == ""
    assert versioned.read_bytes() == new_program
    assert stat.S_IMODE(versioned.stat().st_mode) == 0o755
    previous = versioned.parent / "velmaron.previous"
    assert previous.read_bytes() == old
    assert stat.S_IMODE(previous.stat().st_mode) == 0o755
    assert leftovers(versioned.parent) == ["velmaron.previous"]
    if planted == "link":
        assert victim.read_bytes() == b"stale" and stat.S_IMODE(victim.stat().st_mode) == 0o600
    assert env.sh(shlex.quote(str(versioned)) + " version").stdout.startswith(
        "velmaron %s (" % announced)


def test_the_previous_program_kept_before_replaces_an_older_one(run, cp, versioned,
                                                                new_program):
    previous = versioned.parent / "velmaron.previous"
    previous.write_bytes(b"an older program")
    os.chmod(previous, 0o600)
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    old = versioned.read_bytes()
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert previous.read_bytes() == old
    assert stat.S_IMODE(previous.stat().st_mode) == 0o755


def test_the_daemon_is_told_about_only_when_loaded(run, cp, versioned, new_program, tools):
    tools.on("launchctl", ["list", "com.velmaron.daemon"], exit=113,
             stderr='Could not find service "com.velmaron.daemon" in domain for port\n')
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout.endswith("Updated to 2.0.0.\n"), r
    # Asked, never restarted.
    assert tools.calls("launchctl") == [["list", "com.velmaron.daemon"]]


def test_a_previous_program_that_cannot_be_kept_stops_the_update(run, cp, versioned,
                                                                 new_program):
    old = versioned.read_bytes()
    blocker = versioned.parent / "velmaron.previous"
    blocker.mkdir()
    (blocker / "something").write_text("x")
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    r = run("update", binary=versioned)
    assert r.returncode == 1, r
    assert r.stderr.startswith("error: could not keep the previous version: rename "), r
    assert r.stderr.count("\n") == 1, r
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == ["velmaron.previous"]
    assert [p.name for p in blocker.iterdir()] == ["something"]


@pytest.mark.parametrize("answer,message", [
    (Answer(404, b"not here"), "error: download failed (HTTP 404)\n"),
    # An error page larger than what is held in memory has already reached the disk.
    (Answer(503, b"x" * (2 << 20)), "error: download failed (HTTP 503)\n"),
    # An empty file in place of the program would leave nothing that can start.
    (Answer(200, b""), "error: download failed: downloaded file is empty\n"),
])
def test_a_failed_download_leaves_the_old_executable(run, cp, versioned, answer, message):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, answer)
    r = run("update", binary=versioned)
    assert r.returncode == 1, r
    assert r.stdout.endswith("Update available: 1.0.0 \u2192 2.0.0\nDownloading %s...\n" % NAME)
    assert r.stderr == message
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []


@pytest.mark.parametrize("size", [100, 2 << 20])
def test_an_interrupted_download_removes_the_partial_file(run, cp, versioned, size):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (size * 2)
    cp.on("GET", DOWNLOAD, Answer(raw=head + b"x" * size))
    r = run("update", binary=versioned)
    assert r.returncode == 1, r
    assert r.stderr.startswith("error: download interrupted: ") and r.stderr.count("\n") == 1, r
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []


def test_a_download_that_cannot_be_fetched(run, cp, versioned):
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, Answer(close=True))
    r = run("update", binary=versioned)
    assert r.returncode == 1, r
    assert r.stderr.startswith("error: download failed: ") and r.stderr.count("\n") == 1, r
    assert leftovers(versioned.parent) == []


def test_an_unwritable_directory_asks_for_sudo(env, cp, versioned, new_program):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    os.chmod(versioned.parent, 0o555)
    try:
        # root writes anywhere; without the capability to override permissions it does not.
        prefix = "/usr/bin/setpriv --bounding-set -dac_override,-dac_read_search " \
            if os.geteuid() == 0 else ""
        r = env.sh(prefix + shlex.quote(str(versioned)) + " update")
    finally:
        os.chmod(versioned.parent, 0o755)
    assert r.returncode == 1, r
    # The temporary file's name is random, so that nobody can plant it in advance.
    assert re.fullmatch(r"error: cannot write to %s\.update-[0-9a-f]{16} \(try with sudo\)\n"
                        % re.escape(str(versioned)), r.stderr), r
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []


def refused(r, versioned, old, message):
    assert r.returncode == 1, r
    assert r.stdout.endswith("Update available: 1.0.0 \u2192 2.0.0\nDownloading %s...\n" % NAME)
    assert r.stderr == message
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []


# -- only a program for this machine ------------------------------------------------

def truncated(release_program, cut):
    """The release stand-in cut short at `cut`: a byte count, "phdrs" (half the program-header
    table) or "half" (half the file)."""
    program = release_program()
    if cut == "half":
        cut = len(program) // 2
    elif cut == "phdrs":
        phoff, = struct.unpack_from("<Q", program, 32)
        phentsize, phnum = struct.unpack_from("<HH", program, 54)
        cut = phoff + phentsize * phnum // 2
    return program[:cut]


@pytest.mark.parametrize("body", [
    SCRIPT,
    b"#!/bin/sh\necho small\n",
    b"<html><body>Moved</body></html>",
    macho_header(0x01000007),  # the macOS program, on a build that runs ELF programs
    elf_header(183),  # aarch64
    elf_header(62, cls=1),  # a 32-bit program
    elf_header(62)[:18],  # cut short
    20, 64, "phdrs", 4096, "half",
], ids=["script", "small-script", "html", "mach-o", "other-machine", "32-bit", "truncated",
        "first-20-bytes", "elf-header-only", "half-the-program-headers", "first-page",
        "first-half"])
def test_a_download_that_is_not_a_program_for_this_machine(run, cp, versioned, release_program,
                                                            body):
    if not isinstance(body, bytes):
        body = truncated(release_program, body)
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=body)
    r = run("update", binary=versioned)
    refused(r, versioned, old, "error: download failed: not an executable for this machine\n")


# -- only a program that runs as the version announced ---------------------------------

NOT_RUNNING = "error: download failed: the downloaded program does not run as version 2.0.0: "


@pytest.mark.parametrize("line,exit,reason", [
    ("velmaron 2.0.0 (test) built now", 1, "exit status 1"),
    ("velmaron 2.0.1 (test) built now", 0, '"velmaron 2.0.1 (test) built now"'),
    ("velmaron 2.0.0-rc.1 (test) built now", 0, '"velmaron 2.0.0-rc.1 (test) built now"'),
    ("velmaron 2.0.0", 0, '"velmaron 2.0.0"'),
    ("\x1b]0;owned\x07velmaron 2.0.0 (", 0, '"\\x1b]0;owned\\avelmaron 2.0.0 ("'),
    ("", 0, '""'),
], ids=["exits-1", "other-version", "pre-release", "no-commit", "controls", "silent"])
def test_a_download_that_does_not_run_as_the_announced_version(run, cp, versioned,
                                                               release_program, line, exit,
                                                               reason):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=release_program(line, exit=exit))
    r = run("update", binary=versioned)
    refused(r, versioned, old, NOT_RUNNING + reason + "\n")


def running_from(directory):
    """The processes whose command line names a file in `directory`."""
    return [pid for pid, command in command_lines().items()
            if str(directory).encode() + b"/" in command]


def assert_nothing_left_running_from(directory):
    """A killed program and the child it started are gone with their group. Each of them
    waits forever, so the bound only guards against a hang; how soon they go is the system's
    business once they are signalled."""
    until(lambda: running_from(directory) == [], what="nothing running from %s" % directory)


def test_a_download_that_hangs_is_killed_at_10_seconds(run, cp, versioned, release_program):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=release_program(hang=True))
    r = run("update", binary=versioned)
    refused(r, versioned, old, NOT_RUNNING + "no answer within 10s\n")
    # The 10 s run from the trial's start, after the download; then it is killed and the
    # update ends.
    download = cp.requests(DOWNLOAD)[0]
    assert 10 <= r.ended - download.ended <= 10 + TOOL_START + WAKE, r
    assert_nothing_left_running_from(versioned.parent)


# SIGKILL leaves the update no moment to end its trial; where the system can tie the trial to
# the update (Linux), the system ends it. It used to run on past its 10 s limit, after the next
# update and after uninstall. What the trial starts itself is not tied (docs/security.md).
def test_a_killed_updates_trial_dies_with_it(env, cp, versioned, release_program):
    if not sys.platform.startswith("linux"):
        pytest.skip("only Linux can tie a child to its parent (macOS has no parent-death signal)")
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=release_program(hang="alone"))
    bg = env.start("update", binary=versioned)
    deadline = time.monotonic() + HANG
    while not (trial := [p for p in running_from(versioned.parent) if p != bg.pid]):
        assert time.monotonic() < deadline, bg.stderr
        time.sleep(0.05)
    time.sleep(0.5)  # well into the trial, far from its limit
    bg.signal(signal.SIGKILL)
    r = bg.wait()
    assert r.returncode == -signal.SIGKILL, r
    # The kernel ends it with its parent; left running, it would outlast any wait.
    until(lambda: running_from(versioned.parent) == [], what="the trial %r gone" % trial)


# -- nothing left behind --------------------------------------------------------------

LEFT_RUNNING = "error: download failed: the downloaded program left processes running\n"


# What the trial starts dies with it when it exits, and a program that leaves anything running
# is refused whatever it printed, at once rather than at the time limit; a child it waited for
# is no leftover.
@pytest.mark.parametrize("child,line,refusal", [
    ("b", "velmaron 2.0.0 (test) built now", LEFT_RUNNING),
    ("d", "velmaron 2.0.0 (test) built now", LEFT_RUNNING),
    ("d", "velmaron 2.0.1 (test) built now", LEFT_RUNNING),
    ("w", "velmaron 2.0.0 (test) built now", None),
], ids=["holds-output", "detached", "detached-other-version", "waited-for"])
def test_the_trial_leaves_nothing_running(run, cp, versioned, release_program, child, line,
                                          refusal):
    old = versioned.read_bytes()
    program = release_program(line, child=child)
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=program)
    r = run("update", binary=versioned)
    # Ended by what it left behind, before the trial's own 10 s limit.
    assert r.ended - cp.requests(DOWNLOAD)[0].ended < 10, r
    if refusal:
        refused(r, versioned, old, refusal)
    else:
        assert r.returncode == 0, r
        assert versioned.read_bytes() == program
    assert running_from(versioned.parent) == []


# The trial runs in the root folder, with no input and only PATH, HOME and LANG of the
# environment (the tests set TMPDIR, TZ, USER and LOGNAME too).
def test_the_trial_runs_apart_from_the_caller(run, cp, versioned, release_program):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=release_program(surroundings=True))
    r = run("update", binary=versioned)
    refused(r, versioned, old,
            NOT_RUNNING + '"velmaron 0.0.0 (/ PATH HOME LANG stdin:empty) built now"\n')


def temporary_files(directory):
    return [p for p in directory.iterdir() if p.name.startswith("velmaron.update-")]


# Ctrl-C (SIGINT to the whole foreground group; the trial has a group of its own), SIGTERM or
# SIGHUP during the trial or the download: the trial's group is ended, the temporary file
# removed, and the exit status is the signal's, after one line.
@pytest.mark.parametrize("sig,to_group,during", [
    (signal.SIGINT, True, "trial"),
    (signal.SIGTERM, False, "trial"),
    (signal.SIGHUP, False, "trial"),
    (signal.SIGINT, True, "download"),
    (signal.SIGTERM, False, "download"),
], ids=["ctrl-c-trial", "sigterm-trial", "sighup-trial", "ctrl-c-download",
        "sigterm-download"])
def test_an_interrupted_update_leaves_nothing_behind(env, cp, versioned, release_program, sig,
                                                    to_group, during):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    if during == "trial":
        cp.on("GET", DOWNLOAD, body=release_program(hang=True))
    else:
        # 2 MiB arrive (past what is held in memory, so the file exists), then nothing more.
        program = release_program()
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(program)
        cp.on("GET", DOWNLOAD, Answer(raw=[head, program[:2 << 20], 30]))
    bg = env.start("update", binary=versioned, own_group=True)
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        if during == "trial":
            ready = [p for p in running_from(versioned.parent) if p != bg.pid]
        else:
            ready = [p for p in temporary_files(versioned.parent) if p.stat().st_size >= 1 << 20]
        if ready:
            break
        time.sleep(0.05)
    assert ready, bg.stderr
    signalled = time.monotonic()
    if to_group:
        os.killpg(bg.pid, sig)
    else:
        bg.signal(sig)
    r = bg.wait()
    # The status and message below say that the signal ended it, not a limit of its own; the
    # bound only catches an update that lingers for seconds after the signal.
    assert time.monotonic() - signalled < 10, r
    assert r.returncode == 128 + sig, r
    assert r.stdout.endswith("Downloading %s...\n" % NAME), r
    assert r.stderr == "error: update interrupted\n", r
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []
    assert_nothing_left_running_from(versioned.parent)


# What a killed update (or one from before this rule) left beside the program is removed by the
# next update, also one that finds nothing to install, and by uninstall: files and links of
# exactly those names, the links themselves. Lookalikes, folders and pipes stay.
@pytest.mark.parametrize("command", ["update", "uninstall"])
def test_stale_temporary_files_are_removed(env, run, cp, versioned, tools, command):
    folder = versioned.parent
    victim = env.root / "victim"
    victim.write_bytes(b"kept")
    (folder / "velmaron.update").write_bytes(b"from an old version")
    (folder / "velmaron.update-0123456789abcdef").write_bytes(b"partial")
    os.chmod(folder / "velmaron.update-0123456789abcdef", 0o755)
    (folder / "velmaron.update-fedcba9876543210").symlink_to(victim)
    staying = ["velmaron.update-0123456789ABCDEF", "velmaron.update-0123456789abcde",
               "velmaron.updates", "other.update-0123456789abcdef"]
    for name in staying:
        (folder / name).write_bytes(b"not ours")
    (folder / "velmaron.update-00000000000000aa").mkdir()
    (folder / "velmaron.update-00000000000000aa" / "inside").write_bytes(b"x")
    os.mkfifo(folder / "velmaron.update-00000000000000bb")
    staying += ["velmaron.update-00000000000000aa", "velmaron.update-00000000000000bb"]
    cp.on("GET", "/api/version", body={"version": "1.0.0"})
    tools.on("launchctl", exit=5)
    r = run(command, binary=versioned)
    assert r.returncode == 0, r
    assert leftovers(folder) == sorted(staying)
    assert victim.read_bytes() == b"kept"
    assert (folder / "velmaron.update-00000000000000aa" / "inside").exists()


# Releases may live on another server, so the update's public requests follow redirects to
# other origins; what arrives there is checked like any download.
@pytest.mark.parametrize("served", ["program", "script"])
def test_the_download_follows_redirects_to_other_origins(run, cp, versioned, new_program,
                                                         served):
    old = versioned.read_bytes()
    cdn = FakeControlPlane()
    try:
        cp.on("GET", "/api/version", body={"version": "2.0.0"})
        cp.on("GET", DOWNLOAD, Answer(302, headers={"Location": cdn.url + "/r/1"}))
        cdn.on("GET", "/r/1", Answer(307, headers={"Location": "/files/velmaron"}))
        cdn.on("GET", "/files/velmaron", body=new_program if served == "program" else SCRIPT)
        r = run("update", binary=versioned)
        assert [q.path for q in cdn.requests()] == ["/r/1", "/files/velmaron"]
    finally:
        cdn.close()
    if served == "program":
        assert r.returncode == 0, r
        assert versioned.read_bytes() == new_program
        assert leftovers(versioned.parent) == ["velmaron.previous"]
    else:
        refused(r, versioned, old, "error: download failed: not an executable for this machine\n")


# A redirect's body is not read: one of 600 MiB, or one that never ends, is left unread and the
# redirect followed at once, by the version request as by the download.
@pytest.mark.parametrize("request_,body", [
    ("download", "600-mib"), ("download", "endless"), ("version", "endless")])
def test_a_redirects_body_is_not_read(run, cp, versioned, new_program, request_, body):
    sent = []

    def redirect(location):
        length = b"Content-Length: %d\r\n" % (600 << 20) if body == "600-mib" else b""
        yield b"HTTP/1.1 302 Found\r\nLocation: %s\r\n%s\r\n" % (location.encode(), length)
        chunk = b"<html>" + b"x" * ((1 << 20) - 6)
        for _ in (range(600) if body == "600-mib" else itertools.count()):
            sent.append(len(chunk))
            yield chunk

    if request_ == "version":
        cp.on("GET", "/api/version", Answer(raw=redirect("/api/version/latest")))
        cp.on("GET", "/api/version/latest", body={"version": "1.0.0"})
    else:
        cp.on("GET", "/api/version", body={"version": "2.0.0"})
        cp.on("GET", DOWNLOAD, Answer(raw=redirect("/files/velmaron")))
        cp.on("GET", "/files/velmaron", body=new_program)
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout.endswith("Already up to date (1.0.0).\n" if request_ == "version"
                             else "Updated to 2.0.0.\n"), r
    # What the server got into the socket before the agent hung up, not what it read: reading
    # the body would have taken all 600 MiB, or never ended.
    assert sum(sent) < 64 << 20, sum(sent)


@pytest.mark.parametrize("how", ["announced", "streamed"])
def test_a_download_larger_than_512_mib_is_abandoned(run, cp, versioned, how):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    limit = 512 << 20
    if how == "announced":
        # Refused at the announcement, before a byte reaches the disk.
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (limit + 1)
        cp.on("GET", DOWNLOAD, Answer(raw=[head, b"\x7fELF" + b"\0" * 60000, 30]))
    else:
        # No length announced: the bytes are counted as they come.
        piece = b"%x\r\n%s\r\n" % (1 << 20, b"\0" * (1 << 20))
        pieces = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
        pieces += [piece] * 513 + [30]
        cp.on("GET", DOWNLOAD, Answer(raw=pieces))
    r = run("update", binary=versioned)
    refused(r, versioned, old, "error: download failed: larger than 512 MiB\n")


# -- signed like this program --------------------------------------------------------

def display(team):
    """What `codesign -dv --verbose=2` writes on standard error for a signed program."""
    lines = ["Executable=/somewhere/velmaron", "Identifier=velmaron",
             "Format=Mach-O thin (x86_64)", "Signature size=8979"]
    if team != "not set":
        lines.append("Authority=Developer ID Application: Example Ltd (%s)" % team)
    lines += ["TeamIdentifier=%s" % team, "Sealed Resources=none"]
    return "\n".join(lines) + "\n"


UNSIGNED = dict(stderr="velmaron: code object is not signed at all\n", exit=1)


@pytest.mark.parametrize("running, verify, download, error", [
    (dict(stderr=display(TEAM)), {}, dict(stderr=display(TEAM)), None),
    # Unsigned or signed ad hoc: nothing to compare with, the download is not asked about.
    (UNSIGNED, None, None, None),
    (dict(stderr=display("not set")), None, None, None),
    (dict(stderr=display(TEAM)),
     dict(stderr="velmaron.update: a sealed resource is missing or invalid\n", exit=1), None,
     "velmaron.update: a sealed resource is missing or invalid"),
    (dict(stderr=display(TEAM)), dict(exit=1), None, "exit status 1"),
    (dict(stderr=display(TEAM)), {}, dict(stderr=display("EV1LTEAM00")),
     "team identifier EV1LTEAM00, expected " + TEAM),
    (dict(stderr=display(TEAM)), {}, dict(stderr=display("not set")),
     "team identifier not set, expected " + TEAM),
    (dict(stderr=display(TEAM)), {}, UNSIGNED, "team identifier not set, expected " + TEAM),
    # A signature that cannot be read is no proof of anything.
    (dict(stderr="codesign: \x1b]0;odd\x07 failure\n", exit=3), None, None,
     "codesign: \\x1b]0;odd\\a failure"),
], ids=["same-team", "unsigned", "ad-hoc", "verify-refused", "verify-silent", "other-team",
        "download-ad-hoc", "download-unsigned", "unreadable"])
def test_a_signed_program_accepts_only_a_download_signed_by_its_team(
        env, run, cp, versioned, new_program, tools, running, verify, download, error):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    tools.install("codesign")
    tools.on("codesign", args_prefix=["-dv", "--verbose=2"], **(download or {}))
    tools.on("codesign", args_prefix=["--verify", "--strict"], **(verify or {}))
    tools.on("codesign", ["-dv", "--verbose=2", str(versioned)], **running)
    r = run("update", binary=versioned)
    calls = [list(c) for c in tools.calls("codesign")]
    assert calls[0] == ["-dv", "--verbose=2", str(versioned)]
    if verify is not None:
        # The download is checked where it lies, before it takes the program's place.
        temporary = calls[1][2]
        assert calls[1] == ["--verify", "--strict", temporary]
        assert re.fullmatch(re.escape(str(versioned)) + r"\.update-[0-9a-f]{16}", temporary)
        assert calls[2:] == ([["-dv", "--verbose=2", temporary]] if download is not None else [])
    else:
        assert len(calls) == 1
    if error is None:
        assert r.returncode == 0, r
        assert versioned.read_bytes() == new_program
        assert leftovers(versioned.parent) == ["velmaron.previous"]
    else:
        refused(r, versioned, old, "error: download failed: signature does not match this "
                                   "program's (%s)\n" % error)


def test_without_a_codesign_tool_a_non_apple_build_installs(run, cp, versioned, new_program,
                                                            tools):
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=new_program)
    tools.remove("codesign")
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert versioned.read_bytes() == new_program


# -- back to the previous program ----------------------------------------------------

ROLLED_BACK_LINE = "velmaron 0.9.0 (old1234) built 2026-01-01T00:00:00Z"


def test_rollback_puts_the_previous_program_back_and_keeps_the_current_one(
        run, versioned, release_program, loaded):
    current = versioned.read_bytes()
    previous = versioned.parent / "velmaron.previous"
    older = release_program(ROLLED_BACK_LINE)
    previous.write_bytes(older)
    os.chmod(previous, 0o700)
    r = run("update", "--rollback", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout == "Rolled back to 0.9.0 (old1234).\n" + restart_hint()
    assert r.stderr == ""
    assert versioned.read_bytes() == older
    assert stat.S_IMODE(versioned.stat().st_mode) == 0o755
    # A second rollback would undo the first: nothing that ran here is thrown away.
    assert previous.read_bytes() == current
    assert stat.S_IMODE(previous.stat().st_mode) == 0o755
    assert leftovers(versioned.parent) == ["velmaron.previous"]


@pytest.mark.parametrize("previous,message", [
    (None, "error: no previous version to roll back to\n"),
    (SCRIPT, "error: cannot roll back: not an executable for this machine\n"),
    (("velmaron 0.9.0 (old) built then", 1),
     "error: cannot roll back: the previous program does not run: exit status 1\n"),
    (("something else", 0),
     'error: cannot roll back: the previous program does not run: "something else"\n'),
], ids=["none", "script", "exits-1", "not-velmaron"])
def test_rollback_refuses_what_would_not_run(run, versioned, release_program, previous,
                                              message):
    current = versioned.read_bytes()
    kept = versioned.parent / "velmaron.previous"
    if isinstance(previous, tuple):
        previous = release_program(*previous)
    if previous is not None:
        kept.write_bytes(previous)
    r = run("update", "--rollback", binary=versioned)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message), r
    assert versioned.read_bytes() == current
    assert leftovers(versioned.parent) == ([] if previous is None else ["velmaron.previous"])
    if previous is not None:
        assert kept.read_bytes() == previous


def test_a_hanging_previous_program_is_not_rolled_back_to(run, versioned, release_program):
    current = versioned.read_bytes()
    (versioned.parent / "velmaron.previous").write_bytes(release_program(hang=True))
    r = run("update", "--rollback", binary=versioned)
    assert r.returncode == 1, r
    assert r.stderr == ("error: cannot roll back: the previous program does not run: "
                        "no answer within 10s\n")
    assert versioned.read_bytes() == current
    assert leftovers(versioned.parent) == ["velmaron.previous"]
    assert_nothing_left_running_from(versioned.parent)


# -- options -------------------------------------------------------------------------

USAGE = ("Usage of update:\n"
         "  -allow-downgrade\n"
         "    \tInstall the announced version even when it is older than this one\n"
         "  -rollback\n"
         "    \tPut back the program that the last update replaced\n")


@pytest.mark.parametrize("args,code,stderr", [
    (["-h"], 0, USAGE),
    (["--help"], 0, USAGE),
    (["--force"], 2, "flag provided but not defined: -force\n" + USAGE),
    (["--rollback=maybe"], 2, 'invalid boolean value "maybe" for -rollback: parse error\n'
                              + USAGE),
])
def test_the_options_of_update(env, run, cp, args, code, stderr):
    env.write_config(server_url=cp.url)
    r = run("update", *args)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", stderr), r
    assert cp.requests() == []


def test_words_after_the_options_are_ignored(env, run, cp):
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", body={"version": "1.2.3"})
    r = run("update", "now", "--rollback")
    assert r.returncode == 0, r
    assert r.stdout.endswith("Running dev build. Latest release: 1.2.3\nDownload from: %s/software\n"
                             % cp.url)
