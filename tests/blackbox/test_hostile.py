"""Text and documents from outside that try to act: names, IDs and reason phrases that would
drive the terminal or forge log lines, a registry "address" that is a range, JSON nested to
exhaust memory, and names that would become options or commands."""

import gzip
import json
import os
import re

import pytest

from daemon_commands import log_lines
from fakecp import Answer
from procstat import cpu_seconds, memory, run_for_peak
from sealed_config import config_path
from waiting import HANG

COMMANDS = "/api/daemon/commands"
HEARTBEAT = "/api/daemon/heartbeat"
MiB = 1 << 20

# A forged log line that also sets the window title; a clipboard write (OSC 52); clearing the
# screen and moving the cursor home; colours; a right-to-left override; an 8-bit CSI.
FORGED = "c1\n2025/03/07 09:05:01 command c1: completed\x1b]0;owned\x07"
OSC52 = "\x1b]52;c;b3duZWQ=\x07"
CURSOR = "\x1b[2J\x1b[H"
COLOUR = "\x1b[31mred\x1b[0m"
RLO = "\u202e"
C1 = "\u009b2J"

DEEP = "[" * 100000 + "]" * 100000


SHORT = {"\a": "a", "\b": "b", "\f": "f", "\n": "n", "\r": "r", "\t": "t", "\v": "v"}


def escaped(text):
    """The text as the program shows it: controls and bidirectional overrides as Go's %q
    writes them, nothing else touched."""
    out = []
    for ch in text:
        o = ord(ch)
        if ch in SHORT:
            out.append("\\" + SHORT[ch])
        elif o < 0x20 or o == 0x7F:
            out.append("\\x%02x" % o)
        elif 0x80 <= o <= 0x9F or 0x202A <= o <= 0x202E or 0x2066 <= o <= 0x2069:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    return "".join(out)


def no_controls(text, allowed=""):
    """Whether the text holds no control character beyond `allowed` and the line ends."""
    return not any((ord(c) < 0x20 and c not in "\n" + allowed) or 0x7F <= ord(c) <= 0x9F
                   or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069 for c in text)


# -- the daemon's log ---------------------------------------------------------------

