"""Enrolment: choosing the way, the token, browser and piped flows, the launch agent they
install, Docker's daemon.json and the verification heartbeat."""

import base64
import json
import os
import re
import socket
import stat
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import BUILD_ARCH
from fakecp import Answer, FakeControlPlane
from sealed_config import config_path, new_identity, read_config, seal
from timeline import TOOL_START, WAKE

LABEL = "com.velmaron.daemon"
DAEMON_JSON_NEW = '{\n  "insecure-registries": [\n    "registry.test:5000"\n  ]\n}'
REGISTRY_LINES = ("  Docker registry configured: registry.test:5000 added to insecure-registries\n"
                  "  NOTE: Restart Docker for changes to take effect\n")
TOKEN_USAGE = (
    "Usage of init:\n"
    "  -agree-to-terms\n    \tAccept terms of service ({d}/terms)\n"
    "  -force\n    \tOverwrite existing config if present\n"
    "  -name string\n    \tDevice name (default: hostname)\n"
    "  -server string\n    \tServer URL (default: {d})\n"
    "  -token string\n    \tSetup token from the dashboard\n"
    "  -type string\n    \tDevice type: server, laptop, phone, iot, sensor, container"
    ' (default "server")\n')
BROWSER_USAGE = (
    "Usage of init:\n"
    "  -force\n    \tOverwrite existing config if present\n"
    "  -name string\n    \tDevice name (default: hostname)\n"
    "  -server string\n    \tServer URL (default: {d})\n"
    "  -type string\n    \tDevice type: server, laptop, iot, sensor, container\n")


@pytest.fixture(scope="module")
def default_server(tmp_path_factory, velmaron_bin):
    """The build's control-plane URL, as the usage shows it."""
    home = tmp_path_factory.mktemp("home")
    r = subprocess.run([str(velmaron_bin), "init", "-h"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True,
                       env={"HOME": str(home), "PATH": "/nonexistent"})
    return re.search(r"Server URL \(default: (.*)\)", r.stderr).group(1)


@pytest.fixture
def mac(tools):
    return gone_after_bootout(tools.macos_defaults())


def gone_after_bootout(tools):
    """launchd forgets the label once bootout is done: the next `list` finds nothing (rules
    added later for `list` win over this one)."""
    return tools.on("launchctl", ["list", LABEL], exit=113, times=1)


def plist_path(env):
    return env.home / "Library" / "LaunchAgents" / (LABEL + ".plist")


def log_dir(env):
    return env.home / "Library" / "Logs" / "velmaron"


def expected_plist(binary, logs):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0">\n'
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>com.velmaron.daemon</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>%s</string>\n"
        "        <string>daemon</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <true/>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>%s/velmaron.log</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>%s/velmaron.err.log</string>\n"
        "</dict>\n"
        "</plist>" % (binary, logs, logs))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def ordered_members(request):
    return json.loads(request.body, object_pairs_hook=lambda pairs: pairs)


def launchctl_calls(tools):
    return [list(c) for c in tools.calls("launchctl")]


def agent_calls(env, *extra):
    """bootout, the wait until launchd has let the label go, bootstrap, and the check that
    launchd holds the agent; then `extra`."""
    domain = "gui/%d" % os.getuid()
    plist = str(plist_path(env))
    return [["bootout", domain, plist], ["list", LABEL], ["bootstrap", domain, plist],
            ["list", LABEL]] + [list(e) for e in extra]


# Fixed, so that the names of parametrized cases are the same in every worker.
PIPED_KEY = base64.b64encode(bytes(range(64))).decode()


def piped(**fields):
    base = {"server_url": "https://cp.example", "device_id": "dev-p", "token": "tok-p",
            "private_key": PIPED_KEY, "server_public_key": "c3BrLXA="}
    base.update(fields)
    return json.dumps(base)


# -- choosing the way ---------------------------------------------------------------

# Without piped input (stdin is /dev/null, a character device) the arguments decide; only the
# two-dash --token forms pick the token way.
@pytest.mark.parametrize("args, status, stderr", [
    (["--token", "t"], 1, "error: --agree-to-terms is required\n"),
    (["--name", "n", "--token=t"], 1, "error: --agree-to-terms is required\n"),
    (["--token="], 1, "error: --token is required\n"),
    (["extra", "--token", "t", "--agree-to-terms"], 1, "error: --token is required\n"),
    (["--token"], 2, "flag needs an argument: -token\n"),
    (["--token", "t", "--bogus"], 2, "flag provided but not defined: -bogus\n"),
    (["-token", "t"], 2, "flag provided but not defined: -token\n"),
    (["--agree-to-terms"], 2, "flag provided but not defined: -agree-to-terms\n"),
])
def test_arguments_choose_token_or_browser_way(env, run, cp, default_server, args, status,
                                               stderr):
    r = run("init", *args)
    assert r.returncode == status
    assert r.stderr.startswith(stderr)
    if status == 2:
        token_way = any(a == "--token" or a.startswith("--token=") for a in args)
        usage = (TOKEN_USAGE if token_way else BROWSER_USAGE).format(d=default_server)
        assert r.stderr == stderr + usage
    assert r.stdout == ""
    assert not config_path(env.home).exists()
    assert cp.requests() == []


