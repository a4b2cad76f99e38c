"""Faults on purpose: a control plane that misbehaves in every way a network and a broken
server can, snapshot tools that hang, crash, flood or babble, and a configuration save cut
short by SIGKILL. The daemon must keep its rhythm, stay small and stop cleanly."""

import json
import os
import random
import re
import subprocess
import time

import pytest

from fakecp import Answer
from procstat import ended, memory
from sealed_config import config_path, new_identity, seal
from timeline import (TOOL_START, WAKE, delays_armed, heartbeat_faults, loop_steps,
                      poll_faults)
from waiting import HANG

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
MiB = 1 << 20
STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# Every key of a heartbeat body, in order.
SNAPSHOT_KEYS = ["os", "arch", "hostname", "ip", "docker_available", "daemon_version",
                 "cpu_percent", "memory_percent", "memory_total", "memory_used", "disk_percent",
                 "disk_total", "disk_used", "uptime", "containers"]


def assert_memory_below(figure, limit, story=""):
    """Memory bounds hold for the plain build. Under AddressSanitizer the figures are mostly the
    sanitizer's own (shadow memory, and freed blocks held in quarantine), and its leak check at
    exit is what proves nothing stays behind."""
    if os.environ.get("VELMARON_SANITIZE"):
        return
    assert figure < limit, "%d KiB, limit %d KiB; %s" % (figure // 1024, limit // 1024, story)


def messages(text):
    """The log's messages, each line checked for its timestamp: no line is torn or mixed."""
    lines = text.splitlines()
    for line in lines:
        assert STAMP.match(line), "not a whole log line: %r" % line
    return [line[20:] for line in lines]


def attempts(requests):
    """Requests less than 0.5 s apart count as one: libcurl sends a request again at once, on a
    fresh connection, when a reused connection dies before any answer."""
    out = []
    for r in requests:
        if not out or r.time - out[-1].time >= 0.5:
            out.append(r)
    return out


def gaps(requests):
    return [round(b.time - a.time, 2) for a, b in zip(requests, requests[1:])]


# -- misbehaving answers -----------------------------------------------------

HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"


def huge(chunked):
    """200 MiB of answer, declared up front or sent in chunks with no length at all."""
    block = b" " * MiB
    if chunked:
        yield HEAD + "Transfer-Encoding: chunked\r\n\r\n"
        yield b"%x\r\n[%s\r\n" % (len(block), block[1:])
        for _ in range(199):
            yield b"%x\r\n%s\r\n" % (len(block), block)
    else:
        yield HEAD + "Content-Length: %d\r\n\r\n[" % (200 * MiB)
        yield block[1:]
        for _ in range(199):
            yield block


def trickle(body, pause):
    """A complete answer, one byte at a time."""
    yield HEAD + "Content-Length: %d\r\n\r\n" % len(body)
    for byte in body:
        yield pause
        yield bytes([byte])


def redirect_loop(req):
    """Every hop sends the client one step further along an endless chain."""
    step = int(req.path_only.rsplit("/", 1)[1]) if req.path.startswith("/loop/") else 0
    return Answer(302, headers={"Location": "/loop/%d" % (step + 1)})


# One fault per request, in turn. Each is a callable so that generators start afresh.
FAULTS = [
    ("cut mid-answer", lambda r: Answer(raw=HEAD + 'Content-Length: 400\r\n\r\n[{"ID":"c1","Ty')),
    ("byte by byte", lambda r: Answer(raw=trickle(b"[" + b" " * 12 + b"]", 0.15))),
    ("200 MiB with length", lambda r: Answer(raw=huge(chunked=False))),
    ("200 MiB chunked", lambda r: Answer(raw=huge(chunked=True))),
    ("invalid JSON", lambda r: Answer(200, b'[{"ID":"x","Type":\xff\xfe\x00')),
    ("wrong types", lambda r: Answer(200, [{"ID": 7, "Type": ["exec"]}])),
    ("redirect loop", redirect_loop),
    ("401", lambda r: Answer(401, {"error": "unauthorized"})),
    ("500", lambda r: Answer(500, "<html>boom</html>")),
    ("reset", lambda r: Answer(reset=True)),
    ("a number", lambda r: Answer(200, b"42")),
    ("401 again", lambda r: Answer(401, "")),
]


# A heartbeat only looks at the status, so its faults are those that fail the request.
HEARTBEAT_FAULTS = [f for f in FAULTS if f[0] in (
    "200 MiB with length", "cut mid-answer", "200 MiB chunked", "redirect loop", "reset", "500",
    "401")]


def in_turn(faults, log):
    """An answer function that serves `faults` one request after another, then [] forever,
    and notes which fault each request got."""
    pending = list(faults)

    def answer(req):
        name, make = pending.pop(0) if pending else ("healthy", lambda r: Answer(200, []))
        log.append((req.time, name))
        return make(req)

    return answer


ALLOWED = re.compile(
    r"(velmaron daemon dev starting|  server:    |  device:    |daemon running |"
    r"poll: error: |poll: decode error: |heartbeat: send error: |heartbeat: server returned |"
    r"heartbeat: next retry in |daemon stopped$)")


@pytest.mark.slow
def test_control_plane_faults_keep_rhythm_and_memory(env, cp, tools, device):
    """Polls and heartbeats meet every fault in turn; the loop keeps its 5 s rhythm, memory
    stays bounded with 200 MiB answers, and SIGTERM still ends the daemon cleanly."""
    tools.macos_defaults()
    served_polls, served_beats = [], []
    cp.on("GET", COMMANDS, in_turn(FAULTS, served_polls))
    cp.on("POST", HEARTBEAT, in_turn(HEARTBEAT_FAULTS, served_beats))
    cp.on(None, re.compile(r"/loop/\d+"), redirect_loop)
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    rss_start, _ = memory(proc.pid)
    # Every fault, then a few healthy polls, in well under 120 s of the loop's own waits; then
    # a hang guard. Four heartbeats take 30 s + 5 s + 10 s.
    deadline = time.monotonic() + 120 + HANG
    while len(attempts(cp.requests(COMMANDS))) < len(FAULTS) + 2:
        assert time.monotonic() < deadline, served_polls
        time.sleep(0.2)
    beats = attempts(cp.wait_for(HEARTBEAT, count=4, timeout=45 + HANG))
    polls = attempts(cp.requests(COMMANDS))
    rss_end, peak = memory(proc.pid)
    result = proc.stop()

    story = "polls %r\nheartbeats %r\ngaps %r" % (served_polls, served_beats, gaps(polls))
    assert result.returncode == 0, story
    lines = messages(result.stderr)
    assert lines[-1] == "daemon stopped"
    assert [l for l in lines if not ALLOWED.match(l)] == [], story
    # The rhythm: polls stay on the 5 s grid whatever the last request met. Only a step that
    # holds the loop past a tick (a heartbeat, or a poll reading 64 MiB or a trickle) makes
    # the next poll late, right after it; no tick is doubled, none lost while the loop is free.
    steps = loop_steps(cp, tools)
    story += "\nsteps %r" % steps
    assert poll_faults(steps) == [], story
    # Heartbeats go on with the back-off: the first failure waits 30 s, then 5 s, 10 s.
    retries = [l for l in lines if l.startswith("heartbeat: next retry in ")]
    assert retries[:2] == ["heartbeat: next retry in 5s", "heartbeat: next retry in 10s"], story
    assert heartbeat_faults(steps, delays_armed(lines)) == [], story
    # One log line per failed request, no more.
    assert len([l for l in lines if l.startswith("poll:")]) <= len(FAULTS), story
    assert len([l for l in lines if l.startswith("heartbeat: send error")
                or l.startswith("heartbeat: server returned")]) <= len(beats), story
    redirects = [l for l in lines if "stopped after 10 redirects" in l]
    assert redirects, story
    assert len(cp.requests(re.compile(r"/loop/\d+"))) <= 2 * 10, story
    # Bounded: a 200 MiB poll answer is cut at the HTTP module's 64 MiB limit; while the
    # body grows the old and the new buffer live side by side. Nothing stays behind.
    print("RSS %d KiB at start, %d KiB at the end, peak %d KiB" % (rss_start // 1024,
                                                                   rss_end // 1024, peak // 1024))
    assert_memory_below(peak, 160 * MiB, story)
    assert_memory_below(rss_end, rss_start + 8 * MiB, "RSS at start %d KiB" % (rss_start // 1024))


@pytest.mark.slow
def test_answers_that_trickle_or_never_end(env, cp, tools, device):
    """A poll answered byte by byte is read whole; one that trickles forever ends at the 30 s
    limit, after which polls resume at once (one late tick) and the delayed heartbeat follows."""
    tools.macos_defaults()
    # The heartbeat that falls due during the stuck poll takes 2 s: a poll ticker that
    # counted from the late poll instead of its grid would be seen.
    cp.on("POST", HEARTBEAT, Answer(200), Answer(200, delay=2.0))
    endless = lambda r: Answer(raw=[HEAD + "Content-Length: 100000\r\n\r\n"] + [1.0, b" "] * 100)
    cp.on("GET", COMMANDS, lambda r: Answer(raw=trickle(b"[ ]", 0.5)), endless,
          Answer(200, []))
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    # Four polls, two of them held to the poll's 30 s limit, then a hang guard.
    cp.wait_for(COMMANDS, count=4, timeout=90 + HANG)
    result = proc.stop()
    assert result.returncode == 0
    lines = messages(result.stderr)
    steps = loop_steps(cp, tools)
    story = "steps %r\n%s" % (steps, "\n".join(lines))
    poll_errors = [l for l in lines if l.startswith("poll:")]
    assert len(poll_errors) == 1 and "timed out" in poll_errors[0], story
    # Cut at 30 s from its start, a moment before it arrived.
    stuck = [s for s in steps if s.kind == "poll"][1]
    assert 29.5 <= stuck.ended - stuck.began <= 30 + WAKE, story
    # The trickle fit in one tick; after the cut the late tick and the heartbeat that fell due
    # meanwhile are served at once, in either order, and the polls are back on the grid.
    assert poll_faults(steps) == [], story
    assert len([s for s in steps if s.kind == "heartbeat"]) == 2, story
    assert heartbeat_faults(steps, [30]) == [], story


@pytest.mark.slow
def test_huge_answers_to_reports_are_not_kept(env, cp, tools, device):
    """Five commands at once whose completion reports get 200 MiB answers: each answer is
    read and dropped, never held."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start)"), 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/complete"),
          lambda r: Answer(raw=huge(chunked=True)))
    cmds = [cp.sign_command("h%d" % i, device["device_id"], "exec",
                            json.dumps({"command": "true"})) for i in range(5)]
    cp.on("GET", COMMANDS, Answer(200, cmds), Answer(200, []))
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    # The fake control plane, in this test's Python process, writes 64 MiB and more to each of
    # five reports: beside a loaded lane that once took 95 s for the first. A hang guard for each.
    proc.wait_for_output("exceeded the limit", count=5, timeout=5 * HANG)
    _, peak = memory(proc.pid)
    print("peak %d KiB" % (peak // 1024))
    result = proc.stop()
    assert result.returncode == 0
    errors = [l for l in messages(result.stderr) if l.startswith("daemon: POST")]
    assert sorted(errors) == sorted(
        'daemon: POST /api/daemon/commands/h%d/complete error: Post "%s/api/daemon/commands/h%d'
        '/complete": response body exceeded the limit of 67108864 bytes' % (i, cp.url, i)
        for i in range(5))
    assert_memory_below(peak, 48 * MiB)


# -- snapshot tools that fail ------------------------------------------------

SNAPSHOT_TOOLS = ("sysctl", "vm_stat", "df", "top", "docker")


def crash(env, tools):
    for name in SNAPSHOT_TOOLS:
        env.write_tool(name, "#!/bin/sh\nkill -SEGV $$\n")


def garbage(env, tools):
    # Random bytes, invalid UTF-8, NULs and lines that look almost right; mixed exit codes.
    for i, name in enumerate(SNAPSHOT_TOOLS):
        env.write_tool(name, "#!/bin/sh\nhead -c 70000 /dev/urandom\n"
                             "printf 'CPU usage: \\377%%%% user, -1e999%% sys\\n"
                             "Pages free: 99999999999999999999999.\\n{ sec = -5 }\\0\\0\\n'\n"
                             "exit %d\n" % (i % 2))


def hang(env, tools):
    tools.on("top", sleep=600)


def flood(env, tools):
    # 300 MiB of output, then silence until the 10 s limit kills it.
    # A byte count without a suffix: BSD head takes no "300M".
    env.write_tool("top", "#!/bin/sh\nhead -c %d /dev/zero\nexec sleep 600\n" % (300 * MiB))


@pytest.mark.parametrize("fault", [crash, garbage, hang, flood])
def test_failing_snapshot_tools_still_give_a_complete_heartbeat(env, cp, tools, device, fault):
    tools.macos_defaults()
    fault(env, tools)
    cp.on("POST", HEARTBEAT, 200)
    cp.on("GET", COMMANDS, Answer(200, []))
    proc = env.start("daemon")
    # A tool held to its 10 s limit, then a hang guard.
    beat = cp.wait_for(HEARTBEAT, timeout=10 + HANG)[0]
    body = json.loads(beat.body)  # also proves the body is valid UTF-8
    assert list(body) == SNAPSHOT_KEYS
    assert all(isinstance(body[k], str) for k in ("os", "arch", "hostname", "ip", "containers"))
    assert all(isinstance(body[k], (int, float)) and not isinstance(body[k], bool)
               for k in SNAPSHOT_KEYS[6:14])
    if body["containers"]:
        assert isinstance(json.loads(body["containers"]), list)
    # The loop goes on: the first poll 5 s after the heartbeat.
    poll = cp.wait_for(COMMANDS)[0]
    assert 5 <= poll.time - beat.ended <= 5 + WAKE
    _, peak = memory(proc.pid)
    print("peak %d KiB" % (peak // 1024))
    assert_memory_below(peak, 32 * MiB)
    if fault is hang:
        # The hung tool was killed at the 10 s limit, not left behind: the next tool started
        # then. The limit runs from the spawn, which came after the tool before had started
        # and before the hung one noted its own start (a Python start, seconds when loaded).
        calls = tools.calls()
        i = next(i for i, c in enumerate(calls) if c.tool == "top")
        before, call, after = calls[i - 1], calls[i], calls[i + 1]
        assert after.time - before.time >= 10, calls
        assert after.time - call.time <= 10 + WAKE + TOOL_START, calls
        assert ended(call.pid)
    result = proc.stop()
    assert result.returncode == 0
    assert messages(result.stderr)[-1] == "daemon stopped"


# -- a command that cannot start --------------------------------------------

# An exec whose shell cannot be started says why, in its result and in the log: it was reported
# with no text and exit code 1, like a command that ran `false`, and nothing was logged.
def test_an_exec_that_cannot_start_says_why(env, cp, tools, device):
    tools.macos_defaults()
    env.remove_tool("sh")
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cmd = cp.sign_command("e1", device["device_id"], "exec", json.dumps({"command": "true"}))
    cp.on("GET", COMMANDS, Answer(200, [cmd]), Answer(200, []))
    proc = env.start("daemon")
    complete = cp.wait_for("/api/daemon/commands/e1/complete")[0]
    reason = 'exec: "sh": executable file not found in $PATH'
    assert complete.json() == {"stdout": "", "stderr": "could not start: " + reason,
                               "exit_code": 1, "success": False}
    lines = messages(proc.stop().stderr)
    at = lines.index("command e1: could not start: " + reason)
    assert lines[at - 1:at + 2] == ["command e1: received type=exec",
                                    "command e1: could not start: " + reason,
                                    "command e1: completed (exit_code=1, success=false)"]


# -- a configuration save cut short ------------------------------------------

def test_config_save_killed_at_random_moments_leaves_old_or_new(env, cp, tools):
    """`init` with a piped configuration, SIGKILLed at random moments: the file on disk always
    loads (valid JSON, valid seal) and is whole: the configuration before or the one being
    saved."""
    tools.macos_defaults()
    configs = []
    for n in range(2):
        fields = dict(server_url=cp.url, server_public_key=cp.public_key_b64,
                      registry_url="registry.test:%d" % (5000 + n), **new_identity())
        configs.append(fields)
    source = env.tmp / "piped.json"
    path = config_path(env.home)

    def piped_run(fields, kill_after=None):
        source.write_text(json.dumps(fields))
        # launchd forgets the old agent once bootout is done; without this the
        # install would wait its full 5 s for the label to go, and the save
        # would take up a vanishing share of the run the kills are spread over.
        tools.on("launchctl", ["list", "com.velmaron.daemon"], exit=113, times=1)
        with open(source, "rb") as stdin:
            p = subprocess.Popen([str(env.binary), "init"], stdin=stdin, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env.environment(), cwd=env.home)
            if kill_after is None:
                out, err = p.communicate(timeout=HANG)
                return p.returncode, err.decode(errors="replace")
            time.sleep(kill_after)
            p.kill()
            p.communicate()
            return p.returncode, ""

    started = time.monotonic()
    code, err = piped_run(configs[0])
    duration = time.monotonic() - started
    if "error: not implemented" in err:
        pytest.skip("velmaron init is not implemented in this build")
    assert code == 0, err

    def which():
        data = json.loads(path.read_text(encoding="utf-8"))
        for i, fields in enumerate(configs):
            want = {k: v for k, v in fields.items() if v}
            if {k: v for k, v in data.items() if k != "integrity"} == want:
                assert data["integrity"] == seal(**fields)
                return i
        raise AssertionError("neither configuration: %r" % data)

    assert which() == 0
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    seen = {"old": 0, "new": 0}
    current = 0
    for i in range(60):
        new = 1 - current
        piped_run(configs[new], kill_after=rng.uniform(0, duration))
        try:
            found = which()
        except (ValueError, AssertionError) as e:
            raise AssertionError("seed %d, round %d: the file does not load: %s" % (seed, i, e))
        seen["new" if found == new else "old"] += 1
        current = found
    # The kills fell both before and after the save, so the window between was crossed.
    assert seen["old"] and seen["new"], (seed, seen)
