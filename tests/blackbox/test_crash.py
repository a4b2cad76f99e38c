"""The daemon ended or starved under a running command: a command whose daemon was killed gets
its completion from the next daemon, from that daemon's enrolment only, beside the live commands
and for a bounded time, and never runs again; a worker thread that cannot start leaves the
commands for a later poll instead of aborting the daemon."""

import json
import os
import re
import resource
import signal

import pytest

from conftest import MACOS
from daemon_commands import appending, log_lines, queue_answering_daemon, reports
from fakecp import Answer, FakeControlPlane, command_digest
from sealed_config import new_identity, seal
from waiting import until

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
CRASHED = (b'{"stdout":"","stderr":"the daemon ended before the command\'s result was reported",'
           b'"exit_code":-1,"success":false}')


def digest(cmd):
    return command_digest(cmd["ID"], cmd["DeviceID"], cmd["Type"], cmd["Nonce"], cmd["Payload"])


def start_line(cmd):
    """The command's line in ~/.velmaron/started as a daemon writes it when the command starts:
    its ID and its digest in hex."""
    return "+%s %s\n" % (cmd["ID"].encode().hex(), digest(cmd).hex())


def owed(env, *cmds):
    """~/.velmaron as a killed daemon leaves it: the commands recorded as run and started, with no
    answer to their completions. The started record is written as a version before enrolments
    were named in it wrote it, which the daemon takes as its own enrolment's."""
    state = env.home / ".velmaron"
    for name, text in (("executed", "".join(digest(c).hex() + "\n" for c in cmds)),
                       ("started", "".join(start_line(c) for c in cmds))):
        (state / name).write_text(text)
        (state / name).chmod(0o600)


@pytest.fixture
def daemon(env, cp, tools, device):
    return queue_answering_daemon(env, cp, tools)


