"""The managed containers by hand: listing, name resolution, stop/start/restart
with their status reports, and logs with the grep filter (the real grep)."""

import json
import re

import pytest

from fakecp import Answer
from sealed_config import config_path

PS = ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"]


def ps_line(name, state="running", image="nginx:1.27", ports="", id="4f1c2a9b8d7e"):
    """One line as a real engine prints `{{json .}}`: more keys than the agent reads, compact,
    and with Go's escaping of '<', '>' and '&'."""
    record = {
        "Command": '"/docker-entrypoint.sh nginx -g \'daemon off;\'"',
        "CreatedAt": "2025-03-06 10:05:01 +0000 UTC",
        "ID": id,
        "Image": image,
        "Labels": "maintainer=NGINX <docker-maint@nginx.com>",
        "LocalVolumes": "0",
        "Mounts": "",
        "Names": name,
        "Networks": "bridge",
        "Ports": ports,
        "RunningFor": "2 hours ago",
        "Size": "0B",
        "State": state,
        "Status": "Up 2 hours" if state == "running" else "Exited (0) 5 minutes ago",
    }
    text = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
    for ch in "<>&":
        text = text.replace(ch, "\\u%04x" % ord(ch))
    return text


def containers(tools, *lines):
    """Scripts the managed-container listing; a tuple is (name, state, ...) for ps_line, a
    string is put on the output as it is."""
    out = "".join((ps_line(*l) if isinstance(l, tuple) else l) + "\n" for l in lines)
    tools.on("docker", PS, stdout=out)


def docker_calls(tools):
    return [list(c) for c in tools.calls("docker")]


# -- resolution ---------------------------------------------------------------

WEBS = [("svc-web", "exited"), ("svc-web2", "exited")]
ONE = [("svc-api", "exited")]
OLD = [("svc-web", "exited"), ("old-svc-x", "exited")]

RESOLVE = [
    (WEBS, "web", "svc-web"),
    (WEBS, "svc-web", "svc-web"),
    (WEBS, "web2", "svc-web2"),
    (WEBS, "we", 'error: ambiguous match "we" \u2014 matches: svc-web, svc-web2'),
    (WEBS, "", 'error: ambiguous match "" \u2014 matches: svc-web, svc-web2'),
    (WEBS, "Web", 'error: no container matching "Web"'),
    (WEBS, "4f1c2a9b8d7e", 'error: no container matching "4f1c2a9b8d7e"'),
    (ONE, "", "svc-api"),
    (ONE, "a", "svc-api"),
    (ONE, "svc-a", "svc-api"),
    (OLD, "old", "old-svc-x"),
    (OLD, "old-svc-x", "old-svc-x"),
    ([], "web", "error: no managed services found"),
    ([("svc-a", "exited"), "{not json", '{"Names":7}', ("svc-b", "exited")], "b", "svc-b"),
]


@pytest.mark.parametrize("listed,typed,outcome", RESOLVE)
def test_resolution(env, run, tools, listed, typed, outcome):
    # An exited container makes stop name the resolved container without acting on it.
    containers(tools, *listed)
    r = run("services", "stop", typed)
    if outcome.startswith("error: "):
        assert (r.returncode, r.stdout, r.stderr) == (1, "", outcome + "\n")
    else:
        assert (r.returncode, r.stdout, r.stderr) == (0, outcome + " is already stopped.\n", "")
    assert docker_calls(tools) == [PS]


@pytest.mark.parametrize("args", [["services"], ["services", "stop", "web"], ["logs", "web"]])
@pytest.mark.parametrize("broken,message", [
    ("fails", "error: docker ps failed: exit status 3\n"),
    ("missing", None),
])
def test_docker_unavailable(env, run, tools, args, broken, message):
    if broken == "fails":
        tools.on("docker", PS, stderr="Cannot connect to the Docker daemon\n", exit=3)
    else:
        tools.remove("docker")
    r = run(*args)
    assert (r.returncode, r.stdout) == (1, "")
    if message:
        assert r.stderr == message  # Docker's own complaint about ps is not shown
    else:
        assert r.stderr.startswith("error: docker ps failed: ")
        assert "docker" in r.stderr[len("error: docker ps failed: "):]
        assert r.stderr.endswith("\n") and r.stderr.count("\n") == 1