def test_piped_input_wins_over_token_flags(env, run, mac):
    r = run("init", "--token", "t", "--agree-to-terms", "--bogus", input=piped())
    assert r.returncode == 0, r
    assert read_config(env.home)["device_id"] == "dev-p"


def test_input_redirected_from_a_file_counts_as_piped(env, mac):
    (env.root / "cfg.json").write_text(piped())
    r = env.sh('"$BIN" init < "$CFG"', extra_env={"BIN": env.binary, "CFG": env.root / "cfg.json"})
    assert r.returncode == 0, r
    assert r.stdout.endswith("Daemon started (device: dev-p)\n")


# -- token flow -------------------------------------------------------------------------

def test_token_and_terms_hints(run, default_server):
    r = run("init", "--token=", "--server", "https://cp.example//")
    assert r.stderr == ("error: --token is required\n"
                        "  Get a setup token from your dashboard at https://cp.example/dashboard\n")
    r = run("init", "--token", "t", "--server", "https://cp.example")
    assert r.stderr == ("error: --agree-to-terms is required\n"
                        "  Review the terms at %s/terms\n" % default_server)
    r = run("init", "--token=")
    assert r.stderr.endswith("dashboard at %s/dashboard\n" % default_server)


@pytest.mark.parametrize("browser", [False, True])
@pytest.mark.parametrize("as_directory", [False, True])
def test_existing_configuration_needs_force(env, run, cp, browser, as_directory):
    path = config_path(env.home)
    path.parent.mkdir(parents=True)
    if as_directory:
        path.mkdir()
    else:
        path.write_text("")
    args = [] if browser else ["--token", "t", "--agree-to-terms"]
    r = run("init", *args, "--server", cp.url)
    hint = "  Use --force to overwrite" + ("" if browser else " (the old device will be orphaned)")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: config already exists at %s\n%s\n" % (path, hint)
    assert cp.requests() == []


INIT_ANSWER = {
    "device": {"ID": "dev-1", "name": "ignored"},
    "token": "tok-1",
    "server_public_key": "c2VydmVyLWtleQ==",
    "registry_url": "registry.test:5000",
    "wg_device_ip": "10.8.0.2",
    "wg_hub_public_key": "aHViLWtleQ==",
    "wg_hub_endpoint": "hub.example:51820",
    "extra": [1, 2],
}


def test_token_enrolment_end_to_end(env, run, cp, mac):
    cp.on("POST", "/api/devices/init", body=INIT_ANSWER)
    cp.on("POST", "/api/daemon/heartbeat", body={"ok": True})
    r = run("init", "--token", "setup-1", "--agree-to-terms", "--name", "edge-1",
            "--server", cp.url + "//")
    assert r.returncode == 0, r
    # Complete hub settings but no WireGuard key of our own: no WireGuard warning.
    assert r.stderr == ""
    host = cp.url[len("http://"):]
    assert r.stdout == (
        "Initializing device...\n" + REGISTRY_LINES +
        "Launchd plist installed at %s\n"
        "Daemon started via launchd\n"
        "Connected to %s\n"
        "\n"
        "Device initialized successfully.\n"
        "  Device ID: dev-1\n"
        "  Name:      edge-1\n"
        "  Type:      server\n"
        "  Config:    %s\n"
        "  Registry:  registry.test:5000\n" % (plist_path(env), host, config_path(env.home)))

    [enrol] = cp.requests("/api/devices/init")
    assert enrol.method == "POST" and enrol.path == "/api/devices/init"
    assert enrol.header("Content-Type") == "application/json"
    assert enrol.header("Authorization") is None
    members = ordered_members(enrol)
    assert [k for k, _ in members] == ["name", "public_key", "token", "type", "wg_public_key"]
    body = dict(members)
    assert (body["name"], body["token"], body["type"], body["wg_public_key"]) == (
        "edge-1", "setup-1", "server", "")
    assert len(body["public_key"]) == 44

    cfg = read_config(env.home)
    private = base64.b64decode(cfg["private_key"], validate=True)
    assert len(cfg["private_key"]) == 88 and len(private) == 64
    assert base64.b64encode(private[32:]).decode() == body["public_key"]
    derived = Ed25519PrivateKey.from_private_bytes(private[:32]).public_key()
    assert derived.public_bytes(Encoding.Raw, PublicFormat.Raw) == private[32:]
    expected = dict(server_url=cp.url, device_id="dev-1", token="tok-1",
                    private_key=cfg["private_key"], server_public_key="c2VydmVyLWtleQ==",
                    registry_url="registry.test:5000", wg_ip="10.8.0.2",
                    wg_hub_public_key="aHViLWtleQ==", wg_hub_endpoint="hub.example:51820")
    assert cfg == dict(expected, integrity=seal(**expected))

    [beat] = cp.requests("/api/daemon/heartbeat")
    assert beat.header("Authorization") == "Bearer tok-1"
    assert beat.header("Content-Type") == "application/json"
    assert beat.json()["os"] == "darwin" and beat.json()["memory_total"] > 0
    assert launchctl_calls(mac) == agent_calls(env, ["list", LABEL])
    assert mac.calls("wg") == []
    assert (env.home / ".docker" / "daemon.json").read_text() == DAEMON_JSON_NEW


