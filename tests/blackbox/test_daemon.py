"""The daemon against the fake control plane and fake tools: start-up, the
poll and heartbeat rhythm, back-off, the command reports, the five slots and
faults of the control plane."""

import calendar
import json
import os
import re
import signal
import time
from datetime import datetime, timedelta, timezone

import pytest

from daemon_commands import appending, log_lines, reports
from fakecp import Answer, FakeControlPlane, command_digest, rfc3339
from procstat import ended
from sealed_config import new_identity
from timeline import WAKE, heartbeat_faults, loop_steps
from waiting import HANG, until

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"


@pytest.fixture
def daemon(env, cp, tools, device):
    """Starts the daemon against a healthy control plane with instant tools; commands are
    scripted by the test before or after the start."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)

    def start(commands=None, poll=None, queued=None):
        if poll is not None:
            cp.on("GET", COMMANDS, poll)
        elif commands is not None:
            cp.on("GET", COMMANDS, Answer(200, commands), Answer(200, []))
        elif queued is not None:
            cp.queue(*queued)  # listed until acknowledged, as a real control plane does
        else:
            cp.on("GET", COMMANDS, Answer(200, []))
        proc = env.start("daemon")
        proc.wait_for_output("daemon running")
        return proc

    return start


def test_startup_lines_first_poll_and_sigterm(env, cp, daemon, device):
    proc = daemon()
    lines = log_lines(proc.stderr)
    assert lines == [
        "velmaron daemon dev starting",
        "  server:    " + cp.url,
        "  device:    " + device["device_id"],
        "daemon running (heartbeat: 30s, poll: 5s)",
    ]
    heartbeat = cp.wait_for(HEARTBEAT)[0]
    poll = cp.wait_for(COMMANDS)[0]
    # The ticker starts once the first heartbeat is done.
    assert 5 <= poll.time - heartbeat.ended <= 5 + WAKE
    assert poll.header("Authorization") == "Bearer " + device["token"]
    assert poll.header("Content-Type") is None
    result = proc.stop()
    assert result.returncode == 0
    assert log_lines(result.stderr)[-1] == "daemon stopped"


def test_missing_configuration_prints_two_lines_and_logs_nothing(env):
    result = env.run("daemon")
    assert result.returncode == 1
    assert result.stdout == ""
    path = env.home / ".velmaron" / "config.json"
    assert result.stderr == (
        "error: config not found at %s \u2014 run 'velmaron init --token <token>' first\n"
        "  Run 'velmaron init' to register this device first.\n" % path)


def test_sigint_stops_and_sighup_is_not_caught(env, daemon):
    import signal
    proc = daemon()
    result = proc.stop(signal.SIGINT)
    assert result.returncode == 0
    assert log_lines(result.stderr)[-1] == "daemon stopped"
    proc = daemon()
    proc.signal(signal.SIGHUP)
    result = proc.wait()
    assert result.returncode == -signal.SIGHUP
    assert "daemon stopped" not in result.stderr


def run_command(cp, daemon, cmd):
    proc = daemon([cmd])
    cp.wait_for(re.compile(r"/api/daemon/commands/%s/complete" % re.escape(cmd["ID"])))
    return proc


def test_exec_reports_ack_start_complete_in_order(env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec",
                          json.dumps({"command": "echo hi; echo oops >&2; exit 3"}))
    proc = run_command(cp, daemon, cmd)
    got = reports(cp, "c1")
    assert [name for name, _ in got] == ["ack", "start", "complete"]
    assert got[0][1] == b"" and got[1][1] == b""
    assert got[2][1] == b'{"stdout":"hi\\n","stderr":"oops\\n","exit_code":3,"success":false}'
    complete = cp.requests("/api/daemon/commands/c1/complete")[0]
    assert complete.header("Content-Type") == "application/json"
    assert complete.header("Authorization") == "Bearer " + device["token"]
    lines = log_lines(proc.stop().stderr)
    assert "command c1: received type=exec" in lines
    assert "command c1: completed (exit_code=3, success=false)" in lines


REFUSED = b'{"stdout":"","stderr":"signature verification failed","exit_code":1,"success":false}'


@pytest.mark.parametrize("case", ["bad signature", "other device", "stale"])
def test_refused_commands_get_three_reports_and_do_not_run(env, cp, daemon, device, tools, case):
    marker = env.home / "ran"
    payload = json.dumps({"command": "touch %s" % marker})
    if case == "other device":
        cmd = cp.sign_command("c2", "someone-else", "exec", payload)
        reason = 'command is for device "someone-else", but this device is "%s"' % device[
            "device_id"]
    elif case == "stale":
        cmd = cp.sign_command("c2", device["device_id"], "exec", payload,
                              issued_at="2020-01-01T00:00:00Z")
        reason = "command timestamp outside valid window (age: "
    else:
        cmd = cp.sign_command("c2", device["device_id"], "exec", payload)
        cmd["Payload"] = payload.replace("touch", "touch ")
        reason = "signature verification failed"
    proc = run_command(cp, daemon, cmd)
    assert reports(cp, "c2") == [("ack", b""), ("start", b""), ("complete", REFUSED)]
    lines = log_lines(proc.stop().stderr)
    refusal = [l for l in lines if "SIGNATURE VERIFICATION FAILED" in l]
    assert len(refusal) == 1
    assert refusal[0].startswith(
        "command c2: SIGNATURE VERIFICATION FAILED \u2014 refusing to execute: " + reason)
    assert not any(l.startswith("command c2: completed") for l in lines)
    assert not marker.exists()


def test_unknown_type_and_info(env, cp, daemon, device):
    cp.on("POST", HEARTBEAT, Answer(200), Answer(503))  # the info command's heartbeat fails
    unknown = cp.sign_command("c3", device["device_id"], "Exec", "{}")
    info = cp.sign_command("c4", device["device_id"], "info", "{}")
    proc = daemon([unknown, info])
    cp.wait_for("/api/daemon/commands/c3/complete")
    cp.wait_for("/api/daemon/commands/c4/complete")
    assert reports(cp, "c3")[-1][1] == (
        b'{"stdout":"","stderr":"unknown command type: Exec","exit_code":0,"success":false}')
    assert reports(cp, "c4")[-1][1] == (
        b'{"stdout":"heartbeat sent","stderr":"","exit_code":0,"success":true}')
    lines = log_lines(proc.stop().stderr)
    assert "command c3: completed (exit_code=0, success=false)" in lines
    assert "heartbeat: server returned 503 Service Unavailable" in lines


def test_six_long_commands_five_at_once(env, cp, daemon, device):
    # Each runs until the test lets them go, however long five take to start.
    go = env.home / "go"
    cmds = [cp.sign_command("s%d" % i, device["device_id"], "exec", json.dumps(
        {"command": "while [ ! -e %s ]; do sleep 0.05; done" % go})) for i in range(6)]
    proc = daemon(cmds)
    cp.wait_for(re.compile(r"/api/daemon/commands/s\d/start"), count=5)
    time.sleep(0.5)  # room for a sixth to be acknowledged, were it running
    go.touch()
    acks = cp.wait_for(re.compile(r"/api/daemon/commands/s\d/ack"), count=6)
    first_complete = cp.wait_for(re.compile(r"/api/daemon/commands/s\d/complete"))[0]
    # Five run at once; the sixth waits for a free slot.
    assert acks[5].time >= first_complete.time
    proc.stop()


@pytest.mark.parametrize("answer,logged", [
    (Answer(401, {"error": "unauthorized"}), None),
    (Answer(200, {"ID": "x"}), "poll: decode error: "),
    ("one bad", "poll: decode error: "),
    (Answer(200, "garbage"), "poll: decode error: "),
    (Answer(500, "oops"), None),
])
def test_bad_polls_start_nothing(env, cp, daemon, device, answer, logged):
    if answer == "one bad":
        good = cp.sign_command("g1", device["device_id"], "exec", json.dumps({"command": "true"}))
        bad = dict(good, ID="g2", Payload={"command": "true"})
        answer = Answer(200, [good, bad])
    proc = daemon(poll=answer)
    cp.wait_for(COMMANDS, count=2)
    lines = log_lines(proc.stop().stderr)
    assert not cp.requests(re.compile(r"/api/daemon/commands/.+/ack"))
    poll_lines = [l for l in lines if l.startswith("poll:")]
    if logged is None:
        assert poll_lines == []
    else:
        assert poll_lines and all(l.startswith(logged) for l in poll_lines)


def test_same_command_listed_twice_runs_once(env, cp, daemon, device):
    marker = env.home / "ran"
    cmd = cp.sign_command("r1", device["device_id"], "exec",
                          json.dumps({"command": "echo x >> %s" % marker}))
    proc = daemon()
    cp.on("GET", COMMANDS, Answer(200, [cmd]), Answer(200, [cmd]), Answer(200, []))
    proc.wait_for_output("command r1: already executed, not run again")
    cp.wait_for("/api/daemon/commands/r1/ack", count=2)
    lines = log_lines(proc.stop().stderr)
    assert [name for name, _ in reports(cp, "r1")] == ["ack", "start", "complete", "ack"]
    assert marker.read_text() == "x\n"
    assert lines.count("command r1: received type=exec") == 2


@pytest.mark.slow
def test_heartbeat_backoff_and_return_to_thirty_seconds(env, cp, tools, device):
    tools.macos_defaults()
    cp.on("GET", COMMANDS, Answer(200, []))
    # Each refusal takes a second, so a delay counted from a heartbeat's start instead of its
    # end would fall short by more than the snapshot's tools take to start.
    cp.on("POST", HEARTBEAT, Answer(500, delay=1.0))
    proc = env.start("daemon")
    # The delays the timer arms (30 s, then 5 s ... 1m0s) and seven refusals of 1 s, then a
    # hang guard; the timer itself is judged below, on the control plane's times.
    proc.wait_for_output("1m0s", count=2, timeout=30 + 5 + 10 + 20 + 40 + 60 + 7 + HANG)
    lines = [l for l in log_lines(proc.stderr) if l.startswith("heartbeat: next retry")]
    assert lines == ["heartbeat: next retry in %s" % d
                     for d in ("5s", "10s", "20s", "40s", "1m0s", "1m0s")]
    failed = len(cp.requests(HEARTBEAT))
    cp.on("POST", HEARTBEAT, 200)
    cp.wait_for(HEARTBEAT, count=failed + 2, timeout=60 + 30 + HANG)
    proc.stop()
    # The first failure starts no back-off; the first success returns to 30 s.
    steps = loop_steps(cp, tools)
    assert len([s for s in steps if s.kind == "heartbeat"]) == failed + 2, steps
    assert heartbeat_faults(steps, (30, 5, 10, 20, 40, 60, 60, 30)) == [], steps


@pytest.mark.slow
def test_control_plane_that_never_answers(env, cp, tools, device):
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, never=True)
    cp.on("GET", COMMANDS, never=True)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    # The heartbeat's 30 s, the 5 s to the first tick, the poll's 30 s: then a hang guard.
    proc.wait_for_output("poll: error: ", timeout=65 + HANG)
    lines = log_lines(proc.stderr)
    assert any(l.startswith("heartbeat: send error: ") for l in lines)
    # The loop goes on: further polls are made after the first one timed out.
    cp.wait_for(COMMANDS, count=2)
    result = proc.stop()
    assert result.returncode == 0


@pytest.mark.parametrize("answer", [Answer(close=True), Answer(reset=True),
                                    Answer(500, "<html>boom</html>")])
def test_control_plane_faults_keep_the_daemon_serving(env, cp, tools, device, answer):
    tools.macos_defaults()
    cp.on(None, re.compile(r"/api/.*"), answer)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    cp.wait_for(COMMANDS, count=2)
    result = proc.stop()
    assert result.returncode == 0
    assert log_lines(result.stderr)[-1] == "daemon stopped"


# -- what leaves the machine ------------------------------------------------------------

@pytest.fixture
def elsewhere():
    """A second server, on another port: another origin."""
    other = FakeControlPlane()
    yield other
    other.close()


def test_requests_with_the_token_are_not_redirected_to_another_origin(env, cp, daemon, device,
                                                                      elsewhere):
    collect = elsewhere.url + "/collect"
    # Within the origin a chain is followed; the hop to another origin is refused there.
    cp.on("POST", HEARTBEAT, Answer(308, headers={"Location": "/api/v2/heartbeat"}))
    cp.on("POST", "/api/v2/heartbeat", Answer(307, headers={"Location": collect}))
    cmd = cp.sign_command("c1", device["device_id"], "exec",
                          json.dumps({"command": "echo command-output"}))
    proc = daemon(poll=Answer(302, headers={"Location": "/api/daemon/queue"}))
    cp.on("GET", "/api/daemon/queue", Answer(200, [cmd]), Answer(200, []))
    cp.on("POST", "/api/daemon/commands/c1/complete", Answer(307, headers={"Location": collect}))
    cp.wait_for("/api/daemon/commands/c1/complete")
    lines = log_lines(proc.stop().stderr)
    assert elsewhere.requests() == []
    assert len(cp.requests("/api/v2/heartbeat")) >= 1
    refused = "refused redirect to another origin: " + collect
    assert 'heartbeat: send error: Post "%s/api/v2/heartbeat": %s' % (cp.url, refused) in lines
    assert ('daemon: POST /api/daemon/commands/c1/complete error: Post '
            '"%s/api/daemon/commands/c1/complete": %s' % (cp.url, refused)) in lines
    assert "command c1: completed (exit_code=0, success=true)" in lines


def test_a_control_plane_over_plain_http_is_named_once_at_start(env, tools):
    tools.macos_defaults()
    server = "http://cp.example.invalid:8080"
    identity = new_identity()
    env.write_config(server_url=server, **identity)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    lines = log_lines(proc.stop().stderr)
    warning = ("warning: %s is not encrypted: the setup token and the device's credentials "
               "will cross the network in clear" % server)
    assert lines[:4] == ["velmaron daemon dev starting", "  server:    " + server,
                         "  device:    " + identity["device_id"], warning]
    assert lines.count(warning) == 1


# -- every command runs once, and its result arrives -----------------------------------

def stop_promptly(proc):
    """Sends SIGTERM; the daemon must end cleanly within 5 s, launchd's patience being 20 s.
    Judged on its own log: "daemon stopped" is stamped no later than 5 s after the signal's
    second (the log counts whole seconds), however long a loaded machine then takes to show the
    exit to the test. Returns when the signal was sent and the daemon's log lines."""
    signalled = int(time.time())
    sent = time.monotonic()
    result = proc.stop()
    assert result.returncode == 0
    last = result.stderr.splitlines()[-1]
    stopped = calendar.timegm(time.strptime(last[:19], "%Y/%m/%d %H:%M:%S"))  # TZ is UTC
    assert stopped - signalled <= 5, (last, time.strftime("%H:%M:%S", time.gmtime(signalled)))
    lines = log_lines(result.stderr)
    assert lines[-1] == "daemon stopped"
    return sent, lines