def test_a_command_running_when_the_daemon_is_killed_is_reported_once_by_the_next(
        env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran", "sleep 3"))
    # Its acknowledgement is lost, so the next daemon sees it listed again.
    cp.on("POST", "/api/daemon/commands/c1/ack", Answer(503), Answer(200))
    started = env.home / ".velmaron" / "started"
    first = daemon()
    cp.queue(cmd)
    cp.wait_for("/api/daemon/commands/c1/start")
    assert started.read_text().splitlines(keepends=True)[1:] == [start_line(cmd)]
    until((env.home / "ran").exists)  # running
    first.signal(signal.SIGKILL)
    assert first.wait().returncode == -signal.SIGKILL

    polls = len(cp.requests(COMMANDS))
    second = daemon()
    # Before the first poll, which comes 5 s after the start's heartbeat.
    complete = cp.wait_for("/api/daemon/commands/c1/complete")[0]
    assert complete.time < cp.wait_for(COMMANDS, count=polls + 1)[polls].time
    cp.wait_for("/api/daemon/commands/c1/ack", count=2)
    until(lambda: cp.queued() == [])
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
    lines = log_lines(second.stop().stderr)
    assert reports(cp, "c1") == [("ack", b""), ("start", b""), ("complete", CRASHED),
                                 ("ack", b"")]
    assert (env.home / "ran").read_text() == "run\n"
    assert lines.count("command c1: the daemon ended before its result was reported; "
                       "sending a failed completion") == 1
    assert lines.count("command c1: already executed, not run again; acknowledged again") == 1
    assert started.read_text() == ""

    # Answered, it is not reported again.
    third = daemon()
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
    third.stop()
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
    cp.wait_for("/api/daemon/commands/c1/complete")
    lines = log_lines(proc.stop().stderr)
    assert reports(cp, "c1") == [
        ("ack", b""), ("start", b""),
        ("complete", b'{"stdout":"","stderr":"","exit_code":0,"success":true}')]
    assert (env.home / "ran").read_text() == "run\n"
    assert not any("the daemon ended before" in line for line in lines)
    assert started.read_text() == ""


@pytest.mark.parametrize("enrol", ["init", "by hand"])
def test_a_new_enrolment_never_gets_what_the_old_one_left(env, cp, daemon, device, tools, enrol):
    """The first control plane's command runs when its daemon is killed; the device is then
    enrolled with a second one, whose own command has the same ID."""
    old = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran-old", "sleep 30"))
    first = daemon()
    cp.queue(old)
    cp.wait_for("/api/daemon/commands/c1/start")
    until((env.home / "ran-old").exists)
    first.signal(signal.SIGKILL)
    first.wait()
    seen_by_old = len(cp.requests())

    new = FakeControlPlane()
    try:
        fields = dict(server_url=new.url, server_public_key=new.public_key_b64, **new_identity())
        if enrol == "init":
            tools.on("launchctl", ["list", "com.velmaron.daemon"], exit=113, times=1)
            r = env.run("init", "--force", input=json.dumps(fields))
            assert r.returncode == 0, r
        else:
            env.write_config(**fields, integrity=seal(**fields))
        new.on("POST", HEARTBEAT, 200)
        new.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
        mine = new.sign_command("c1", fields["device_id"], "exec", appending(env, "ran-new"))
        new.queue(mine)
        second = env.start("daemon")
        new.wait_for("/api/daemon/commands/c1/complete")
        new.wait_for(COMMANDS, count=len(new.requests(COMMANDS)) + 1)
        lines = log_lines(second.stop().stderr)
        assert reports(new, "c1") == [
            ("ack", b""), ("start", b""),
            ("complete", b'{"stdout":"","stderr":"","exit_code":0,"success":true}')]
        assert (env.home / "ran-new").read_text() == "run\n"
        assert not any("the daemon ended before" in line for line in lines)
        let_go = [line for line in lines if "of another enrolment" in line]
        # Removed by `init`, there was nothing left to let go of.
        assert let_go == ([] if enrol == "init" else [
            "started record: %s: 1 commands of another enrolment let go of unreported"
            % (env.home / ".velmaron" / "started")])
    finally:
        new.close()
    assert len(cp.requests()) == seen_by_old


def test_completions_owed_after_a_crash_take_one_slot_and_are_given_up_in_time(
        env, cp, daemon, device):
    left = [cp.sign_command("o%d" % i, device["device_id"], "exec", "{}") for i in range(10)]
    owed(env, *left)
    cp.on("POST", re.compile(r"/api/daemon/commands/o\d/complete"), 503)
    fresh = cp.sign_command("f1", device["device_id"], "exec", appending(env, "ran-f1"))
    cp.queue(fresh)
    proc = daemon()
    ack = cp.wait_for("/api/daemon/commands/f1/ack")[0]
    cp.wait_for("/api/daemon/commands/f1/complete")
    # The poll that listed it was the first; the command did not wait for a later one.
    polls = cp.requests(COMMANDS)
    assert len(polls) == 1 or ack.time < polls[1].time, (ack, polls)
    # One report at a time: the first one's retries are under way, the others wait for them.
    owed_reports = cp.requests(re.compile(r"/api/daemon/commands/o\d/complete"))
    assert {r.path for r in owed_reports} == {"/api/daemon/commands/o0/complete"}
    proc.stop()

    # Owed at the most starts allowed, or for a day: the next start gives them up unsent.
    started = env.home / ".velmaron" / "started"
    text = started.read_text()
    assert text.count(" 1 ") == 10, text
    for bound, why in ((lambda m: " 20 " + m.group(1), r"20 starts in (\d+m)?\d+s"),
                       (lambda m: " 2 %d" % (int(m.group(1)) - 86400), r"2 starts in 24h\d+m\d+s")):
        started.write_text(re.sub(r" 1 (\d+)$", bound, text, flags=re.M))
        sent = len(cp.requests(re.compile(r"/api/daemon/commands/o\d/complete")))
        proc = daemon()
        cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
        lines = log_lines(proc.stop().stderr)
        assert len(cp.requests(re.compile(r"/api/daemon/commands/o\d/complete"))) == sent
        given_up = [line for line in lines if "given up" in line]
        assert len(given_up) == 10, lines
        for i, entry in enumerate(given_up):
            assert re.fullmatch("command o%d: failed completion given up: unanswered at %s"
                                % (i, why), entry), entry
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
    cp.wait_for(COMMANDS)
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
        count=2)
    # It keeps its rhythm: polls and the 30 s heartbeat.
    cp.wait_for(HEARTBEAT, count=heartbeats + 1)
    assert len(cp.requests(COMMANDS)) >= polls + 2
    assert proc.running
    assert all(reports(cp, c["ID"]) == [] for c in cmds)
    assert not any((env.home / ("ran-" + c["ID"])).exists() for c in cmds)

    # Room for one thread's stack, not for two: one worker serves them all, and says so.
    resource.prlimit(proc.pid, resource.RLIMIT_AS,
                     (address_space(proc.pid) + (12 << 20), resource.RLIM_INFINITY))
    proc.wait_for_output(re.compile(
        r"command slots: 1 of 5 worker threads started; commands wait for them: "
        r"start a worker thread: .+"))
    for c in cmds:
        cp.wait_for("/api/daemon/commands/%s/complete" % c["ID"])
    resource.prlimit(proc.pid, resource.RLIMIT_AS,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    lines = log_lines(proc.stop().stderr)
    assert sum("command slots:" in line for line in lines) == 1, lines
    for c in cmds:
        assert [name for name, _ in reports(cp, c["ID"])] == ["ack", "start", "complete"]
        assert (env.home / ("ran-" + c["ID"])).read_text() == "run\n"
    assert not any("terminate called" in line for line in lines)