def test_token_enrolment_defaults_and_no_registry(env, run, cp, mac):
    answer = {k: v for k, v in INIT_ANSWER.items() if k != "registry_url"}
    cp.on("POST", "/api/devices/init", body=answer)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    config_path(env.home).parent.mkdir(parents=True)
    config_path(env.home).write_text("old")
    r = run("init", "--token=setup-2", "--agree-to-terms", "--force", "--server", cp.url)
    assert r.returncode == 0, r
    assert r.stdout.endswith("  Type:      server\n  Config:    %s\n" % config_path(env.home))
    assert "Registry" not in r.stdout and "Docker registry" not in r.stdout
    assert not (env.home / ".docker").exists()
    assert cp.requests("/api/devices/init")[0].json()["name"] == (socket.gethostname()
                                                                  or "unnamed-device")
    assert read_config(env.home)["device_id"] == "dev-1"


@pytest.mark.parametrize("answer, stderr", [
    (Answer(201, {"error": "bad token"}), "error: initialization failed: bad token\n"),
    (Answer(500, {"message": "x"}), "error: initialization failed: 500 Internal Server Error\n"),
    (Answer(403, {"error": ""}), "error: initialization failed: 403 Forbidden\n"),
    (Answer(418, "not json"), "error: initialization failed: 418 I'm a Teapot\n"),
    (Answer(200, "not json"), "error: could not parse server response: "),
    (Answer(200, {"device": "dev-1"}), "error: could not parse server response: "),
    (Answer(close=True), "error: could not reach server: "),
])
def test_token_enrolment_failures_save_nothing(env, run, cp, mac, answer, stderr):
    cp.on("POST", "/api/devices/init", answer)
    r = run("init", "--token", "t", "--agree-to-terms", "--server", cp.url)
    assert r.returncode == 1
    assert r.stdout == "Initializing device...\n"
    assert r.stderr.startswith(stderr) and r.stderr.count("\n") == 1
    assert not config_path(env.home).exists()
    assert mac.calls("launchctl") == []


@pytest.mark.parametrize("beat, stdout, stderr", [
    (Answer(200), "Connected to {host}\n", ""),
    (Answer(204), "", "warning: verification heartbeat returned 204 No Content\n"
                      "  The daemon will retry automatically\n"),
    (Answer(201, {}), "", "warning: verification heartbeat returned 201 Created\n"
                          "  The daemon will retry automatically\n"),
    (Answer(close=True), "", re.compile(
        r"warning: verification heartbeat failed: .+\n"
        r"  Check: firewall rules, DNS resolution, network connectivity\n")),
])
def test_verification_heartbeat(env, run, cp, mac, beat, stdout, stderr):
    cp.on("POST", "/api/devices/init", body={"device": {"ID": "d"}, "token": "t"})
    cp.on("POST", "/api/daemon/heartbeat", beat)
    r = run("init", "--token", "t", "--agree-to-terms", "--server", cp.url)
    assert r.returncode == 0
    assert stdout.format(host=cp.url[len("http://"):]) in r.stdout
    assert ("Connected to" in r.stdout) == bool(stdout)
    if isinstance(stderr, str):
        assert r.stderr == stderr
    else:
        assert stderr.fullmatch(r.stderr), r.stderr
    assert "Device initialized successfully.\n" in r.stdout


NO_SESSION = ("  launchd has no login session for this user (for example over SSH): log in at the "
              "Mac, or turn on automatic login; the agent starts at the next login, its property "
              "list stays installed\n")


