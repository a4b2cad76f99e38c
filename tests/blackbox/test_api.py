"""The device's requests to the control plane, through the commands that make
them: `run` reads the catalogue with a GET and deploys with a POST."""

import re

import pytest

from fakecp import Answer
from timeline import WAKE
from waiting import HANG

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


@pytest.mark.parametrize("answer,message", [
    (Answer(204), "error: server returned 204 No Content\n"),
    (Answer(201, {"error": ""}), "error: server returned 201 Created\n"),
    (Answer(299, reason="Odd Thing"), "error: server returned 299 Odd Thing\n"),
    (Answer(404, {"error": "not found"}), "error: server: not found\n"),
    (Answer(500, "<html><body>Internal</body></html>", headers={"Content-Type": "text/html"}),
     "error: server returned 500 Internal Server Error\n"),
])
def test_only_status_200_succeeds_and_errors_read_the_error_member(run, cp, device, answer,
                                                                   message):
    cp.on("GET", "/api/daemon/apps", answer)
    r = run("run")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)
    request = cp.requests("/api/daemon/apps")[0]
    assert request.header("Authorization") == "Bearer " + device["token"]
    assert request.header("Content-Type") is None


def test_post_carries_json_and_token(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", Answer(409, {"error": "already deployed"}))
    r = run("run", "web")
    assert r.stderr == "error: server: already deployed\n"
    request = cp.requests("/api/daemon/deploy")[0]
    assert request.header("Content-Type") == "application/json"
    assert request.header("Authorization") == "Bearer " + device["token"]
    assert request.body == b'{"app_slug":"web"}'


@pytest.mark.slow
def test_a_server_that_never_answers_ends_the_request_after_30_seconds(run, cp, device):
    cp.on("GET", "/api/daemon/apps", never=True)
    r = run("run", timeout=30 + HANG)  # its own 30 s, then a hang guard
    assert r.returncode == 1
    assert r.stderr.startswith('error: request failed: Get "%s/api/daemon/apps": ' % cp.url)
    # The limit runs from the request's start, a moment before it arrived, to the hang-up.
    request = cp.requests("/api/daemon/apps")[0]
    assert 29.5 <= cp.wait_ended(request) - request.time <= 30 + WAKE


def test_post_failures_are_only_logged(run, cp, device, tools):
    """A status report that the control plane refuses is logged and changes nothing else."""
    line = ('{"ID":"1","Names":"svc-web","Image":"nginx","Status":"Up","State":"running",'
            '"Ports":"","Command":""}\n')
    tools.on("docker", ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"],
             stdout=line)
    tools.on("docker", ["stop", "svc-web"], stdout="svc-web\n")
    cp.on("POST", "/api/daemon/services/web/status", Answer(204))
    r = run("stop", "web")
    assert r.returncode == 0
    assert r.stdout == "svc-web\nStopped svc-web\n"
    assert re.fullmatch(STAMP + r"daemon: POST /api/daemon/services/web/status returned "
                        r"204 No Content\n", r.stderr)
