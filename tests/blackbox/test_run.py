"""velmaron run: the catalogue, the deployment request and following the new service."""

import json
import re

import pytest

from fakecp import Answer
from timeline import WAKE
from waiting import HANG

USAGE = "Usage of run:\n  -p string\n    \tOverride host port (e.g. -p 9090)\n"
INIT_HINT = "\nRun 'velmaron init' to register this device first.\n"
YELLOW, GREEN, RED, RESET = "\033[33m", "\033[32m", "\033[31m", "\033[0m"


def deploy_answer(service_id="s1", ports="", name="web-1", app="Web"):
    return {"service": {"ID": service_id, "Name": name, "Status": "pending", "Ports": ports},
            "app": {"Name": app}}


def deploying(slug="web", app="Web", service="web-1"):
    return "Deploying %s...\n  app:     %s\n  service: %s\n" % (slug, app, service)


def pending(status, frame):
    return "\r  status:  %s%s%s %s" % (YELLOW, status, RESET, frame)


RUNNING = "\r  status:  %srunning%s   \n" % (GREEN, RESET)


# -- options and configuration ----------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["-x"], "flag provided but not defined: -x\n"),
    (["--port", "1", "web"], "flag provided but not defined: -port\n"),
    (["-p"], "flag needs an argument: -p\n"),
])
def test_option_errors_exit_2_before_the_configuration_is_read(env, run, args, message):
    r = run("run", *args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", message + USAGE)
    # Reading the configuration would have created ~/.velmaron.
    assert list(env.home.iterdir()) == []


@pytest.mark.parametrize("word", ["-h", "-help", "--help"])
def test_help_prints_the_usage_alone(env, run, word):
    r = run("run", word, "web")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", USAGE)


def test_missing_configuration_points_to_init(run, cp):
    r = run("run")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("error: ") and r.stderr.endswith(INIT_HINT), r
    assert len(r.stderr.splitlines()) == 2
    assert cp.requests() == []


@pytest.mark.parametrize("args,body", [
    (["-p", "9090", "web"], b'{"app_slug":"web","ports":{"9090":"8080"}}'),
    (["--p=9090", "web", "extra"], b'{"app_slug":"web","ports":{"9090":"8080"}}'),
    (["-p", "<x>", "web"], b'{"app_slug":"web","ports":{"\\u003cx\\u003e":"8080"}}'),
    # After the app name an option is only an extra word.
    (["web", "-p", "9090"], b'{"app_slug":"web"}'),
    (["--", "-web"], b'{"app_slug":"-web"}'),
])
def test_deployment_body_and_a_refusal(run, cp, device, args, body):
    cp.on("POST", "/api/daemon/deploy", body={"error": "quota exceeded"})
    r = run("run", *args)
    slug = json.loads(body)["app_slug"]
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "Deploying %s...\n" % slug, "error: quota exceeded\n")
    [req] = cp.requests("/api/daemon/deploy")
    assert req.body == body
    assert req.header("Authorization") == "Bearer " + device["token"]
    assert req.header("Content-Type") == "application/json"
    assert cp.requests("/api/daemon/apps") == []


# -- the catalogue -----------------------------------------------------------

def test_catalogue_is_aligned_by_characters_and_descriptions_are_cut(run, cp, device):
    cp.on("GET", "/api/daemon/apps", body=[
        {"Slug": "web", "Name": "Web", "Description": "A" * 60, "Icon": "🌐", "Official": True},
        {"Slug": "postgres", "Description": "B" * 61, "Icon": ""},
        {"Slug": "x", "Description": "", "Icon": "★", "Extra": [1]},
    ])
    r = run("run")
    assert (r.returncode, r.stderr) == (0, ""), r
    # The widest first part, "     postgres", is 13 characters: every description starts at 15.
    assert r.stdout == (
        "Available apps:\n"
        "\n"
        "  🌐  web       " + "A" * 60 + "\n"
        "     postgres  " + "B" * 57 + "...\n"
        "  ★  x         \n"
        "\n"
        "Run: velmaron run <name>\n")
    [req] = cp.requests("/api/daemon/apps")
    assert req.header("Authorization") == "Bearer " + device["token"]


@pytest.mark.parametrize("body", [[], None])
def test_empty_catalogue(run, cp, device, body):
    cp.on("GET", "/api/daemon/apps", body=json.dumps(body).encode())
    r = run("run")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No apps available.\n", "")


@pytest.mark.parametrize("answer,message", [
    (Answer(500, {"error": "database down"}), "error: server: database down\n"),
    (Answer(503, "busy"), "error: server returned 503 Service Unavailable\n"),
    (Answer(200, b"not json"), "error: invalid response\n"),
    (Answer(200, {"Slug": "web"}), "error: invalid response\n"),
    (Answer(200, [{"Slug": 5}]), "error: invalid response\n"),
])
def test_catalogue_failures(run, cp, device, answer, message):
    cp.on("GET", "/api/daemon/apps", answer)
    r = run("run")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