# bootstrap exit, load exit, list exit after loading -> launchctl calls after the wait for
# bootout, stderr, status. Real `launchctl load` exits 0 even when it fails: only `list` tells.
@pytest.mark.parametrize("bootstrap, load, listed, calls, stderr, status", [
    (5, 0, 0, ["bootstrap", "load", "list", "list"], "", 0),
    (5, 3, 0, ["bootstrap", "load"], "error: launchctl bootstrap: exit status 5\n", 1),
    (5, 0, 113, ["bootstrap", "load", "list"], "error: launchctl bootstrap: exit status 5\n", 1),
    (0, 0, 113, ["bootstrap", "list"], "error: launchctl load: agent not loaded\n", 1),
    (125, 0, 113, ["bootstrap", "load", "list"],
     "error: launchctl bootstrap: exit status 125\n" + NO_SESSION, 1),
    (125, 5, 0, ["bootstrap", "load"],
     "error: launchctl bootstrap: exit status 125\n" + NO_SESSION, 1),
    (125, 0, 0, ["bootstrap", "load", "list", "list"], "", 0),
])
def test_launch_agent_loading(env, run, cp, mac, bootstrap, load, listed, calls, stderr,
                              status):
    cp.on("POST", "/api/devices/init", body={"device": {"ID": "d"}, "token": "t"})
    cp.on("POST", "/api/daemon/heartbeat", body={})
    # launchctl chatters and fails its bootout; none of it may reach our output.
    mac.on("launchctl", args_prefix=["bootout"], stdout="chatter\n", stderr="noise\n", exit=36)
    mac.on("launchctl", args_prefix=["bootstrap"], exit=bootstrap, stdout="chatter\n")
    mac.on("launchctl", args_prefix=["load"], exit=load)
    mac.on("launchctl", args_prefix=["list"], exit=listed, stdout="chatter\n")
    gone_after_bootout(mac)
    r = run("init", "--token", "t", "--agree-to-terms", "--server", cp.url)
    assert (r.returncode, r.stderr) == (status, stderr)
    assert "chatter" not in r.stdout
    domain, plist = "gui/%d" % os.getuid(), str(plist_path(env))
    full = {"bootstrap": ["bootstrap", domain, plist], "load": ["load", plist],
            "list": ["list", LABEL]}
    assert launchctl_calls(mac) == [["bootout", domain, plist], ["list", LABEL]] + [
        full[c] for c in calls]
    assert ("Daemon started via launchd\n" in r.stdout) == (status == 0)
    assert plist_path(env).exists()


def test_bootstrap_waits_until_the_old_agent_is_gone(env, run, mac):
    # launchd still lists the old agent for three queries after bootout.
    mac.on("launchctl", ["list", LABEL], times=3)
    r = run("init", input=piped())
    assert r.returncode == 0, r
    calls = mac.calls("launchctl")
    bootstrap = [c[0] for c in calls].index("bootstrap")
    assert [list(c) for c in calls[:bootstrap]] == [calls[0]] + [["list", LABEL]] * 4


def test_bootstrap_is_tried_after_five_seconds_of_waiting(env, run, mac):
    mac.on("launchctl", ["list", LABEL])  # the old agent never goes
    r = run("init", input=piped())
    assert r.returncode == 0, r
    calls = mac.calls("launchctl")
    bootout, first_list = calls[0], calls[1]
    bootstrap = next(c for c in calls if c[0] == "bootstrap")
    # The 5 s run from bootout's end, before the first query; past them one query may still
    # be under way (a query every 0.1 s), then bootstrap starts.
    assert bootstrap.time - bootout.time >= 5
    assert bootstrap.time - first_list.time <= 5 + 0.1 + 2 * TOOL_START


@pytest.mark.parametrize("bootstrap, stderr", [
    (125, "error: launchctl bootstrap: exit status 125\n" + NO_SESSION),
    (5, "error: launchctl bootstrap: exit status 5\n"),
])
def test_piped_enrolment_reports_an_agent_launchd_did_not_load(env, run, mac, bootstrap, stderr):
    mac.on("launchctl", args_prefix=["bootstrap"], exit=bootstrap)
    mac.on("launchctl", args_prefix=["list"], exit=113)  # `load` "succeeds" but loads nothing
    r = run("init", input=piped())
    assert (r.returncode, r.stderr) == (1, stderr)
    assert "Daemon started" not in r.stdout
    assert plist_path(env).exists()


# -- browser flow -----------------------------------------------------------------------

SESSION = {"id": "s 1/x", "secret": "sec-1", "url": "{cp}/authorize/1"}
COMPLETED = {"status": "completed", "device_id": "dev-b", "token": "tok-b",
             "server_public_key": "c2s=", "registry_url": "registry.test:5000",
             "wg_device_ip": "", "wg_hub_public_key": "", "wg_hub_endpoint": ""}
POLL_PATH = "/api/cli/sessions/s%201%2Fx"
WAITING = "  Waiting for authorization... "


def session(cp, **changes):
    return dict(SESSION, **dict({"url": SESSION["url"].format(cp=cp.url)}, **changes))