def executed_file(env):
    return env.home / ".velmaron" / "executed"


def digest_line(cmd):
    return command_digest(cmd["ID"], cmd["DeviceID"], cmd["Type"], cmd["Nonce"],
                          cmd["Payload"]).hex() + "\n"


def test_sixth_command_behind_five_long_ones_runs_once(env, cp, daemon, device):
    """The control plane lists the sixth command until it is acknowledged, which is only once a
    slot is free; meanwhile each listing finds it already queued."""
    cmds = [cp.sign_command("s%d" % i, device["device_id"], "exec",
                            appending(env, "ran-s%d" % i, "sleep 7")) for i in range(6)]
    proc = daemon(queued=cmds)
    ack = cp.wait_for("/api/daemon/commands/s5/ack")[0]
    cp.wait_for("/api/daemon/commands/s5/complete")
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
    lines = log_lines(proc.stop().stderr)
    assert (env.home / "ran-s5").read_text() == "run\n"
    assert [name for name, _ in reports(cp, "s5")] == ["ack", "start", "complete"]
    # Once per listing that found it waiting: every poll after the first, before its ack.
    polls = cp.requests(COMMANDS)
    waiting = [p for p in polls if polls[0].time < p.time < ack.time]
    assert waiting, "no poll listed s5 while it waited"
    assert lines.count("command s5: already queued") == len(waiting)
    assert lines.count("command s5: received type=exec") == 1
    assert cp.queued() == []


