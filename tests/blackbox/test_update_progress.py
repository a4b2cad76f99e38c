"""velmaron update's progress line: drawn on standard error when it is a terminal (here a
pseudo-terminal), never otherwise, and standard output the same either way."""

import os
import pty
import re
import shutil
import subprocess
import time

import pytest

from fakecp import Answer

DOWNLOAD = "/download/velmaron-darwin-amd64"
BODY = b"#!/bin/sh\necho new program\n" + b"#" * (400 << 10) + b"\n"
PIECES = 8
LINE = re.compile(rb"  \d+(\.\d)? (B|KB|MB)( of \d+(\.\d)? (B|KB|MB)  \d{1,3}%)?(  \d+(\.\d)? (B|KB|MB)/s)?")


def trickle(with_length):
    """The body in pieces about 0.15 s apart: the download lasts over a second."""
    head = b"HTTP/1.1 200 OK\r\n"
    head += b"Content-Length: %d\r\n" % len(BODY) if with_length else b"Connection: close\r\n"
    size = len(BODY) // PIECES + 1
    raw = [head + b"\r\n"]
    for i in range(0, len(BODY), size):
        raw += [BODY[i:i + size], 0.15]
    return Answer(raw=raw)


@pytest.fixture
def release(env, cp):
    source = os.environ.get("VELMARON_VERSIONED_BIN")
    if not source:
        pytest.skip("VELMARON_VERSIONED_BIN is unset: no build with a release version to update")
    env.write_config(server_url=cp.url)
    cp.on("GET", "/api/version", body={"version": "2.0.0"})
    dest = env.root / "app" / "velmaron"
    dest.parent.mkdir()

    def fresh_copy():
        shutil.copy2(source, dest)
        return dest
    return fresh_copy


def run_on_terminal(env, binary):
    """Runs `update` with standard error on a pseudo-terminal; (exit, stdout, terminal bytes)."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([str(binary), "update"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=terminal, env=env.environment(),
                            cwd=env.home)
    os.close(terminal)
    seen = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    stdout = proc.stdout.read()
    proc.wait(10)
    return proc.returncode, stdout, seen


@pytest.mark.parametrize("with_length", [True, False])
def test_progress_on_a_terminal_and_nothing_elsewhere(env, run, cp, release, with_length):
    cp.on("GET", DOWNLOAD, trickle(with_length), trickle(with_length))
    code, stdout, seen = run_on_terminal(env, release())

    # Draws, each back at the start of the line, and at the end the line blanked.
    draws = [d for d in seen.split(b"\r") if d.strip()]
    progress = [d for d in draws if LINE.fullmatch(d.rstrip(b" "))]
    assert len(progress) >= 3, seen
    assert all((b" of " in d) == with_length for d in progress), seen
    last = seen.rindex(progress[-1])
    width = len(max(progress, key=len).decode())
    cleared = seen[last + len(progress[-1]):]
    assert cleared.startswith(b"\r" + b" " * width + b"\r"), seen
    # At most ten a second.
    assert len(progress) <= 10 * 2 + 2
    rest = cleared[width + 2:].replace(b"\r\n", b"\n")

    # Not a terminal: the same standard output, and standard error without the line.
    r = run("update", binary=release())
    assert r.returncode == code
    assert r.stdout_bytes == stdout
    assert r.stderr_bytes == rest