def test_browser_enrolment_end_to_end(env, run, cp, mac):
    cp.on("POST", "/api/cli/sessions", body=session(cp))
    # A poll that cannot be sent advances the spinner silently; error codes and other
    # statuses keep the wait going.
    cp.on("GET", POLL_PATH, Answer(close=True), Answer(404, {"error": "no such session"}),
          Answer(500), {"status": "authorized"}, COMPLETED)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    r = run("init", "--server", cp.url + "/", "--name", "lap-1")
    assert r.returncode == 0, r
    assert r.stderr == ""
    url = session(cp)["url"]
    assert r.stdout == (
        "Initializing device...\n"
        "\n  To authorize this device, open:\n  %s\n\n" % url +
        WAITING + "".join("\r" + WAITING + c for c in "/-\\") + "authorized\n\n" +
        REGISTRY_LINES +
        "Launchd plist installed at %s\nDaemon started via launchd\n" % plist_path(env) +
        "Connected to %s\n" % cp.url[len("http://"):] +
        "\nDevice initialized successfully.\n"
        "  Device ID: dev-b\n  Name:      lap-1\n  Type:      laptop\n"
        "  Config:    %s\n  Registry:  registry.test:5000\n" % config_path(env.home) +
        "\nRun 'velmaron run' to see available apps.\n")

    [created] = cp.requests("/api/cli/sessions")
    assert created.header("Authorization") is None
    assert created.header("Content-Type") == "application/json"
    members = ordered_members(created)
    assert [k for k, _ in members] == ["arch", "name", "os", "public_key", "type",
                                       "wg_public_key"]
    body = dict(members)
    assert (body["arch"], body["name"], body["os"], body["type"], body["wg_public_key"]) == (
        BUILD_ARCH, "lap-1", "darwin", "laptop", "")
    polls = cp.requests(POLL_PATH)
    assert len(polls) == 5
    assert all(p.method == "GET" and p.header("Authorization") == "Bearer sec-1" for p in polls)
    # Ticks on a 2 s grid from the start of the wait, which came after the session was
    # created: none early, none missed.
    times = [p.time for p in polls]
    assert all(created.ended + 2 * (k + 1) <= t <= times[0] + 2 * k + WAKE
               for k, t in enumerate(times)), (created.ended, times)
    assert [list(c) for c in mac.wait_for_calls("open")] == [[url]]

    cfg = read_config(env.home)
    assert (cfg["server_url"], cfg["device_id"], cfg["token"]) == (cp.url, "dev-b", "tok-b")
    assert base64.b64encode(base64.b64decode(cfg["private_key"])[32:]).decode() == \
        body["public_key"]
    assert launchctl_calls(mac) == agent_calls(env, ["list", LABEL])


@pytest.mark.parametrize("url", ["file:///Applications/Calculator.app", "-a Terminal", ""])
def test_browser_opens_only_web_addresses(env, run, cp, mac, url):
    cp.on("POST", "/api/cli/sessions", body=session(cp, url=url))
    cp.on("GET", POLL_PATH, COMPLETED)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    # launchd holds the agent when asked right after loading, and no longer a second later.
    mac.on("launchctl", args_prefix=["list"], exit=1)
    gone_after_bootout(mac.on("launchctl", ["list", LABEL], times=1))
    r = run("init", "--server", cp.url, "--type", "iot")
    assert r.returncode == 0, r
    shown = "\n  To authorize this device, open:\n  %s\n\n%sauthorized\n" % (url, WAITING)
    assert shown in r.stdout
    assert r.stderr == "warning: daemon may not have started. Check with 'velmaron status'\n"
    assert ordered_members(cp.requests("/api/cli/sessions")[0])[4] == ("type", "iot")
    assert mac.calls("open") == []


def test_expired_session_ends_the_wait(env, run, cp, mac):
    cp.on("POST", "/api/cli/sessions", body=session(cp))
    # The first poll outlasts a tick: the tick missed meanwhile starts the next poll at once,
    # nearly 2 s before the next tick of the grid.
    cp.on("GET", POLL_PATH, Answer(200, {"status": "pending"}, delay=2.1),
          Answer(410, COMPLETED))
    r = run("init", "--server", cp.url)
    assert r.returncode == 1
    first, second = cp.requests(POLL_PATH)
    assert 0 <= second.time - first.ended <= WAKE, (first, second)
    assert r.stdout.endswith(WAITING + "\r" + WAITING + "|")
    assert r.stderr == "\nsession expired. Run 'velmaron init' to try again.\n"
    assert not config_path(env.home).exists()
    assert mac.calls("launchctl") == []


@pytest.mark.parametrize("answer, stderr", [
    (Answer(500, {"error": "no sessions today"}), "error: no sessions today\n"),
    (Answer(201, {"id": "x"}), "error: \n"),
    (Answer(close=True), "error: could not reach server: "),
])
def test_session_request_failures(env, run, cp, answer, stderr):
    cp.on("POST", "/api/cli/sessions", answer)
    r = run("init", "--server", cp.url)
    assert (r.returncode, r.stdout) == (1, "Initializing device...\n")
    assert r.stderr.startswith(stderr) and r.stderr.count("\n") == 1
    assert len(cp.requests()) == 1


# -- piped flow ---------------------------------------------------------------------

@pytest.mark.parametrize("text, stderr", [
    ("", "error: invalid JSON on stdin: "),
    ("   \n", "error: invalid JSON on stdin: "),
    ("{nope", "error: invalid JSON on stdin: "),
    ('["server_url"]', "error: invalid JSON on stdin: "),
    ('{"server_url":"s","device_id":"d","token":5}', "error: invalid JSON on stdin: "),
    ("{}", "error: server_url, device_id, and token are required\n"),
    ("null", "error: server_url, device_id, and token are required\n"),
    (piped(token=""), "error: server_url, device_id, and token are required\n"),
    (piped(device_id=None), "error: server_url, device_id, and token are required\n"),
], ids=["empty", "blank", "broken", "array", "wrong type", "empty object", "null", "no token",
        "null device"])
def test_piped_input_refused(env, run, mac, text, stderr):
    r = run("init", input=text)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(stderr) and r.stderr.count("\n") == 1
    assert not config_path(env.home).exists()
    assert mac.calls() == []