# -- list -----------------------------------------------------------------------

P40 = "0.0.0.0:9000-9003->9000-9003/tcp, :::900"
P41 = P40 + "1"


def test_list_table(env, run, tools):
    assert (len(P40), len(P41)) == (40, 41)
    containers(tools,
               ("svc-web", "running", "nginx:1.27", "0.0.0.0:8080->80/tcp"),
               ("svc-db", "paused", "postgres:16", ""),
               ("old-svc-x", "exited", "registry.test:5000/x:latest", P40),
               ("svc-cache", "created", "redis:7", P41),
               ("svc-gone", "dead", "busybox", ""),
               ("svc-loop", "restarting", "busybox", ""))
    expected = (
        "NAME       STATE       IMAGE                        PORTS\n"
        "web        \033[32mrunning\033[0m     nginx:1.27                   0.0.0.0:8080->80/tcp\n"
        "db         paused      postgres:16                  \n"
        "old-svc-x  \033[31mexited\033[0m      registry.test:5000/x:latest  " + P40 + "\n"
        "cache      \033[33mcreated\033[0m     redis:7                      " + P41[:37] + "...\n"
        "gone       \033[31mdead\033[0m        busybox                      \n"
        "loop       \033[33mrestarting\033[0m  busybox                      \n"
    )
    for words in (["services"], ["services", "list"], ["services", "ls", "ignored"]):
        r = run(*words)
        assert (r.returncode, r.stdout, r.stderr) == (0, expected, ""), words


def test_list_empty(env, run, tools):
    containers(tools)
    r = run("services", "ls")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "No managed services running.\n\nDeploy one: velmaron run <app>\n"


# -- stop, start, restart -------------------------------------------------------

def status_posts(cp):
    return [(r.path, r.header("Authorization"), r.header("Content-Type"), r.json())
            for r in cp.requests(method="POST")]


ACTIONS = [
    # words, docker subcommand, past tense, reported status
    (["services", "stop"], "stop", "Stopped", "stopped"),
    (["stop"], "stop", "Stopped", "stopped"),
    (["services", "start"], "start", "Started", "running"),
    (["services", "restart"], "restart", "Restarted", "running"),
    (["restart"], "restart", "Restarted", "running"),
]


@pytest.mark.parametrize("words,verb,done,status", ACTIONS)
def test_action_runs_docker_and_reports(env, run, tools, cp, device, words, verb, done, status):
    # "paused" is neither stopped nor running, so every action goes ahead.
    containers(tools, ("svc-web", "paused"), ("svc-web2", "running"))
    cp.on("POST", "/api/daemon/services/web/status", body={"ok": True})
    tools.on("docker", [verb, "svc-web"], stdout="svc-web\n")
    r = run(*words, "web")
    # Docker's own output reaches the terminal before ours.
    assert (r.returncode, r.stdout, r.stderr) == (0, "svc-web\n%s svc-web\n" % done, "")
    assert docker_calls(tools) == [PS, [verb, "svc-web"]]
    assert status_posts(cp) == [("/api/daemon/services/web/status", "Bearer " + device["token"],
                                 "application/json", {"status": status})]
    assert cp.requests()[0].body == b'{"status":"%s"}' % status.encode()


@pytest.mark.parametrize("words,state,line", [
    (["services", "stop"], "exited", "svc-web is already stopped.\n"),
    (["stop"], "dead", "svc-web is already stopped.\n"),
    (["services", "start"], "running", "svc-web is already running.\n"),
])
def test_precheck_skips_docker_and_report(env, run, tools, cp, device, words, state, line):
    containers(tools, ("svc-web", state))
    r = run(*words, "web")
    assert (r.returncode, r.stdout, r.stderr) == (0, line, "")
    assert docker_calls(tools) == [PS]
    assert cp.requests() == []


@pytest.mark.parametrize("state", ["restarting", "paused", "created", "exited"])
def test_start_acts_unless_running(env, run, tools, state):
    containers(tools, ("svc-web", state))
    tools.on("docker", ["start", "svc-web"], stdout="svc-web\n")
    r = run("services", "start", "web")
    assert (r.returncode, r.stdout) == (0, "svc-web\nStarted svc-web\n")
    assert docker_calls(tools)[-1] == ["start", "svc-web"]