def test_replay_with_a_new_issue_time_is_not_run_again_also_after_a_restart(
        env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran"))
    proc = daemon(queued=[cmd])
    cp.wait_for("/api/daemon/commands/c1/complete")
    # Only what the signature covers is recorded: the digest, one line, owner-only.
    assert executed_file(env).read_text() == digest_line(cmd)
    assert executed_file(env).stat().st_mode & 0o777 == 0o600
    for restart in (False, True):
        if restart:
            proc.stop()
            proc = daemon(queued=[])
        # Anyone who has seen the signed command serves it again with a fresh issue time;
        # it passes the time window and the signature check.
        time.sleep(1.1)
        acks = len(cp.requests("/api/daemon/commands/c1/ack"))
        cp.queue(dict(cmd, IssuedAt=rfc3339()))
        proc.wait_for_output("command c1: already executed, not run again")
        # Only acknowledged again, which takes it off the list.
        cp.wait_for("/api/daemon/commands/c1/ack", count=acks + 1)
        until(lambda: cp.queued() == [])
    lines = log_lines(proc.stop().stderr)
    assert (env.home / "ran").read_text() == "run\n"
    assert [name for name, _ in reports(cp, "c1")] == ["ack", "start", "complete", "ack", "ack"]
    assert not any("SIGNATURE" in l for l in lines)
    assert executed_file(env).read_text() == digest_line(cmd)


@pytest.mark.parametrize("damage", ["lines", "unreadable"])
def test_a_damaged_executed_file_does_not_stop_the_daemon(env, cp, daemon, device, damage):
    done = cp.sign_command("old", device["device_id"], "exec", appending(env, "ran-old"))
    new = cp.sign_command("new", device["device_id"], "exec", appending(env, "ran-new"))
    path = executed_file(env)
    if damage == "lines":
        path.write_text("not a digest\n" + digest_line(done).upper() + digest_line(done)
                        + "\0\xff\n" + digest_line(done)[:40])  # the last line cut short
        logged = "executed record: %s: 4 damaged lines skipped; rewritten with 1 digests" % path
    else:
        path.mkdir()
        logged = "executed record: %s: a directory, not a regular file" % path
    proc = daemon(queued=[done, new])
    if damage == "lines":
        cp.wait_for("/api/daemon/commands/new/complete")
        proc.wait_for_output("command old: already executed, not run again")
    else:
        # Two polls: listed again, still nothing run.
        proc.wait_for_output("command new: not run: cannot record it", count=2)
    lines = log_lines(proc.stop().stderr)
    assert lines[3] == logged, lines[:5]
    assert lines[4].startswith("daemon running")
    if damage == "lines":
        assert (env.home / "ran-new").read_text() == "run\n"
        assert not (env.home / "ran-old").exists()
        # Rewritten at start with what was valid, the damage is read once, not at every start.
        assert path.read_text() == digest_line(done) + digest_line(new)
    else:
        # It cannot be written either, so nothing may run: run unrecorded, a command ran
        # again at every restart.
        for name in ("old", "new"):
            assert ("command %s: not run: cannot record it: %s: a directory, not a regular file"
                    % (name, path)) in lines
            assert not (env.home / ("ran-" + name)).exists()
            assert reports(cp, name) == []
        assert len(cp.queued()) == 2


def test_refused_commands_are_not_recorded(env, cp, daemon, device):
    stale = cp.sign_command("c1", device["device_id"], "exec", "{}",
                            issued_at="2020-01-01T00:00:00Z")
    forged = dict(cp.sign_command("c2", device["device_id"], "exec", "{}"), Payload='{"x":1}')
    other = cp.sign_command("c3", "someone-else", "exec", "{}")
    proc = daemon([stale, forged, other])
    for i in (1, 2, 3):
        cp.wait_for("/api/daemon/commands/c%d/complete" % i)
    proc.stop()
    assert not executed_file(env).exists()


def test_at_most_ten_thousand_commands_wait(env, cp, daemon, device):
    """Five long commands hold the slots; a poll then lists 10,100 more: 10,000 wait, 100 stay
    unacknowledged for a later poll. On SIGTERM the waiting ones are left as they are."""
    # Long past the 30 s default limit: decoding the 10,100 under ThreadSanitizer on a
    # loaded machine took that long, and the five slots came free before the count.
    payload = json.dumps({"command": "sleep 600", "timeout_seconds": 600})
    running = [cp.sign_command("run%d" % i, device["device_id"], "exec", payload)
               for i in range(5)]
    many = [cp.sign_command("q%05d" % i, device["device_id"], "exec", payload)
            for i in range(10100)]
    proc = daemon()
    cp.on("GET", COMMANDS, Answer(200, running), Answer(200, running + many), Answer(200, []))
    cp.wait_for(re.compile(r"/api/daemon/commands/run\d/start"), count=5)
    proc.wait_for_output("left for a later poll")
    result = proc.stop()
    lines = log_lines(result.stderr)
    assert [l for l in lines if l.startswith("poll:")] == [
        "poll: 10000 commands waiting for a slot, 100 left for a later poll"]
    assert sorted(l for l in lines if l.endswith("already queued")) == [
        "command run%d: already queued" % i for i in range(5)]
    assert not cp.requests(re.compile(r"/api/daemon/commands/q\d+/.*"))
    assert result.returncode == 0


@pytest.mark.parametrize("answers,attempts,logged", [
    ([Answer(503)] * 3 + [Answer(200)], 4, None),
    # A reply that is not HTTP fails the transfer (a closed connection would make libcurl
    # send the request again by itself).
    ([Answer(raw="nonsense\r\n\r\n"), Answer(429), Answer(200)], 3, None),
    ([Answer(404)], 1, "returned 404 Not Found"),
    pytest.param([Answer(502)], 6, "returned 502 Bad Gateway", marks=pytest.mark.slow),
])
def test_completion_reports_are_sent_again_after_outages(env, cp, daemon, device, answers,
                                                         attempts, logged):
    cmd = cp.sign_command("c1", device["device_id"], "exec",
                          json.dumps({"command": "echo done"}))
    complete = "/api/daemon/commands/c1/complete"
    cp.on("POST", complete, *answers)
    proc = daemon([cmd])
    sent = cp.wait_for(complete, count=attempts)
    if logged:
        proc.wait_for_output("daemon: POST %s " % complete)
    time.sleep(2.5)  # no further attempt follows
    lines = log_lines(proc.stop().stderr)
    sent = cp.requests(complete)
    assert len(sent) == attempts
    assert {r.body for r in sent} == {b'{"stdout":"done\\n","stderr":"","exit_code":0,"success":true}'}
    # Each pause runs from the end of one attempt to the start of the next.
    gaps = [b.time - a.ended for a, b in zip(sent, sent[1:])]
    for gap, want in zip(gaps, (1, 2, 4, 8, 16)):
        assert want <= gap <= want + WAKE, gaps
    failures = [l for l in lines if l.startswith("daemon: POST")]
    assert failures == ([] if logged is None else ["daemon: POST %s %s" % (complete, logged)])


def test_sigterm_ends_running_commands_and_reports_them(env, cp, daemon, device):
    pidfiles = [env.home / ("pid%d" % i) for i in range(5)]
    script = "sleep 60 & echo $! > %s.new; mv %s.new %s; echo started; echo warn >&2; wait"
    cmds = [cp.sign_command("c%d" % i, device["device_id"], "exec",
                            json.dumps({"command": script % (p, p, p)}))
            for i, p in enumerate(pidfiles)]
    waiting = cp.sign_command("w1", device["device_id"], "exec", json.dumps({"command": "true"}))
    proc = daemon(queued=cmds + [waiting])
    deadline = time.monotonic() + HANG
    while not all(p.exists() for p in pidfiles):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    sleepers = [int(p.read_text()) for p in pidfiles]
    time.sleep(0.2)  # the shells have printed and wait
    _, lines = stop_promptly(proc)
    stopped = (b'{"stdout":"started\\n","stderr":"warn\\n, stopped: the daemon was stopped",'
               b'"exit_code":-1,"success":false}')
    for i in range(5):
        assert reports(cp, "c%d" % i)[-1] == ("complete", stopped)
        assert "command c%d: completed (exit_code=-1, success=false)" % i in lines
    assert all(ended(pid) for pid in sleepers)
    # The waiting command is left for the control plane to list again.
    assert reports(cp, "w1") == []
    assert [c["ID"] for c in cp.queued()] == ["w1"]


def test_exec_past_its_limit_ends_what_it_started_in_the_background(env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec", json.dumps(
        {"command": "sleep 300 & echo $!; sleep 30", "timeout_seconds": 1}))
    proc = daemon([cmd])
    start = cp.wait_for("/api/daemon/commands/c1/start")[0]
    complete = cp.wait_for("/api/daemon/commands/c1/complete")[0]
    proc.stop()
    result = complete.json()
    assert (result["exit_code"], result["success"]) == (-1, False)
    # No drain grace: the background sleep went with the shell and closed the output. The
    # grace would have added 2 s to the 1 s limit.
    assert complete.time - start.ended < 1 + 2
    assert ended(int(result["stdout"]))


