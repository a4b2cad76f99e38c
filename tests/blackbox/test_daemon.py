"""The daemon against the fake control plane and fake tools: start-up, the
poll and heartbeat rhythm, back-off, the command reports, the five slots and
faults of the control plane."""

import json
import re
import time

import pytest

from fakecp import Answer, FakeControlPlane
from sealed_config import new_identity

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
# Upper bounds for things that normally take a second or two; sanitizer builds on a
# loaded machine can be several times slower.
WAIT = 60


def log_lines(text):
    """Messages of the log lines, each checked for the timestamp prefix."""
    lines = text.splitlines()
    for line in lines:
        assert re.match(STAMP, line), line
    return [line[20:] for line in lines]


@pytest.fixture
def daemon(env, cp, tools, device):
    """Starts the daemon against a healthy control plane with instant tools; commands are
    scripted by the test before or after the start."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)

    def start(commands=None, poll=None):
        if poll is not None:
            cp.on("GET", COMMANDS, poll)
        elif commands is not None:
            cp.on("GET", COMMANDS, Answer(200, commands), Answer(200, []))
        else:
            cp.on("GET", COMMANDS, Answer(200, []))
        proc = env.start("daemon")
        proc.wait_for_output("daemon running", timeout=WAIT)
        return proc

    return start


def reports(cp, command_id):
    """(report, body) in arrival order for one command."""
    out = []
    for r in cp.requests(re.compile(r"/api/daemon/commands/%s/\w+" % re.escape(command_id))):
        out.append((r.path.rsplit("/", 1)[1], r.body))
    return out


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
    poll = cp.wait_for(COMMANDS, timeout=WAIT)[0]
    assert 4.0 <= poll.time - heartbeat.time <= 8
    assert poll.header("Authorization") == "Bearer " + device["token"]
    assert poll.header("Content-Type") is None
    result = proc.stop(timeout=WAIT)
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
    result = proc.stop(signal.SIGINT, timeout=WAIT)
    assert result.returncode == 0
    assert log_lines(result.stderr)[-1] == "daemon stopped"
    proc = daemon()
    proc.signal(signal.SIGHUP)
    result = proc.wait(timeout=WAIT)
    assert result.returncode == -signal.SIGHUP
    assert "daemon stopped" not in result.stderr


def run_command(cp, daemon, cmd):
    proc = daemon([cmd])
    cp.wait_for(re.compile(r"/api/daemon/commands/%s/complete" % re.escape(cmd["ID"])),
                timeout=WAIT)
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
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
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
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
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
    cp.wait_for("/api/daemon/commands/c3/complete", timeout=WAIT)
    cp.wait_for("/api/daemon/commands/c4/complete", timeout=WAIT)
    assert reports(cp, "c3")[-1][1] == (
        b'{"stdout":"","stderr":"unknown command type: Exec","exit_code":0,"success":false}')
    assert reports(cp, "c4")[-1][1] == (
        b'{"stdout":"heartbeat sent","stderr":"","exit_code":0,"success":true}')
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
    assert "command c3: completed (exit_code=0, success=false)" in lines
    assert "heartbeat: server returned 503 Service Unavailable" in lines


def test_six_long_commands_five_at_once(env, cp, daemon, device):
    cmds = [cp.sign_command("s%d" % i, device["device_id"], "exec",
                            json.dumps({"command": "sleep 2"})) for i in range(6)]
    proc = daemon(cmds)
    acks = cp.wait_for(re.compile(r"/api/daemon/commands/s\d/ack"), count=6, timeout=WAIT)
    first_complete = cp.wait_for(re.compile(r"/api/daemon/commands/s\d/complete"),
                                 timeout=WAIT)[0]
    # Five run at once: all five are acknowledged before any of them completes; the
    # sixth waits for a free slot.
    assert all(a.time < first_complete.time for a in acks[:5])
    assert acks[5].time >= first_complete.time
    proc.stop(timeout=WAIT)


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
    cp.wait_for(COMMANDS, count=2, timeout=WAIT)
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
    assert not cp.requests(re.compile(r"/api/daemon/commands/.+/ack"))
    poll_lines = [l for l in lines if l.startswith("poll:")]
    if logged is None:
        assert poll_lines == []
    else:
        assert poll_lines and all(l.startswith(logged) for l in poll_lines)


def test_same_command_listed_twice_runs_twice(env, cp, daemon, device):
    cmd = cp.sign_command("r1", device["device_id"], "exec", json.dumps({"command": "true"}))
    cp.on("GET", COMMANDS, Answer(200, [cmd]), Answer(200, [cmd]), Answer(200, []))
    proc = env.start("daemon")
    cp.wait_for("/api/daemon/commands/r1/complete", count=2, timeout=WAIT)
    proc.stop(timeout=WAIT)


def test_heartbeat_backoff_and_return_to_thirty_seconds(env, cp, tools, device):
    tools.macos_defaults()
    cp.on("GET", COMMANDS, Answer(200, []))
    cp.on("POST", HEARTBEAT, 500)
    proc = env.start("daemon")
    proc.wait_for_output("1m0s", count=2, timeout=260)
    lines = [l for l in log_lines(proc.stderr) if l.startswith("heartbeat: next retry")]
    assert lines == ["heartbeat: next retry in %s" % d
                     for d in ("5s", "10s", "20s", "40s", "1m0s", "1m0s")]
    beats = cp.requests(HEARTBEAT)
    gaps = [b.time - a.time for a, b in zip(beats, beats[1:])]
    # The first failure starts no back-off; then the delays run from the end of one
    # heartbeat to the start of the next.
    for gap, want in zip(gaps, (30, 5, 10, 20, 40, 60)):
        assert want <= gap <= want + 5, gaps
    cp.on("POST", HEARTBEAT, 200)
    healthy = cp.wait_for(HEARTBEAT, count=len(beats) + 2, timeout=100)
    assert 30 <= healthy[-1].time - healthy[-2].time <= 35
    proc.stop(timeout=WAIT)


def test_control_plane_that_never_answers(env, cp, tools, device):
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, never=True)
    cp.on("GET", COMMANDS, never=True)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running", timeout=40)
    proc.wait_for_output("poll: error: ", timeout=40)
    lines = log_lines(proc.stderr)
    assert any(l.startswith("heartbeat: send error: ") for l in lines)
    # The loop goes on: further polls are made after the first one timed out.
    cp.wait_for(COMMANDS, count=2, timeout=40)
    result = proc.stop(timeout=40)
    assert result.returncode == 0


@pytest.mark.parametrize("answer", [Answer(close=True), Answer(reset=True),
                                    Answer(500, "<html>boom</html>")])
def test_control_plane_faults_keep_the_daemon_serving(env, cp, tools, device, answer):
    tools.macos_defaults()
    cp.on(None, re.compile(r"/api/.*"), answer)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running", timeout=WAIT)
    cp.wait_for(COMMANDS, count=2, timeout=WAIT)
    result = proc.stop(timeout=WAIT)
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
    cp.wait_for("/api/daemon/commands/c1/complete", timeout=WAIT)
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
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
    proc.wait_for_output("daemon running", timeout=WAIT)
    lines = log_lines(proc.stop(timeout=WAIT).stderr)
    warning = ("warning: %s is not encrypted: the setup token and the device's credentials "
               "will cross the network in clear" % server)
    assert lines[:4] == ["velmaron daemon dev starting", "  server:    " + server,
                         "  device:    " + identity["device_id"], warning]
    assert lines.count(warning) == 1
