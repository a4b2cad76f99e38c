"""velmaron update: the version check, the download and the replacement of the executable.

The default build is version "dev", which never replaces itself. Replacing needs a second
build with version 1.0.0 (scripts/test builds it into build/versioned and names it in
VELMARON_VERSIONED_BIN); each test runs a private copy of it so the build tree is never
touched."""

import os
import re
import shlex
import shutil
import stat
import struct

import pytest

from fakecp import Answer, FakeControlPlane

NAME = "velmaron-darwin-amd64"
DOWNLOAD = "/download/" + NAME
DEFAULT_HOST = "control.velmaron.io:443"  # the build's default control-plane address

# A script that runs, padded past the size the agent holds in memory before it starts writing:
# what a hostile server once got installed in place of the program.
SCRIPT = b"#!/bin/sh\necho new program\nexit 0\n" + b"#" * (3 << 20) + b"\n"
TEAM = "AB12CD34EF"


def elf_header(machine, cls=2):
    """The start of an ELF program (PIE) for `machine`, padded to a page."""
    head = b"\x7fELF" + bytes([cls, 1, 1]) + bytes(9) + struct.pack("<HHI", 3, machine, 1)
    return head.ljust(4096, b"\0")


def macho_header(cpu):
    """The start of a thin 64-bit Mach-O program for `cpu`, padded to a page."""
    return struct.pack("<IIII", 0xFEEDFACF, cpu, 3, 2).ljust(4096, b"\0")


@pytest.fixture(scope="module")
def new_program(velmaron_bin):
    """A real program for this machine, larger than what the agent holds in memory: the
    development build, which tells itself apart by its version."""
    return velmaron_bin.read_bytes()


@pytest.fixture
def versioned(env, cp):
    """A copy of the 1.0.0 build in its own directory, configured for the fake control plane."""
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


def test_dev_build_shows_the_release_and_downloads_nothing(env, run, cp):
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", body={"version": "1.2.3", "other": 1})
    r = run("update")
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: dev\nChecking for updates...\n"
                        "Running dev build. Latest release: 1.2.3\n"
                        "Download from: %s/software\n" % cp.url)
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


@pytest.mark.parametrize("answer,message", [
    # A server error must not count as a new release to install.
    (Answer(500, {"error": "database down"}),
     "error: invalid response: server returned 500 Internal Server Error\n"),
    (Answer(404, b""), "error: invalid response: server returned 404 Not Found\n"),
    (Answer(200, {"latest": "2.0.0"}), "error: invalid response: no version in answer\n"),
    (Answer(200, {"version": ""}), "error: invalid response: no version in answer\n"),
    (Answer(200, {"version": 2}), None),
    (Answer(200, "<html>"), None),
])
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


def test_the_same_version_is_up_to_date(run, cp, versioned):
    cp.on("GET", "/api/version", body={"version": "1.0.0"})
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: 1.0.0 (unknown)\nChecking for updates...\n"
                        "Already up to date (1.0.0).\n")
    assert cp.requests(DOWNLOAD) == []


# Whatever sits at the fixed name earlier versions wrote to, a file left by an interrupted run
# or a link planted by another user, is neither written, nor followed, nor removed.
@pytest.mark.parametrize("planted", ["file", "link"])
def test_a_new_release_replaces_the_executable(env, run, cp, versioned, new_program, planted):
    cp.on("GET", "/api/version", body={"version": "0.9.0"})  # older counts too: any difference
    cp.on("GET", DOWNLOAD, body=new_program)
    fixed_name = versioned.parent / "velmaron.update"
    victim = env.root / "victim"
    victim.write_bytes(b"stale")
    os.chmod(victim, 0o600)
    if planted == "file":
        shutil.move(victim, fixed_name)
        victim = fixed_name
    else:
        fixed_name.symlink_to(victim)
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: 1.0.0 (unknown)\nChecking for updates...\n"
                        "Update available: 1.0.0 \u2192 0.9.0\n"
                        "Downloading %s...\n"
                        "Updated to 0.9.0.\n"
                        "Restart the daemon to use it: launchctl kickstart -k gui/%d/"
                        "com.velmaron.daemon\n" % (NAME, os.getuid()))
    assert r.stderr == ""
    assert versioned.read_bytes() == new_program
    assert stat.S_IMODE(versioned.stat().st_mode) == 0o755
    assert leftovers(versioned.parent) == ["velmaron.update"]
    assert fixed_name.is_symlink() == (planted == "link")
    assert victim.read_bytes() == b"stale" and stat.S_IMODE(victim.stat().st_mode) == 0o600
    assert env.sh(shlex.quote(str(versioned)) + " version").stdout.startswith("velmaron dev ")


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

@pytest.mark.parametrize("body", [
    SCRIPT,
    b"#!/bin/sh\necho small\n",
    b"<html><body>Moved</body></html>",
    macho_header(0x01000007),  # the macOS program, on a build that runs ELF programs
    elf_header(183),  # aarch64
    elf_header(62, cls=1),  # a 32-bit program
    elf_header(62)[:18],  # cut short
], ids=["script", "small-script", "html", "mach-o", "other-machine", "32-bit", "truncated"])
def test_a_download_that_is_not_a_program_for_this_machine(run, cp, versioned, body):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=body)
    r = run("update", binary=versioned)
    refused(r, versioned, old, "error: download failed: not an executable for this machine\n")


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
        assert leftovers(versioned.parent) == []
    else:
        refused(r, versioned, old, "error: download failed: not an executable for this machine\n")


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
    r = run("update", binary=versioned, timeout=60)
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
        assert leftovers(versioned.parent) == []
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