@pytest.mark.parametrize("words,verb,line", [
    (["stop"], "stop", "error stopping svc-web: exit status 1\n"),
    (["services", "start"], "start", "error starting svc-web: exit status 125\n"),
    (["restart"], "restart", "error restarting svc-web: exit status 1\n"),
])
def test_docker_failure(env, run, tools, cp, device, words, verb, line):
    containers(tools, ("svc-web", "created"))
    code = int(line.rsplit(" ", 1)[1])
    complaint = "Error response from daemon: cannot %s container\n" % verb
    tools.on("docker", [verb, "svc-web"], stderr=complaint, exit=code)
    r = run(*words, "web")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", complaint + line)
    assert cp.requests() == []


def test_no_report_without_prefix(env, run, tools, cp, device):
    containers(tools, ("old-svc-x", "running"))
    tools.on("docker", ["restart", "old-svc-x"], stdout="old-svc-x\n")
    r = run("restart", "old")
    assert (r.returncode, r.stdout, r.stderr) == (0, "old-svc-x\nRestarted old-svc-x\n", "")
    assert cp.requests() == []


@pytest.mark.parametrize("setup", ["none", "damaged", "refused", "unreachable"])
def test_report_trouble_changes_nothing(env, run, tools, cp, device, setup):
    containers(tools, ("svc-web", "running"))
    tools.on("docker", ["stop", "svc-web"], stdout="svc-web\n")
    if setup == "none":
        config_path(env.home).unlink()
    elif setup == "damaged":
        path = config_path(env.home)
        path.write_text(path.read_text().replace(device["token"], device["token"] + "x"))
    elif setup == "refused":
        cp.on("POST", "/api/daemon/services/web/status", status=500, body={"error": "no"})
    else:
        cp.on("POST", "/api/daemon/services/web/status", Answer(close=True))
    r = run("stop", "web")
    assert (r.returncode, r.stdout) == (0, "svc-web\nStopped svc-web\n")
    if setup in ("none", "damaged"):
        assert (r.stderr, cp.requests()) == ("", [])
    else:
        # Only the client's own log line, nothing from the command.
        assert len(cp.requests()) == 1
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d daemon: POST "
                            r"/api/daemon/services/web/status (returned 500 .*|error: .*)\n",
                            r.stderr), r.stderr


def test_report_path_is_one_segment(env, run, tools, cp, device):
    containers(tools, ("svc-a/../../x?y=%z", "created"))
    tools.on("docker", args_prefix=["start"])
    r = run("services", "start", "a/")
    assert r.returncode == 0, r
    assert [q.path for q in cp.requests()] == ["/api/daemon/services/a%2F..%2F..%2Fx%3Fy%3D%25z/status"]


@pytest.mark.parametrize("words,usage", [
    (["services", "stop"], "usage: velmaron services stop <name|id|prefix>\n"),
    (["services", "start"], "usage: velmaron services start <name|id|prefix>\n"),
    (["services", "restart"], "usage: velmaron services restart <name|id|prefix>\n"),
    (["services", "logs"],
     "usage: velmaron services logs <name|id|prefix> [--tail N] [--follow]\n"),
    (["services", "Stop", "web"],
     "unknown services subcommand: Stop\n\nUsage:\n"
     "  velmaron services                list all managed services\n"
     "  velmaron services stop <name>    stop a service\n"
     "  velmaron services start <name>   start a stopped service\n"
     "  velmaron services restart <name> restart a service\n"
     "  velmaron services logs <name>    view service logs\n"),
])
def test_usage_before_docker(env, run, tools, words, usage):
    r = run(*words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage)
    assert docker_calls(tools) == []


# -- logs -----------------------------------------------------------------------