@pytest.mark.parametrize("answer,message", [
    (Answer(401, {"error": "bad token"}), "error: server: bad token\n"),
    (Answer(200, b"[]"), "error: invalid response\n"),
    (Answer(200, {"service": {"ID": 7}}), "error: invalid response\n"),
])
def test_deployment_failures(run, cp, device, answer, message):
    cp.on("POST", "/api/daemon/deploy", answer)
    r = run("run", "web")
    assert (r.returncode, r.stdout, r.stderr) == (1, "Deploying web...\n", message)
    assert cp.requests(re.compile(r"/api/daemon/services/.*")) == []


# -- following the service ---------------------------------------------------

def test_follows_pending_to_running_polling_every_two_seconds(run, cp, device):
    ports = json.dumps({"9090": "8080"})
    cp.on("POST", "/api/daemon/deploy", body=deploy_answer(ports=ports))
    cp.on("GET", "/api/daemon/services/s1",
          {"Status": "pending"}, Answer(500, {"error": "flaky"}), b"garbage",
          {"Status": "starting", "Ports": ""}, {"Status": "running"})
    r = run("run", "web")
    # Failed polls print nothing but still turn the spinner.
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (deploying() + pending("pending", "|") + pending("starting", "\\")
                        + RUNNING + "  access:  http://localhost:9090\n")
    deploy = cp.requests("/api/daemon/deploy")[0]
    polls = cp.requests("/api/daemon/services/s1")
    assert len(polls) == 5
    # Ticks on a 2 s grid from the start of the following, once the deployment was answered.
    times = [p.time for p in polls]
    assert all(0 <= t - (deploy.ended + 2 * (k + 1)) <= WAKE for k, t in enumerate(times)), (
        deploy.ended, times)
    assert polls[0].header("Authorization") == "Bearer " + device["token"]


def test_failed_service_exits_1(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", body=deploy_answer())
    cp.on("GET", "/api/daemon/services/s1", {"Status": "pulling"}, {"Status": "failed"})
    r = run("run", "web")
    assert r.returncode == 1
    assert r.stdout == (deploying() + pending("pulling", "|")
                        + "\r  status:  %sfailed%s    \n" % (RED, RESET))
    assert r.stderr == "  check logs: velmaron logs <name>\n"


@pytest.mark.parametrize("deployed,polled,access", [
    # The status answer's ports replace the deployment's only when present.
    ('{"9090":"8080"}', "", "  access:  http://localhost:9090\n"),
    ('{"9090":"8080"}', '{"7000":"8080"}', "  access:  http://localhost:7000\n"),
    # Several ports: the numerically smallest host port, whatever the order written.
    ('{"10000":"80","9090":"8080","abc":"1"}', "", "  access:  http://localhost:9090\n"),
    ("", "", ""),
    ("not json", "", ""),
    ("{}", "", ""),
    ('{"9090":8080}', "", ""),
])
def test_access_line_from_the_latest_ports(run, cp, device, deployed, polled, access):
    cp.on("POST", "/api/daemon/deploy", body=deploy_answer(ports=deployed))
    cp.on("GET", "/api/daemon/services/s1", {"Status": "running", "Ports": polled})
    r = run("run", "web")
    assert (r.returncode, r.stdout, r.stderr) == (0, deploying() + RUNNING + access, "")


def test_service_id_is_sent_as_one_path_segment(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", body=deploy_answer(service_id="a/b c"))
    cp.on("GET", "/api/daemon/services/a%2Fb%20c", {"Status": "running"})
    r = run("run", "web")
    assert r.returncode == 0, r
    assert [q.path for q in cp.requests(method="GET")] == ["/api/daemon/services/a%2Fb%20c"]


@pytest.mark.slow
def test_deployment_that_never_finishes_times_out_after_two_minutes(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", body=deploy_answer())
    cp.on("GET", "/api/daemon/services/s1", {"Status": "pending"})
    r = run("run", "web", timeout=120 + HANG)  # its own two minutes, then a hang guard
    assert r.returncode == 1
    assert r.stderr == ("\ntimeout: deployment did not complete within 2 minutes\n"
                        "  check status: velmaron services\n")
    polls = cp.requests("/api/daemon/services/s1")
    # Polls at 2, 4, ... 118 s; the line stays in place, without a line end, before the timeout.
    assert 58 <= len(polls) <= 59
    assert r.stdout.endswith(pending("pending", "|/-\\"[(len(polls) - 1) % 4]))
    assert "\n" not in r.stdout[len(deploying()):]
    # The 2 minutes run from the start of the following: after the deployment was answered,
    # before the first tick.
    deploy = cp.requests("/api/daemon/deploy")[0]
    assert r.ended - deploy.ended >= 120
    assert r.ended - polls[0].time <= 120 - 2 + WAKE
