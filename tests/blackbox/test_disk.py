"""The records on a disk the daemon cannot write (full, or read-only): a command whose record
cannot be written is neither acknowledged nor run, however often it is listed and the daemon
restarted, and runs exactly once when the record can be written again; a command whose
completion was answered is closed in the started record without new space, and never reported
again. Needs root's mount (as this machine and CI have); skipped where mounting is not
permitted."""

import errno
import os
import re
import shutil
import signal
import subprocess

import pytest

from daemon_commands import appending, log_lines, reports
from waiting import until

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


CRASHED = (b'{"stdout":"","stderr":"the daemon ended before the command\'s result was reported",'
           b'"exit_code":-1,"success":false}')
SUCCEEDED = b'{"stdout":"","stderr":"","exit_code":0,"success":true}'
PAGE = os.sysconf("SC_PAGE_SIZE")


def closed(journal, command_id):
    """Whether the started record shows the command closed: its start line's sign overwritten,
    or an answer line after it."""
    text = journal.read_text()
    hexid = command_id.encode().hex()
    return ("\n=%s " % hexid) in text or ("\n-%s\n" % hexid) in text


@pytest.mark.parametrize("end", ["killed", "stopped"])
def test_a_command_answered_on_a_full_disk_is_not_reported_again(
        env, cp, tools, device, mount, end):
    """On a full tmpfs, a command's completion is answered while another command is open, and
    its start line ends its page: a line after it would need a new page. Then the daemon is
    killed while the other command runs, or stopped while the other command's report meets an
    outage. The next daemon reports the other command, and only it."""
    state = env.home / ".velmaron"
    journal = state / "started"
    config = (state / "config.json").read_bytes()
    mount("-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(state))
    (state / "config.json").write_bytes(config)
    os.chmod(state / "config.json", 0o600)
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.on("POST", "/api/daemon/commands/other/complete", 503)
    cp.queue()
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")

    def run(*ids, then=""):
        """Lists the commands and waits until each has started (then="" : until each is
        answered and closed in the record)."""
        cmds = [cp.sign_command(i, device["device_id"], "exec", appending(env, "ran-" + i, then))
                for i in ids]
        cp.queue(*cmds)
        for i in ids:
            cp.wait_for("/api/daemon/commands/%s/%s" % (i, "start" if then else "complete"))
            if not then:
                until(lambda: closed(journal, i), what="%s closed" % i)

    run("other", then="until [ -e %s ]; do sleep 0.05; done" % (env.home / "go-other"))
    # Commands of one length answered beside it move the journal's end until the last page has
    # room for a start line but not for a line after it; each one costs at most 255 bytes.
    filler = 0

    def fill_with(count):
        nonlocal filler
        run(*["f%03d" % (filler + i) + "x" * 36 for i in range(count)])
        filler += count

    size = journal.stat().st_size
    fill_with(1)
    step = journal.stat().st_size - size
    assert 0 < step <= 255
    fill_with((-journal.stat().st_size - 69) % PAGE // step)
    room = -journal.stat().st_size % PAGE
    assert 69 <= room <= 323, room
    # A start line of 67 + 2 * len(ID) bytes that leaves less than one byte free.
    answered = "a" * ((room - 67) // 2)
    run(answered, then="until [ -e %s ]; do sleep 0.05; done" % (env.home / "go-answered"))
    freed = fill(state)
    (env.home / "go-answered").touch()
    cp.wait_for("/api/daemon/commands/%s/complete" % answered)
    until(lambda: closed(journal, answered) or "started record:" in proc.stderr,
          what="the answered command closed, or the failure logged")
    if end == "killed":
        proc.signal(signal.SIGKILL)
        assert proc.wait().returncode == -signal.SIGKILL
        (env.home / "go-other").touch()  # its program outlives the daemon
    else:
        (env.home / "go-other").touch()
        cp.wait_for("/api/daemon/commands/other/complete")
        assert proc.stop().returncode == 0
    first = log_lines(proc.stderr)
    assert not any("reported failed again" in line for line in first), first

    freed.unlink()
    cp.on("POST", "/api/daemon/commands/other/complete", 200)
    proc = env.start("daemon")
    polls = len(cp.requests(COMMANDS))
    cp.wait_for(COMMANDS, count=polls + 1)
    lines = log_lines(proc.stop().stderr)
    assert [r for r in reports(cp, answered) if r[0] == "complete"] == [("complete", SUCCEEDED)]
    assert reports(cp, "other")[-1] == ("complete", CRASHED)
    assert [line for line in lines if "the daemon ended before its result" in line] == [
        "command other: the daemon ended before its result was reported; sending a failed "
        "completion"]