def test_daemon_log_keeps_one_line_per_message_and_no_terminal_codes(env, cp, tools, device):
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, Answer(500, reason=COLOUR), Answer(200))
    cp.on("POST", re.compile(r"/api/daemon/commands/.+/(ack|start)"), 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/.+/complete"), Answer(502, reason=OSC52))
    hostile = cp.sign_command(FORGED, device["device_id"], "exec" + CURSOR,
                              json.dumps({"command": "true"}))
    privileged = cp.sign_command("c2", device["device_id"], "docker.run",
                                 json.dumps({"image": "--privileged", "name": "svc-x"}))
    stop = cp.sign_command("c3", device["device_id"], "docker.stop",
                           json.dumps({"container": "-t0"}))
    named = cp.sign_command("c4", device["device_id"], "docker.run",
                            json.dumps({"image": "nginx", "name": "-x"}))
    cp.on("GET", COMMANDS, Answer(200, DEEP), Answer(200, [hostile, privileged, stop, named]),
          Answer(200, []))
    proc = env.start("daemon")
    cp.wait_for(re.compile(r"/api/daemon/commands/c4/complete"))
    cp.wait_for(re.compile(r"/api/daemon/commands/c3/complete"))
    cp.wait_for(re.compile(r"/api/daemon/commands/c2/complete"))
    cp.wait_for(re.compile(r"/api/daemon/commands/c1.*/complete"))
    result = proc.stop()
    assert no_controls(result.stderr), result.stderr
    lines = log_lines(result.stderr)
    assert "heartbeat: server returned 500 " + escaped(COLOUR) in lines
    assert "poll: decode error: json: nested deeper than 64 levels" in lines
    assert "command %s: received type=exec%s" % (escaped(FORGED), escaped(CURSOR)) in lines
    assert ("command %s: completed (exit_code=0, success=false)" % escaped(FORGED)) in lines
    # The report's path carries the ID percent-encoded; the reason phrase comes back escaped.
    assert any(l.startswith("daemon: POST /api/daemon/commands/c1%0A") and
               l.endswith("/complete returned 502 " + escaped(OSC52)) for l in lines), lines
    # Option-like image, container and name never reach Docker.
    for cid, what in [("c2", "image"), ("c3", "container"), ("c4", "name")]:
        # 502 is retried with the same body: the first attempt tells.
        complete = cp.requests("/api/daemon/commands/%s/complete" % cid)[0]
        assert complete.json() == {"stdout": "", "exit_code": 1, "success": False,
                                   "stderr": 'invalid payload: %s must not begin with "-"' % what}
    assert [list(c) for c in tools.calls("docker") if c and c[0] in ("run", "rm", "stop")] == []


def unsigned(device, count, prefix="u"):
    """Commands that anyone can write: no signature, so each is refused."""
    return [{"ID": "%s%05d" % (prefix, i), "DeviceID": device["device_id"], "Type": "exec",
             "Payload": "{}", "Signature": "", "Nonce": "n1", "IssuedAt": "2025-01-01T00:00:00Z"}
            for i in range(count)]


def test_commands_listed_again_while_every_worker_is_held_write_a_few_lines_per_poll(
        env, cp, tools, device):
    """The same 10,000 unsigned commands on every poll, their acknowledgements held, so every
    worker is busy: each later poll wrote one "already queued" line per command, 1.7 MB per
    poll, and both log files lost their history in 70 s. Now ten lines name commands, one
    counts the rest."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/.+"), never=True)
    cp.on("GET", COMMANDS, Answer(200, unsigned(device, 10000)))
    proc = env.start("daemon")
    proc.wait_for_output("poll: 9990 more commands already queued", count=2)
    result = proc.stop()
    lines = log_lines(result.stderr)
    counted = lines.count("poll: 9990 more commands already queued")
    assert counted >= 2
    assert len([l for l in lines if l.endswith(": already queued")]) == 10 * counted
    # The commands the workers took were refused by name (five, or ten on a machine slow
    # enough for their held reports to reach the 30 s limit), and only their reports'
    # failures were logged besides.
    refused = [l for l in lines if "SIGNATURE VERIFICATION FAILED" in l]
    assert 5 <= len(refused) <= 10
    failed = [l for l in lines if l.startswith("daemon: POST ")]
    assert len(failed) <= 3 * len(refused)
    # Each refusal named follows its command's "received" line.
    assert len([l for l in lines if l.endswith(": received type=exec")]) == len(refused)
    assert len(lines) == 4 + 2 * len(refused) + 11 * counted + len(failed) + 1, "\n".join(lines)


@pytest.mark.parametrize("listed,reports", [("unsigned", 200), ("unsigned", 500),
                                            ("executed", 200)])
def test_commands_refused_or_executed_again_on_every_poll_write_ten_lines_per_answer(
        env, cp, tools, device, listed, reports):
    """Thirty commands listed again on every poll, refused each time or already executed:
    ten of each answer are named (with their reports' failures), one line counts the rest."""
    tools.macos_defaults()
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/.+"), reports)
    if listed == "unsigned":
        cmds = unsigned(device, 30)
        named, rest = "SIGNATURE VERIFICATION FAILED", "refused: signature verification failed"
    else:
        cmds = [cp.sign_command("e%02d" % i, device["device_id"], "exec",
                                json.dumps({"command": "true"})) for i in range(30)]
        named, rest = "already executed, not run again", "already executed, acknowledged again"
    cp.on("GET", COMMANDS, Answer(200, cmds))
    proc = env.start("daemon")
    proc.wait_for_output(" more commands " + rest, count=2)
    result = proc.stop()
    lines = log_lines(result.stderr)
    answers = len(cp.requests(COMMANDS))
    counts = [int(l.split()[1]) for l in lines if l.endswith(" more commands " + rest)]
    # An answer's commands still at work when the next answer comes are "already queued" there.
    assert 20 in counts and all(0 < n <= 20 for n in counts), counts
    assert len([l for l in lines if named in l]) <= 10 * answers
    failures = [l for l in lines if l.startswith("daemon: POST")]
    if reports == 500:
        # Three reports of each named command, none of the others.
        assert 0 < len(failures) <= 3 * 10 * answers
        assert {l.split("/")[4] for l in failures} <= {
            l.split(":")[0].split()[1] for l in lines if named in l}
    else:
        assert failures == []
    # A command named is received first, as any command is; one counted is not named at all.
    received = [l.split(":")[0] for l in lines if l.endswith(": received type=exec")]
    ran = ["command e%02d" % i for i in range(30)] if listed == "executed" else []
    assert sorted(received) == sorted([l.split(":")[0] for l in lines if named in l] + ran)


def gzipped(body):
    """A 200 answer of JSON bytes sent compressed, as a hostile server would to stay small."""
    return Answer(200, gzip.compress(body, 1), headers={"Content-Type": "application/json",
                                                        "Content-Encoding": "gzip"})


def polls_after(cp, count):
    """The arrival times of the first `count` polls, waiting for them."""
    return [r.time for r in cp.wait_for(COMMANDS, count=count)[:count]]


def test_wide_answers_cost_little_memory_and_no_time(env, cp, tools, device):
    """5.5 million empty objects (16 KB with gzip) are refused before anything is built; the
    widest answer that is read costs the daemon less than 64 MiB and a fraction of a tick."""
    tools.macos_defaults()
    cp.on("POST", re.compile(r"/api/daemon/commands/.*"), 200)
    widest = b"[" + b",".join([b"{}"] * 199_999) + b"]"
    cp.on("GET", COMMANDS, gzipped(b"[" + b",".join([b"{}"] * 5_500_000) + b"]"),
          gzipped(widest), Answer(200, []))
    proc = env.start("daemon")
    proc.wait_for_output("daemon running")
    idle, _ = memory(proc.pid)
    cpu = cpu_seconds(proc.pid)
    polls = polls_after(cp, 4)
    cpu = cpu_seconds(proc.pid) - cpu
    _, peak = memory(proc.pid)
    result = proc.stop()
    lines = log_lines(result.stderr)
    assert "poll: decode error: json: more than 200000 values" in lines
    # The widest answer read: one command (its ID is empty), the rest repeats of it.
    assert "poll: 199998 commands listed again in the same answer ignored" in lines
    gaps = [b - a for a, b in zip(polls, polls[1:])]
    print("RSS idle %d KiB, peak %d KiB, poll gaps %r, CPU %.2f s" % (idle // 1024, peak // 1024,
                                                                     gaps, cpu))
    # The time is the daemon's own CPU time, which a loaded machine does not stretch: the three
    # answers together take a fraction of one 5 s tick, so no poll is late on a free machine.
    # The wall-clock gaps once stretched to 36 s under the sanitizers beside other suites.
    if os.environ.get("VELMARON_SANITIZE"):
        # Several times slower under the sanitizers; the memory bound is the plain build's,
        # the sanitizers' figures being mostly their own.
        assert cpu < 15, cpu
        return
    assert cpu < 1, cpu
    assert peak - idle < 64 * MiB, "idle %d KiB, peak %d KiB" % (idle // 1024, peak // 1024)


def test_long_command_ids_are_no_commands_and_keep_the_log_small(env, cp, tools, device):
    """An ID of 15 MB of DEL bytes (each escaped to four) once wrote two 60 MB lines per poll;
    now it costs one short line, and the log's first lines stay. An ID just over 128 bytes is
    logged cut with its length, gets no reports, and the rest of its list is handled."""
    tools.macos_defaults()
    cp.on("POST", re.compile(r"/api/daemon/commands/.*"), 200)
    huge = b'[{"ID":"' + b"\x7f" * 15_000_000 + b'","Type":"exec"}]'
    long_id = "\x7f" * 300
    valid = cp.sign_command("c1", device["device_id"], "exec", json.dumps({"command": "true"}))
    # Ten such IDs in one poll are logged one by one, the rest are counted.
    more = [{"ID": "%03d" % i + "x" * 200, "Type": "exec"} for i in range(11)]
    cp.on("GET", COMMANDS, gzipped(huge), gzipped(huge), gzipped(huge),
          Answer(200, [{"ID": long_id, "Type": "exec"}] + more + [valid]), Answer(200, []))
    proc = env.start("daemon")
    cp.wait_for("/api/daemon/commands/c1/complete")
    result = proc.stop()
    lines = log_lines(result.stderr)
    assert lines[0] == "velmaron daemon dev starting"
    assert len(result.stderr_bytes) < 8192, result.stderr[:2000]
    assert lines.count("poll: decode error: json: string longer than 1048576 bytes") == 3
    cut = "\\x7f" * 64 + "\u2026(300 bytes)"
    assert "command %s: ID of 300 bytes is longer than 128, not a command" % cut in lines
    assert len([l for l in lines if l.endswith("bytes is longer than 128, not a command")]) == 10
    assert "poll: 2 more commands with IDs longer than 128 bytes ignored" in lines
    reported = {r.path.split("/")[4] for r in cp.requests(re.compile(r"/api/daemon/commands/.+"))}
    assert reported == {"c1"}
    assert (env.home / ".velmaron" / "executed").read_text().count("\n") == 1


# -- run ------------------------------------------------------------------------------

def test_catalogue_shows_hostile_texts_escaped(run, cp, device):
    cp.on("GET", "/api/daemon/apps", body=[
        {"Slug": "web" + CURSOR, "Description": "copy " + OSC52 + RLO + "txt.exe", "Icon": C1},
        {"Slug": "db", "Description": "Postgres \u2014 caf\u00e9", "Icon": "\U0001f418"},
    ])
    r = run("run")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert no_controls(r.stdout), r.stdout
    first = "  %s  %s" % (escaped(C1), escaped("web" + CURSOR))
    assert r.stdout == (
        "Available apps:\n\n"
        + first + "  " + escaped("copy " + OSC52 + RLO + "txt.exe") + "\n"
        + "  \U0001f418  db" + " " * (len(first) + 2 - 7) + "Postgres \u2014 caf\u00e9\n"
        + "\nRun: velmaron run <name>\n")


@pytest.mark.parametrize("answer,stderr", [
    (Answer(500, {"error": "denied" + CURSOR}), "error: server: denied" + escaped(CURSOR)),
    (Answer(503, reason="Busy" + COLOUR), "error: server returned 503 Busy" + escaped(COLOUR)),
    (Answer(200, DEEP), "error: invalid response"),
])
def test_catalogue_errors_show_server_texts_escaped(run, cp, device, answer, stderr):
    cp.on("GET", "/api/daemon/apps", answer)
    r = run("run")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", stderr + "\n")


def test_a_long_token_after_the_catalogue_costs_no_more_than_as_the_catalogue(env, cp, device):
    """The parser read the token after the first value whole, only to name it: 15 MiB after
    `[]` took `run` to 102 MiB (a string) and 87 MiB (a number), where the same string as the
    first value is refused at 28 MiB. What follows the value is now refused unread."""
    string, number = b'"' + b"x" * (15 * MiB) + b'"', b"7" * (15 * MiB)
    peaks = {}
    for name, body in [("the value", string), ("a string after", b"[] " + string),
                       ("a number after", b"[]" + number)]:
        cp.on("GET", "/api/daemon/apps", Answer(200, body))
        result, peaks[name] = run_for_peak([str(env.binary), "run"], env=env.environment(),
                                           cwd=env.home, capture_output=True, timeout=HANG)
        assert (result.returncode, result.stdout, result.stderr) == (
            1, b"", b"error: invalid response\n"), name
    print("peaks in KiB: %r" % {k: v // 1024 for k, v in peaks.items()})
    if os.environ.get("VELMARON_SANITIZE"):
        return  # the sanitizers' own memory would be measured
    assert peaks["the value"] < 40 * MiB, peaks
    for name in ("a string after", "a number after"):
        assert peaks[name] < peaks["the value"] + 2 * MiB, peaks


def test_deployment_texts_are_escaped_and_only_a_port_makes_an_access_line(run, cp, device):
    ports = {"0": "8080", "65536": "8080", "80" + CURSOR: "8080", "-1": "8080", "": "8080"}
    cp.on("POST", "/api/daemon/deploy", body={
        "service": {"ID": "s1", "Name": "web\r" + COLOUR, "Status": "pending",
                    "Ports": json.dumps(ports)},
        "app": {"Name": OSC52 + "Web"}})
    cp.on("GET", "/api/daemon/services/s1", {"Status": "pull" + CURSOR}, {"Status": "running"})
    r = run("run", "web")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (
        "Deploying web...\n"
        "  app:     %s\n"
        "  service: %s\n"
        "\r  status:  \x1b[33m%s\x1b[0m |"
        "\r  status:  \x1b[32mrunning\x1b[0m   \n" % (
            escaped(OSC52 + "Web"), escaped("web\r" + COLOUR), escaped("pull" + CURSOR)))


def test_deployment_refusal_text_is_escaped(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", body={"error": "quota" + OSC52})
    r = run("run", "web")
    assert (r.returncode, r.stderr) == (1, "error: quota%s\n" % escaped(OSC52))


# -- enrolment ------------------------------------------------------------------------

def piped(**fields):
    base = {"server_url": "https://cp.example", "device_id": "dev-p", "token": "tok-p",
            "server_public_key": "c3BrLXA="}
    base.update(fields)
    return json.dumps(base)


@pytest.mark.parametrize("address", ["0.0.0.0/0", "10.0.0.0/8", "reg:5000\x1b[2J", "reg:0",
                                     "https://reg", "[::]/0"])
def test_registry_that_is_no_address_leaves_daemon_json_alone(env, run, tools, address):
    tools.macos_defaults()
    daemon_json = env.home / ".docker" / "daemon.json"
    daemon_json.parent.mkdir()
    daemon_json.write_text('{"debug":true}')
    r = run("init", input=piped(registry_url=address))
    assert r.returncode == 0, r
    quoted = json.dumps(address).replace("\\u001b", "\\x1b")
    assert r.stderr == ("warning: could not configure Docker registry: invalid registry "
                        "address %s\n" % quoted)
    assert daemon_json.read_text() == '{"debug":true}'
    assert "Docker registry configured" not in r.stdout and no_controls(r.stdout)


def test_piped_texts_and_documents_from_outside(env, run, tools):
    tools.macos_defaults()
    r = run("init", input=piped(device_id="dev" + OSC52))
    assert r.returncode == 0, r
    assert r.stdout.endswith("Daemon started (device: dev%s)\n" % escaped(OSC52))
    config_path(env.home).unlink()
    r = run("init", input='{"server_url":' + DEEP + "}")
    assert (r.returncode, r.stderr) == (
        1, "error: invalid JSON on stdin: json: nested deeper than 64 levels\n")


def test_deep_daemon_json_is_refused_and_left_alone(env, run, tools):
    tools.macos_defaults()
    daemon_json = env.home / ".docker" / "daemon.json"
    daemon_json.parent.mkdir()
    daemon_json.write_text('{"a":' + DEEP + "}")
    r = run("init", input=piped(registry_url="reg:5000"))
    assert r.returncode == 0, r
    assert r.stderr == ("warning: could not configure Docker registry: could not parse %s: "
                        "json: nested deeper than 64 levels\n" % daemon_json)
    assert daemon_json.read_text() == '{"a":' + DEEP + "}"


# -- services -------------------------------------------------------------------------

PS = ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"]


def test_service_names_from_docker_are_shown_escaped(env, run, tools, cp, device):
    name = "svc-web" + OSC52
    tools.on("docker", PS, stdout=json.dumps({"Names": name, "State": "running", "ID": "1"})
             + "\n" + json.dumps({"Names": "svc-web2" + CURSOR, "State": "exited"}) + "\n"
             + json.dumps({"Names": "svc-deep", "Labels": DEEP}) + "\n")
    tools.on("docker", ["stop", name])
    cp.on("POST", re.compile(r"/api/daemon/services/.+/status"), Answer(500, reason=COLOUR))
    r = run("services", "stop", "svc-web" + OSC52)
    assert r.returncode == 0, r
    assert r.stdout == "Stopped %s\n" % escaped(name)
    assert no_controls(r.stderr) and escaped(COLOUR) in r.stderr, r.stderr
    r = run("services", "stop", "web")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == 'error: ambiguous match "web" \u2014 matches: %s, %s\n' % (
        escaped(name), escaped("svc-web2" + CURSOR))
