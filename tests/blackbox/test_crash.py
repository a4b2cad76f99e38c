"""The daemon ended or starved under a running command: a command whose daemon was killed gets
its completion from the next daemon and never runs again; a worker thread that cannot start
leaves the commands for a later poll instead of aborting the daemon."""

import os
import re
import resource
import signal

import pytest

from conftest import MACOS
from daemon_commands import appending, log_lines, reports
from fakecp import Answer, command_digest
from waiting import until

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
WAIT = 60
CRASHED = (b'{"stdout":"","stderr":"the daemon ended before the command\'s result was reported",'
           b'"exit_code":-1,"success":false}')


def start_line(cmd):
    """The command's line in ~/.velmaron/started: its ID and its digest in hex."""
    digest = command_digest(cmd["ID"], cmd["DeviceID"], cmd["Type"], cmd["Nonce"], cmd["Payload"])
    return "+%s %s\n" % (cmd["ID"].encode().hex(), digest.hex())


@pytest.fixture
def daemon(env, cp, tools, device):
    """Starts a daemon against a control plane that lists its queue until each command is
    acknowledged and answers every report."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.queue()

    def start():
        proc = env.start("daemon")
        proc.wait_for_output("daemon running", timeout=WAIT)
        return proc

    return start


def test_a_command_running_when_the_daemon_is_killed_is_reported_once_by_the_next(
        env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran", "sleep 3"))
    # Its acknowledgement is lost, so the next daemon sees it listed again.
    cp.on("POST", "/api/daemon/commands/c1/ack", Answer(503), Answer(200))
    started = env.home / ".velmaron" / "started"
    first = daemon()
    cp.queue(cmd)
    cp.wait_for("/api/daemon/commands/c1/start", timeout=WAIT)
    assert started.read_text() == start_line(cmd)
    until((env.home / "ran").exists)  # running
    first.signal(signal.SIGKILL)
    assert first.wait(timeout=WAIT).returncode == -signal.SIGKILL

    polls = len(cp.requests(COMMANDS))
    second = daemon()
    # Before the first poll, which comes 5 s after the start's heartbeat.
    complete = cp.wait_for("/api/daemon/commands/c1/complete", timeout=WAIT)[0]
    assert complete.time < cp.wait_for(COMMANDS, count=polls + 1, timeout=WAIT)[polls].time
    cp.wait_for("/api/daemon/commands/c1/ack", count=2, timeout=WAIT)
    until(lambda: cp.queued() == [])
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1, timeout=WAIT)
    lines = log_lines(second.stop(timeout=WAIT).stderr)
    assert reports(cp, "c1") == [("ack", b""), ("start", b""), ("complete", CRASHED),
                                 ("ack", b"")]
    assert (env.home / "ran").read_text() == "run\n"
    assert lines.count("command c1: the daemon ended before its result was reported; "
                       "sending a failed completion") == 1
    assert lines.count("command c1: already executed, not run again; acknowledged again") == 1
    assert started.read_text() == ""

    # Answered, it is not reported again.
    third = daemon()
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1, timeout=WAIT)
    third.stop(timeout=WAIT)
    assert len(cp.requests("/api/daemon/commands/c1/complete")) == 1


def test_a_command_started_but_never_recorded_is_run_not_reported(env, cp, daemon, device):
    """A crash between the command's started line and its executed record: it never ran, so
    there is nothing to report, and the control plane still lists it."""
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran"))
    started = env.home / ".velmaron" / "started"
    started.write_text(start_line(cmd))
    started.chmod(0o600)
    cp.queue(cmd)
    proc = daemon()
    cp.wait_for("/api/daemon/commands/c1/complete", timeout=WAIT)
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
    assert reports(cp, "c1") == [
        ("ack", b""), ("start", b""),
        ("complete", b'{"stdout":"","stderr":"","exit_code":0,"success":true}')]
    assert (env.home / "ran").read_text() == "run\n"
    assert not any("the daemon ended before" in line for line in lines)
    assert started.read_text() == ""


def address_space(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


@pytest.mark.slow
def test_a_worker_thread_that_cannot_start_leaves_the_commands_for_a_later_poll(
        env, cp, daemon, device):
    if os.environ.get("VELMARON_SANITIZE"):
        pytest.skip("the sanitizers reserve terabytes of address space: no limit on it can work")
    if MACOS:
        pytest.skip("macOS cannot limit another process's address space (no prlimit), and its "
                    "RLIMIT_AS, the resident size's, does not stop a thread's stack")
    proc = daemon()
    cp.wait_for(COMMANDS, timeout=WAIT)
    # Room for the loop's own allocations, none for a thread's 8 MiB stack.
    resource.prlimit(proc.pid, resource.RLIMIT_AS,
                     (address_space(proc.pid) + (2 << 20), resource.RLIM_INFINITY))
    cmds = [cp.sign_command("t%d" % i, device["device_id"], "exec", appending(env, "ran-t%d" % i))
            for i in range(6)]
    polls = len(cp.requests(COMMANDS))
    heartbeats = len(cp.requests(HEARTBEAT))
    cp.queue(*cmds)
    proc.wait_for_output(re.compile(
        r"poll: 6 commands not queued: start a worker thread: [^;]+; left for a later poll"),
        count=2, timeout=WAIT)
    # It keeps its rhythm: polls and the 30 s heartbeat.
    cp.wait_for(HEARTBEAT, count=heartbeats + 1, timeout=WAIT)
    assert len(cp.requests(COMMANDS)) >= polls + 2
    assert proc.running
    assert all(reports(cp, c["ID"]) == [] for c in cmds)
    assert not any((env.home / ("ran-" + c["ID"])).exists() for c in cmds)

    resource.prlimit(proc.pid, resource.RLIMIT_AS,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    for c in cmds:
        cp.wait_for("/api/daemon/commands/%s/complete" % c["ID"], timeout=WAIT)
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
    for c in cmds:
        assert [name for name, _ in reports(cp, c["ID"])] == ["ack", "start", "complete"]
        assert (env.home / ("ran-" + c["ID"])).read_text() == "run\n"
    assert not any("terminate called" in line for line in lines)