def test_piped_enrolment(env, run, cp, mac):
    env.write_config(server_url="https://old.example", **new_identity())
    identity = new_identity()
    fields = dict(server_url="https://cp.example/", device_id="dev-p", token="tok-p",
                  private_key=identity["private_key"], server_public_key="",
                  registry_url="registry.test:5000", wg_public_key="d2ctcHVi")
    # Member names match whatever their case; a supplied seal never survives.
    text = json.dumps(dict(fields, integrity="f" * 64, other=[1])).replace('"token"', '"TOKEN"')
    r = run("init", "--bogus", "-x", input=text + ' {"trailing": "ignored"} ][')
    assert r.returncode == 0, r
    assert r.stderr == ("warning: server_public_key not provided \u2014 daemon cannot verify "
                        "commands\n")
    assert r.stdout == (
        "Config written to %s\n" % config_path(env.home) + REGISTRY_LINES +
        "Launchd plist installed at %s\nDaemon started via launchd\n" % plist_path(env) +
        "Daemon started (device: dev-p)\n")
    assert read_config(env.home) == dict(fields, integrity=seal(**fields))
    assert mode(config_path(env.home)) == 0o600
    # No control plane, no daemon check, no WireGuard tool.
    assert cp.requests() == []
    assert launchctl_calls(mac) == agent_calls(env)
    assert mac.calls("wg") == []


WG = {"wg_ip": "10.8.0.3", "wg_hub_public_key": "aHVi", "wg_hub_endpoint": "hub:51820",
      "wg_private_key": "cHJpdg=="}


@pytest.mark.parametrize("empty", [None, "wg_ip", "wg_hub_public_key", "wg_hub_endpoint",
                                   "wg_private_key"])
def test_wireguard_warning_only_for_complete_settings(env, run, mac, empty):
    fields = dict(WG, wg_public_key="cHVi")
    if empty:
        fields[empty] = ""
    r = run("init", input=piped(**fields))
    assert r.returncode == 0, r
    warning = "warning: WireGuard setup failed: WireGuard is only supported on Linux\n"
    assert r.stderr == ("" if empty else warning)
    assert r.stdout.endswith("Daemon started (device: dev-p)\n")
    assert mac.calls("wg") == []


def test_piped_enrolment_stops_when_the_agent_cannot_load(env, run, mac):
    mac.on("launchctl", args_prefix=["bootstrap"], exit=5)
    mac.on("launchctl", args_prefix=["load"], exit=1)
    r = run("init", input=piped())
    assert r.returncode == 1
    assert r.stderr == "error: launchctl bootstrap: exit status 5\n"
    assert "Daemon started" not in r.stdout
    assert config_path(env.home).exists()


# -- launch agent files -----------------------------------------------------------------

def test_property_list_and_directories(env, run, mac):
    r = run("init", input=piped())
    assert r.returncode == 0, r
    assert plist_path(env).read_bytes() == expected_plist(env.binary, log_dir(env)).encode()
    assert mode(plist_path(env)) == 0o644
    assert mode(plist_path(env).parent) == 0o755
    assert mode(log_dir(env)) == 0o755 and mode(log_dir(env).parent) == 0o755
    # A second enrolment rewrites the same file and unloads the first agent before loading.
    gone_after_bootout(mac)
    r = run("init", input=piped(device_id="dev-q"))
    assert r.returncode == 0, r
    assert plist_path(env).read_bytes() == expected_plist(env.binary, log_dir(env)).encode()
    assert launchctl_calls(mac) == agent_calls(env) * 2


@pytest.mark.parametrize("directory, invocation", [
    ("bin", "./bin/velmaron"),
    ("bin", "bin/velmaron"),
    ("a&b <c>", "./a&b <c>/velmaron"),
])
def test_property_list_names_the_started_executable(env, mac, directory, invocation):
    env.install_binary(env.root / directory / "velmaron")
    binary = os.path.join(os.path.realpath(env.root), directory, "velmaron")
    (env.root / "cfg.json").write_text(piped())
    r = env.sh('"$INVOCATION" init < cfg.json', cwd=env.root,
               extra_env={"INVOCATION": invocation})
    assert r.returncode == 0, r
    escaped = binary.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    assert plist_path(env).read_text() == expected_plist(escaped, log_dir(env))


# -- Docker's daemon.json -----------------------------------------------------------

def daemon_json(env):
    return env.home / ".docker" / "daemon.json"


