"""velmaron update: the version check, the download and the replacement of the executable.

The default build is version "dev", which never replaces itself. Replacing needs a second
build with version 1.0.0 (scripts/test builds it into build/versioned and names it in
VELMARON_VERSIONED_BIN); each test runs a private copy of it so the build tree is never
touched."""

import os
import shlex
import shutil
import stat

import pytest

from fakecp import Answer

NAME = "velmaron-darwin-amd64"
DOWNLOAD = "/download/" + NAME
DEFAULT_HOST = "control.velmaron.io:443"  # the build's default control-plane address

# A new "executable": a script that runs, padded past the size the agent holds in memory
# before it starts writing, so that the streaming path to the disk is the one tested.
NEW_PROGRAM = b"#!/bin/sh\necho new program\nexit 0\n" + b"#" * (3 << 20) + b"\n"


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
def test_an_answer_without_a_release_installs_nothing(run, cp, versioned, answer, message):
    cp.on("GET", "/api/version", answer)
    cp.on("GET", DOWNLOAD, body=NEW_PROGRAM)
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


def test_a_new_release_replaces_the_executable(env, run, cp, versioned):
    cp.on("GET", "/api/version", body={"version": "0.9.0"})  # older counts too: any difference
    cp.on("GET", DOWNLOAD, body=NEW_PROGRAM)
    # A file left behind by an interrupted run, with a mode that would not run, is reused.
    (versioned.parent / "velmaron.update").write_bytes(b"stale")
    os.chmod(versioned.parent / "velmaron.update", 0o600)
    r = run("update", binary=versioned)
    assert r.returncode == 0, r
    assert r.stdout == ("Current version: 1.0.0 (unknown)\nChecking for updates...\n"
                        "Update available: 1.0.0 \u2192 0.9.0\n"
                        "Downloading %s...\n"
                        "Updated to 0.9.0.\n"
                        "Restart the daemon to use it: launchctl kickstart -k gui/%d/"
                        "com.velmaron.daemon\n" % (NAME, os.getuid()))
    assert r.stderr == ""
    assert versioned.read_bytes() == NEW_PROGRAM
    assert stat.S_IMODE(versioned.stat().st_mode) == 0o755
    assert leftovers(versioned.parent) == []
    assert env.sh(shlex.quote(str(versioned))).stdout == "new program\n"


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


def test_an_unwritable_directory_asks_for_sudo(env, cp, versioned):
    old = versioned.read_bytes()
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    cp.on("GET", DOWNLOAD, body=NEW_PROGRAM)
    os.chmod(versioned.parent, 0o555)
    try:
        # root writes anywhere; without the capability to override permissions it does not.
        prefix = "/usr/bin/setpriv --bounding-set -dac_override,-dac_read_search " \
            if os.geteuid() == 0 else ""
        r = env.sh(prefix + shlex.quote(str(versioned)) + " update")
    finally:
        os.chmod(versioned.parent, 0o755)
    assert r.returncode == 1, r
    assert r.stderr == "error: cannot write to %s.update (try with sudo)\n" % versioned
    assert versioned.read_bytes() == old
    assert leftovers(versioned.parent) == []