def test_a_lost_acknowledgement_is_sent_again_without_a_false_failure(env, cp, daemon, device):
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran", "sleep 2"))
    cp.on("POST", "/api/daemon/commands/c1/ack", Answer(503), Answer(200))
    proc = daemon(queued=[cmd])
    cp.wait_for("/api/daemon/commands/c1/ack")
    # The control plane lists it on, with its issue time, which has left the 5-minute window
    # by the listing after the run (the command is running until then).
    cmd["IssuedAt"] = rfc3339(datetime.now(timezone.utc) - timedelta(minutes=6))
    cp.wait_for("/api/daemon/commands/c1/ack", count=2)
    until(lambda: cp.queued() == [])
    cp.wait_for(COMMANDS, count=len(cp.requests(COMMANDS)) + 1)
    lines = log_lines(proc.stop().stderr)
    assert (env.home / "ran").read_text() == "run\n"
    assert reports(cp, "c1") == [
        ("ack", b""), ("start", b""),
        ("complete", b'{"stdout":"","stderr":"","exit_code":0,"success":true}'), ("ack", b"")]
    assert lines.count("command c1: already executed, not run again; acknowledged again") == 1
    assert "daemon: POST /api/daemon/commands/c1/ack returned 503 Service Unavailable" in lines
    assert not any("SIGNATURE" in l for l in lines)