@pytest.mark.parametrize("before, after", [
    (None, DAEMON_JSON_NEW),
    ('{"debug":true,"log-opts":{"max-size":"10m","max-file":3},"mtu":1500.0,'
     '"insecure-registries":["a:1",7,"b:2",{"x":1}],"registry-mirrors":[]}',
     '{\n  "debug": true,\n  "insecure-registries": [\n    "a:1",\n    "b:2",\n'
     '    "registry.test:5000"\n  ],\n  "log-opts": {\n    "max-file": 3,\n'
     '    "max-size": "10m"\n  },\n  "mtu": 1500,\n  "registry-mirrors": []\n}'),
    ('{"insecure-registries":"a:1","x":"<&>"}',
     '{\n  "insecure-registries": [\n    "registry.test:5000"\n  ],\n'
     '  "x": "\\u003c\\u0026\\u003e"\n}'),
])
def test_daemon_json_merge(env, run, mac, before, after):
    if before is not None:
        daemon_json(env).parent.mkdir()
        daemon_json(env).write_text(before)
        daemon_json(env).chmod(0o640)
    r = run("init", input=piped(registry_url="registry.test:5000"))
    assert (r.returncode, r.stderr) == (0, "")
    assert REGISTRY_LINES in r.stdout
    assert daemon_json(env).read_text() == after
    assert mode(daemon_json(env)) == (0o644 if before is None else 0o640)
    if before is None:
        assert mode(daemon_json(env).parent) == 0o755
    # Listed now: a second run neither writes nor prints.
    os.utime(daemon_json(env), (1, 1))
    r = run("init", input=piped(registry_url="registry.test:5000"))
    assert r.returncode == 0 and "Docker registry" not in r.stdout
    assert daemon_json(env).read_text() == after and os.stat(daemon_json(env)).st_mtime == 1


@pytest.mark.parametrize("content", ["", "{bad", "null", "[]", '{"a":1} {}'])
def test_daemon_json_that_does_not_parse_is_left_alone(env, run, mac, content):
    daemon_json(env).parent.mkdir()
    daemon_json(env).write_text(content)
    r = run("init", input=piped(registry_url="registry.test:5000"))
    assert r.returncode == 0, r
    assert r.stderr.startswith("warning: could not configure Docker registry: could not parse "
                               "%s: " % daemon_json(env))
    assert r.stderr.count("\n") == 1
    assert daemon_json(env).read_text() == content
    assert r.stdout.endswith("Daemon started (device: dev-p)\n")


def test_daemon_json_link_is_followed(env, run, mac):
    target = env.root / "docker-settings.json"
    target.write_text('{"debug":true}')
    daemon_json(env).parent.mkdir()
    daemon_json(env).symlink_to(target)
    r = run("init", input=piped(registry_url="registry.test:5000"))
    assert (r.returncode, r.stderr) == (0, "")
    assert daemon_json(env).is_symlink()
    assert target.read_text() == (
        '{\n  "debug": true,\n  "insecure-registries": [\n    "registry.test:5000"\n  ]\n}')


@pytest.mark.parametrize("blocker, words", [
    (".docker", "could not create {dir}: "),
    (".docker/daemon.json", "could not write {path}: "),
])
def test_daemon_json_that_cannot_be_placed(env, run, mac, blocker, words):
    if blocker == ".docker":
        (env.home / ".docker").write_text("")
    else:
        daemon_json(env).mkdir(parents=True)
    r = run("init", input=piped(registry_url="registry.test:5000"))
    assert r.returncode == 0, r
    prefix = "warning: could not configure Docker registry: " + words.format(
        dir=daemon_json(env).parent, path=daemon_json(env))
    assert r.stderr.startswith(prefix) and r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.endswith("(try running with sudo)\n") == (blocker != ".docker")
    assert r.stdout.endswith("Daemon started (device: dev-p)\n")


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
@pytest.mark.parametrize("locked", ["directory", "file"])
def test_daemon_json_that_cannot_be_written(env, run, mac, locked):
    docker = daemon_json(env).parent
    docker.mkdir()
    daemon_json(env).write_text("{}")
    (daemon_json(env) if locked == "file" else docker).chmod(0o444 if locked == "file" else 0o555)
    try:
        r = run("init", input=piped(registry_url="registry.test:5000"))
    finally:
        docker.chmod(0o755)
    assert r.returncode == 0, r
    assert re.fullmatch(r"warning: could not configure Docker registry: could not write %s: "
                        r".*[Pp]ermission denied \(try running with sudo\)\n"
                        % re.escape(str(daemon_json(env))), r.stderr), r.stderr
    assert daemon_json(env).read_text() == "{}"


# -- what leaves the machine ----------------------------------------------------------

@pytest.fixture
def elsewhere():
    """A second server, on another port: another origin."""
    other = FakeControlPlane()
    yield other
    other.close()


def moved(to):
    return Answer(307, headers={"Location": to})


