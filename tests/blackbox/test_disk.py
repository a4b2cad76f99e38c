"""The executed record on a disk the daemon cannot write (full, or read-only): a command whose
record cannot be written is neither acknowledged nor run, however often it is listed and the
daemon restarted, and runs exactly once when the record can be written again. Needs root's
mount (as this machine and CI have); skipped where mounting is not permitted."""

import errno
import os
import re
import shutil
import subprocess

import pytest

from daemon_commands import appending

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"


@pytest.fixture
def mount(env):
    """mount(*args): runs mount(8) and unmounts its target when the test ends; skips the test
    when mounting is not permitted."""
    targets = []

    def run(*args):
        if os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("mounting needs root and mount(8)")
        done = subprocess.run(["mount"] + list(args), capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("mounting is not permitted here: " + done.stderr.strip())
        if args[-1] not in targets:
            targets.append(args[-1])

    yield run
    for target in reversed(targets):
        subprocess.run(["umount", "-l", target], capture_output=True)


def fill(directory):
    """Fills the file system of `directory` to the last byte; returns the filler."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)
    return filler


@pytest.mark.slow
@pytest.mark.parametrize("disk", ["full", "read-only"])
def test_a_command_that_cannot_be_recorded_is_not_run_until_it_can(
        env, cp, tools, device, mount, disk):
    state = env.home / ".velmaron"
    record = state / "executed"
    if disk == "full":
        config = (state / "config.json").read_bytes()
        mount("-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(state))
        (state / "config.json").write_bytes(config)
        os.chmod(state / "config.json", 0o600)
        freed = fill(state)
        why = "write %s: No space left on device" % record
    else:
        record.touch(mode=0o600)
        mount("--bind", str(record), str(record))
        mount("-o", "remount,bind,ro", str(record))
        freed = None
        why = "open %s: Read-only file system" % record

    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran"))
    cp.queue(cmd)
    not_run = "command c1: not run: cannot record it: " + why
    for start in range(2):
        proc = env.start("daemon")
        # Listed on every poll, refused on every one.
        proc.wait_for_output(not_run, count=2)
        lines = proc.stop().stderr.splitlines()
        assert sum(line.endswith(not_run) for line in lines) >= 2
        assert not any("received type=exec" in line for line in lines)
        assert cp.requests(re.compile(r"/api/daemon/commands/c1/\w+")) == []
        assert cp.queued() == [cmd]
        assert not (env.home / "ran").exists()

    proc = env.start("daemon")
    proc.wait_for_output(not_run)
    if freed is not None:
        freed.unlink()
    else:
        subprocess.run(["umount", str(record)], check=True)
    cp.wait_for("/api/daemon/commands/c1/complete")
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
    proc.stop()
    assert (env.home / "ran").read_text() == "run\n"
    assert [r.path.rsplit("/", 1)[1]
            for r in cp.requests(re.compile(r"/api/daemon/commands/c1/\w+"))] == [
                "ack", "start", "complete"]
    assert cp.queued() == []
    assert len(record.read_text().splitlines()) == 1