# -- one daemon per user -------------------------------------------------------------------

def test_a_second_daemon_is_refused_while_the_first_runs(env, cp, daemon, device):
    # The first runs a command that leaves a process behind in a session of its own, out of
    # reach of the stop: it must not have inherited the lock.
    pidfile = env.home / "escaped"
    escape = ("python3 -c 'import os,time; os.setsid(); open(\"%s\",\"w\").write(str(os.getpid()));"
              " time.sleep(60)' </dev/null >/dev/null 2>&1 &" % pidfile)
    cmd = cp.sign_command("c1", device["device_id"], "exec", json.dumps({"command": escape}))
    first = daemon(queued=[cmd])
    cp.wait_for("/api/daemon/commands/c1/complete")
    until(lambda: pidfile.exists() and pidfile.read_text() != "")
    escaped = int(pidfile.read_text())
    try:
        lock = env.home / ".velmaron" / "daemon.lock"
        assert lock.read_text() == "%d\n" % first.pid
        assert lock.stat().st_mode & 0o777 == 0o600
        second = env.start("daemon").wait()
        message = "another velmaron daemon is running for this user (pid %d)" % first.pid
        assert second.returncode == 1
        assert second.stderr.endswith("error: %s\n" % message)
        # It stopped before its first request: its log ends with the refusal.
        assert log_lines(second.stderr[:-len("error: %s\n" % message)])[3:] == [message]
        assert lock.read_text() == "%d\n" % first.pid

        assert first.stop().returncode == 0
        assert not ended(escaped)
        third = daemon()
        assert lock.read_text() == "%d\n" % third.pid
        assert third.stop().returncode == 0
    finally:
        os.kill(escaped, signal.SIGKILL)