# Every enrolment request carries a credential (the setup token, the session secret, the new
# device token) or asks for one; none of them is redirected to another origin.
@pytest.mark.parametrize("flow", ["token", "session", "session-poll", "verification"])
def test_enrolment_requests_are_not_redirected_to_another_origin(env, run, cp, mac, elsewhere,
                                                                 flow):
    target = elsewhere.url + "/collect"
    elsewhere.on(None, None, body=INIT_ANSWER)
    refused = "refused redirect to another origin: " + target
    cp.on("POST", "/api/devices/init", body=INIT_ANSWER)
    cp.on("POST", "/api/cli/sessions", body=session(cp))
    cp.on("GET", POLL_PATH, COMPLETED)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    args = ["init", "--server", cp.url]
    if flow in ("token", "verification"):
        args += ["--token", "setup-1", "--agree-to-terms"]
    if flow == "token":
        cp.on("POST", "/api/devices/init", moved(target))
    elif flow == "session":
        cp.on("POST", "/api/cli/sessions", moved(target))
    elif flow == "session-poll":
        cp.on("GET", POLL_PATH, moved(target), COMPLETED)
    else:
        cp.on("POST", "/api/daemon/heartbeat", moved(target))
    r = run(*args)
    assert elsewhere.requests() == []
    if flow == "token":
        assert (r.returncode, r.stderr) == (1, 'error: could not reach server: Post '
                                               '"%s/api/devices/init": %s\n' % (cp.url, refused))
    elif flow == "session":
        assert (r.returncode, r.stderr) == (1, 'error: could not reach server: Post '
                                               '"%s/api/cli/sessions": %s\n' % (cp.url, refused))
    elif flow == "session-poll":
        # A poll that cannot be sent is retried at the next tick.
        assert r.returncode == 0, r
        assert len(cp.requests(POLL_PATH)) == 2
    else:
        assert r.returncode == 0, r
        assert r.stderr == ('warning: verification heartbeat failed: Post '
                            '"%s/api/daemon/heartbeat": %s\n'
                            "  Check: firewall rules, DNS resolution, network connectivity\n"
                            % (cp.url, refused))


def test_a_redirect_within_the_origin_is_followed(env, run, cp, mac):
    cp.on("POST", "/api/devices/init", Answer(308, headers={"Location": "/api/v2/devices/init"}))
    cp.on("POST", "/api/v2/devices/init", body=INIT_ANSWER)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    r = run("init", "--token", "setup-1", "--agree-to-terms", "--server", cp.url)
    assert (r.returncode, r.stderr) == (0, ""), r
    [again] = cp.requests("/api/v2/devices/init")
    assert again.json()["token"] == "setup-1"


CLEAR = "http://cp.example.test"
CLEAR_WARNING = ("warning: %s is not encrypted: the setup token and the device's credentials "
                 "will cross the network in clear\n" % CLEAR)


# The fake control plane stands in as the proxy that enrolment honours, so a control plane
# off this machine can be reached without leaving it.
@pytest.mark.parametrize("flow", ["token", "browser", "piped"])
def test_plain_http_off_this_machine_is_said_aloud(env, run, cp, mac, flow):
    proxy = {"http_proxy": cp.url}
    if flow == "token":
        cp.on("POST", CLEAR + "/api/devices/init", body=INIT_ANSWER)
        cp.on("POST", CLEAR + "/api/daemon/heartbeat", body={})
        r = run("init", "--token", "t", "--agree-to-terms", "--server", CLEAR, extra_env=proxy)
        assert (r.returncode, r.stderr) == (0, CLEAR_WARNING), r
        assert "Connected to cp.example.test\n" in r.stdout
    elif flow == "browser":
        cp.on("POST", CLEAR + "/api/cli/sessions", Answer(500, {"error": "closed"}))
        r = run("init", "--server", CLEAR, extra_env=proxy)
        assert (r.returncode, r.stderr) == (1, CLEAR_WARNING + "error: closed\n"), r
    else:
        r = run("init", input=piped(server_url=CLEAR))
        assert (r.returncode, r.stderr) == (0, CLEAR_WARNING), r


def test_a_saved_configuration_is_private_whatever_it_was(env, run, mac):
    env.write_config(server_url="https://old.example", **new_identity())
    os.chmod(config_path(env.home), 0o644)
    os.chmod(config_path(env.home).parent, 0o755)
    r = run("init", input=piped())
    assert r.returncode == 0, r
    assert mode(config_path(env.home)) == 0o600
    assert mode(config_path(env.home).parent) == 0o700


# launchd runs whatever lies at the path: here a directory like /tmp, writable by every user
# and sticky (which only keeps others from removing files, not from planting them first).
@pytest.mark.parametrize("flow", ["token", "browser", "piped"])
def test_a_program_others_can_replace_is_said_aloud(env, run, cp, mac, flow):
    shared = env.root / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    binary = env.install_binary(shared / "bin" / "velmaron")
    cp.on("POST", "/api/devices/init", body=INIT_ANSWER)
    cp.on("POST", "/api/cli/sessions", body=session(cp))
    cp.on("GET", POLL_PATH, COMPLETED)
    cp.on("POST", "/api/daemon/heartbeat", body={})
    if flow == "piped":
        r = run("init", input=piped(), binary=binary)
    elif flow == "token":
        r = run("init", "--token", "t", "--agree-to-terms", "--server", cp.url, binary=binary)
    else:
        r = run("init", "--server", cp.url, binary=binary)
    assert r.returncode == 0, r
    assert r.stderr == (
        "warning: %s can be replaced by other users; launchd would run whatever is put there. "
        "Move velmaron to a directory only you can change (e.g. /usr/local/bin) and run init "
        "again.\n" % binary)
    assert "<string>%s</string>" % binary in plist_path(env).read_text()
    assert "Daemon started via launchd\n" in r.stdout