@pytest.mark.parametrize("options,docker_args", [
    ([], ["--tail", "100"]),
    (["-n", "20", "--tail", "50"], ["--tail", "50"]),
    (["--tail"], ["--tail", "100"]),
    (["--tail=50", "--follow=true", "extra"], ["--tail", "100"]),
    (["-f", "--since", "10m"], ["--tail", "100", "--follow", "--since", "10m"]),
    (["--since", "2025-03-06T10:00:00Z", "--follow", "-n", "5"],
     ["--tail", "5", "--follow", "--since", "2025-03-06T10:00:00Z"]),
    (["--tail", "--follow"], ["--tail", "--follow"]),
    (["--follow", "--since"], ["--tail", "100", "--follow"]),
    (["--grep", "", "-n", "7"], ["--tail", "7"]),
])
@pytest.mark.parametrize("prefix", [["logs"], ["services", "logs"]])
def test_logs_docker_arguments(env, run, tools, prefix, options, docker_args):
    containers(tools, ("svc-web", "running"), ("svc-db", "running"))
    tools.on("docker", args_prefix=["logs"], stdout="line 1\n", stderr="warn 1\n")
    r = run(*prefix, "web", *options)
    assert (r.returncode, r.stdout, r.stderr) == (0, "line 1\n", "warn 1\n")
    assert docker_calls(tools) == [PS, ["logs"] + docker_args + ["svc-web"]]


def test_logs_options_follow_the_reference(env, run, tools):
    containers(tools, ("svc-web", "running"))
    r = run("logs", "--tail", "50", "web")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", 'error: no container matching "--tail"\n')
    assert docker_calls(tools) == [PS]


LOG_OUT = "GET /health 200\nERROR: disk full\nerror -x in handler\nWarning: slow\n"
LOG_ERR = "ERROR written to stderr\nplain stderr line\n"


@pytest.mark.parametrize("pattern,shown", [
    ("error", "ERROR: disk full\nerror -x in handler\n"),
    ("-x", "error -x in handler\n"),
    ("^warn", "Warning: slow\n"),
    ("nothing like this", ""),
])
def test_logs_pattern_filters_standard_output_only(env, run, tools, pattern, shown):
    containers(tools, ("svc-web", "running"))
    tools.on("docker", args_prefix=["logs"], stdout=LOG_OUT, stderr=LOG_ERR)
    r = run("logs", "web", "--grep", pattern)
    assert (r.returncode, r.stdout, r.stderr) == (0, shown, LOG_ERR)
    assert docker_calls(tools) == [PS, ["logs", "--tail", "100", "svc-web"]]


@pytest.mark.parametrize("options", [[], ["--grep", "error"]])
def test_logs_docker_failure(env, run, tools, options):
    containers(tools, ("svc-web", "running"))
    complaint = 'invalid value for "since": "yesterday"\n'
    tools.on("docker", args_prefix=["logs"], stderr=complaint, exit=1)
    r = run("logs", "web", "--since", "yesterday", *options)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", complaint + "error: exit status 1\n")


def test_logs_bad_pattern_is_a_failure(env, run, tools):
    containers(tools, ("svc-web", "running"))
    tools.on("docker", args_prefix=["logs"], stdout=LOG_OUT)
    r = run("logs", "web", "--grep", "[")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("grep: ")  # grep's own complaint, then ours
    assert r.stderr.endswith("\nerror: grep: exit status 2\n")


def test_logs_without_grep(env, run, tools):
    containers(tools, ("svc-web", "running"))
    tools.on("docker", args_prefix=["logs"], stdout=LOG_OUT)
    env.remove_tool("grep")
    r = run("logs", "web", "--grep", "error")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("error: ") and "grep" in r.stderr and r.stderr.count("\n") == 1
    # Without a pattern grep is not needed.
    r = run("logs", "web")
    assert (r.returncode, r.stdout) == (0, LOG_OUT)


def test_followed_logs_pass_matches_at_once(env, start, tools):
    containers(tools, ("svc-web", "running"))
    tools.on("docker", args_prefix=["logs"], stdout="noise\nERROR now\n", hang=True)
    bg = start("logs", "web", "-f", "--grep", "error")
    bg.wait_for_output("ERROR now\n", stream="stdout")
    assert bg.running and bg.stdout == "ERROR now\n"
    assert docker_calls(tools)[-1] == ["logs", "--tail", "100", "--follow", "svc-web"]