def test_a_lock_file_planted_as_a_symbolic_link_is_not_followed(env, cp, daemon, device):
    target = env.home / "elsewhere"
    target.write_text("keep\n")
    lock = env.home / ".velmaron" / "daemon.lock"
    lock.symlink_to(target)
    result = env.start("daemon").wait()
    assert result.returncode == 1
    assert result.stderr.endswith(
        "error: could not take the daemon's lock: %s: a symbolic link, not a regular file\n"
        % lock)
    assert target.read_text() == "keep\n"
    assert cp.requests() == []


# -- a stop within 5 s ----------------------------------------------------------------------

@pytest.mark.parametrize("held", ["poll", "heartbeat", "snapshot tool", "completion retry",
                                  "wait after no answer"])
def test_sigterm_ends_the_daemon_within_five_seconds_whatever_it_waits_for(env, cp, daemon,
                                                                            device, held):
    complete = "/api/daemon/commands/c1/complete"
    tool_pid = env.home / "top.pid"
    if held == "poll":
        cp.on("GET", COMMANDS, never=True)
        proc = env.start("daemon")
        cp.wait_for(COMMANDS)
    elif held == "heartbeat":
        cp.on("POST", HEARTBEAT, never=True)
        proc = env.start("daemon")
        cp.wait_for(HEARTBEAT)
    elif held == "snapshot tool":
        # Deaf to SIGTERM, and so is what it starts: only the SIGKILL 2 s later ends them.
        env.write_tool("top", "#!/bin/sh\ntrap '' TERM\necho $$ > %s\n"
                              "while :; do sleep 1; done\n" % tool_pid)
        proc = env.start("daemon")
        until(tool_pid.exists)
    elif held == "completion retry":
        cp.on("POST", complete, Answer(503), Answer(never=True))
        proc = daemon([cp.sign_command("c1", device["device_id"], "exec",
                                       json.dumps({"command": "echo done"}))])
        cp.wait_for(complete, count=2)
    else:
        # A reply that is not HTTP: no answer at all, then 1 s before the retry.
        cp.on("POST", complete, Answer(raw="nonsense\r\n\r\n"), Answer(200))
        proc = daemon([cp.sign_command("c1", device["device_id"], "exec",
                                       json.dumps({"command": "echo done"}))])
        cp.wait_for(complete)
    time.sleep(0.5)  # well inside the held step
    sent, lines = stop_promptly(proc)
    # What the stop abandons is its own doing, not a failure of the control plane.
    assert not any(l.startswith(("poll: error", "heartbeat: send error")) for l in lines), lines
    if held == "snapshot tool":
        assert ended(int(tool_pid.read_text()))
        # The heartbeat the snapshot was for is not sent.
        assert cp.requests(HEARTBEAT) == []
    if held == "completion retry":
        # The retry held had been sent: its answer was awaited for 2.5 s after the signal,
        # then it was given up, not sent again.
        assert len(cp.requests(complete)) == 2
        posts = [l for l in lines if l.startswith("daemon: POST ")]
        assert posts == ['daemon: POST %s error: Post "%s%s": request abandoned'
                         % (complete, cp.url, complete)], posts
    if held == "wait after no answer":
        # The wait was cut short; the report had one last try of its own, which got through.
        attempts = cp.requests(complete)
        assert len(attempts) == 2 and attempts[1].time >= sent, attempts
        assert not any(l.startswith("daemon: POST ") for l in lines), lines


def test_a_completion_answered_after_the_stop_is_sent_once(env, cp, daemon, device):
    """The control plane has the completion and is answering when SIGTERM comes: the request
    was abandoned, then sent again as undelivered (ack, start, complete, complete)."""
    complete = "/api/daemon/commands/c1/complete"
    cp.on("POST", complete, Answer(200, delay=2.5))
    proc = daemon([cp.sign_command("c1", device["device_id"], "exec",
                                   json.dumps({"command": "echo done"}))])
    arrived = cp.wait_for(complete)[0].time
    time.sleep(max(0.0, arrived + 0.5 - time.monotonic()))  # answered 2 s after the signal
    sent, lines = stop_promptly(proc)
    assert [name for name, _ in reports(cp, "c1")] == ["ack", "start", "complete"]
    assert sent - arrived < 1.0
    # Its answer came in time: nothing failed.
    assert not any(l.startswith("daemon: POST ") for l in lines), lines
