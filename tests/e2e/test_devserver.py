"""The development control plane answers as the agent expects, and signs as it verifies."""

import base64
import hashlib
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from types import SimpleNamespace

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import DEVSERVER_DIR, HANG, STANDINS_DIR
from devplane import DevServer

TOKEN = "setup-token-1"
CRASHED = {"stdout": "", "stderr": "the daemon ended before the command's result was reported",
           "exit_code": -1, "success": False}


def http(server, method, path, body=None, token=None, raw=None):
    """(status, decoded JSON or text) of one request."""
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(server.url + path, data=data, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=HANG) as resp:
            status, payload, ctype = resp.status, resp.read(), resp.headers.get("Content-Type")
    except urllib.error.HTTPError as e:
        status, payload, ctype = e.code, e.read(), e.headers.get("Content-Type")
    if ctype == "application/json":
        return status, json.loads(payload)
    return status, payload


def public_key():
    raw = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(raw).decode()


@pytest.fixture
def server(tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "velmaron-darwin-amd64").write_bytes(b"\x7fELF new build")
    s = DevServer(tokens=[TOKEN], download_dir=downloads, registry_url="reg.test:5000",
                  release_version="2.0.0", app_host_port=18080).start()
    yield s
    s.stop()


def enrol(server, name="mac-1"):
    status, answer = http(server, "POST", "/api/devices/init", {
        "name": name, "public_key": public_key(), "token": TOKEN, "type": "server",
        "wg_public_key": ""})
    assert status == 200, answer
    return answer


def queue(server, device_id, type_, payload):
    status, cmd = http(server, "POST", "/dev/devices/%s/commands" % device_id,
                       {"type": type_, "payload": payload})
    assert status == 200, cmd
    return cmd


def verifies(public_b64, cmd):
    """Checks the signature the way the agent does, from first principles."""
    message = b"".join(struct.pack(">I", len(v.encode())) + v.encode()
                       for v in (cmd["ID"], cmd["DeviceID"], cmd["Type"], cmd["Nonce"],
                                 cmd["Payload"]))
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_b64))
    try:
        key.verify(base64.b64decode(cmd["Signature"]), hashlib.sha256(message).digest())
        return True
    except InvalidSignature:
        return False


def test_token_enrolment(server):
    status, answer = http(server, "POST", "/api/devices/init",
                          {"name": "x", "public_key": public_key(), "token": "wrong"})
    assert (status, answer) == (401, {"error": "invalid setup token"})
    status, answer = http(server, "POST", "/api/devices/init",
                          {"name": "x", "public_key": "c2hvcnQ=", "token": TOKEN})
    assert status == 400 and "public_key" in answer["error"]

    answer = enrol(server)
    assert re.fullmatch(r"[0-9a-f-]{36}", answer["device"]["ID"])
    assert answer["server_public_key"] == server.state.public_key
    assert len(base64.b64decode(answer["server_public_key"])) == 32
    assert answer["registry_url"] == "reg.test:5000"
    assert (answer["wg_device_ip"], answer["wg_hub_public_key"], answer["wg_hub_endpoint"]) \
        == ("", "", "")
    # The setup token stays valid for the server's run.
    assert enrol(server, "mac-2")["device"]["ID"] != answer["device"]["ID"]


@pytest.mark.parametrize("method,path", [
    ("POST", "/api/daemon/heartbeat"), ("GET", "/api/daemon/commands"),
    ("POST", "/api/daemon/commands/c1/ack"), ("GET", "/api/daemon/apps"),
    ("POST", "/api/daemon/deploy"), ("GET", "/api/daemon/services/s1"),
    ("POST", "/api/daemon/services/s1/status"),
])
@pytest.mark.parametrize("token", [None, "not-a-device-token"])
def test_device_endpoints_need_a_device_token(server, method, path, token):
    status, answer = http(server, method, path, {} if method == "POST" else None, token=token)
    assert status == 401 and answer["error"]


def test_commands_are_signed_listed_until_acknowledged_and_recorded(server):
    device = enrol(server)
    token, device_id = device["token"], device["device"]["ID"]
    other = enrol(server, "other")
    queued = queue(server, device_id, "exec", {"command": "echo hi", "timeout_seconds": 5})

    status, listed = http(server, "GET", "/api/daemon/commands", token=token)
    assert status == 200 and [c["ID"] for c in listed] == [queued["ID"]]
    cmd = listed[0]
    assert set(cmd) == {"ID", "DeviceID", "Type", "Payload", "Signature", "Nonce", "IssuedAt"}
    assert cmd["DeviceID"] == device_id and cmd["Type"] == "exec"
    assert json.loads(cmd["Payload"]) == {"command": "echo hi", "timeout_seconds": 5}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", cmd["IssuedAt"])
    assert verifies(device["server_public_key"], cmd)
    assert not verifies(device["server_public_key"], dict(cmd, DeviceID=other["device"]["ID"]))
    assert http(server, "GET", "/api/daemon/commands", token=other["token"]) == (200, [])

    # Another device cannot report on it.
    assert http(server, "POST", "/api/daemon/commands/%s/ack" % cmd["ID"],
                token=other["token"])[0] == 404
    for stage in ("ack", "start"):
        assert http(server, "POST", "/api/daemon/commands/%s/%s" % (cmd["ID"], stage),
                    token=token)[0] == 200
    assert http(server, "GET", "/api/daemon/commands", token=token) == (200, [])
    result = {"stdout": "hi\n", "stderr": "", "exit_code": 0, "success": True}
    assert http(server, "POST", "/api/daemon/commands/%s/complete" % cmd["ID"], result,
                token=token)[0] == 200
    status, seen = http(server, "GET", "/dev/commands/" + cmd["ID"])
    assert seen["State"] == "completed" and seen["Result"] == result
    assert seen["AcknowledgedAt"] and seen["StartedAt"] and seen["CompletedAt"]
    assert seen["Duplicates"] == []
    # A completion after a completion (a device's crash report for a result whose answer it
    # never got) is kept apart; the first result stands.
    assert http(server, "POST", "/api/daemon/commands/%s/complete" % cmd["ID"], CRASHED,
                token=token)[0] == 200
    status, again = http(server, "GET", "/dev/commands/" + cmd["ID"])
    assert (again["State"], again["Result"], again["CompletedAt"]) == (
        "completed", result, seen["CompletedAt"])
    assert [d["Result"] for d in again["Duplicates"]] == [CRASHED]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", again["Duplicates"][0]["ReceivedAt"])

    status, answer = http(server, "POST", "/dev/devices/%s/commands" % device_id,
                          {"type": "reboot", "payload": {}})
    assert status == 400 and "type must be" in answer["error"]


def heartbeat(server, token, containers):
    snapshot = {"os": "darwin", "arch": "amd64", "hostname": "mac", "cpu_percent": 1.5,
                "containers": json.dumps(containers) if containers else ""}
    assert http(server, "POST", "/api/daemon/heartbeat", snapshot, token=token)[0] == 200


def test_deploy_and_the_service_status_the_heartbeats_give(server):
    device = enrol(server)
    token = device["token"]
    status, apps = http(server, "GET", "/api/daemon/apps", token=token)
    assert status == 200 and apps[0]["Slug"] == "hello"
    assert set(apps[0]) == {"Slug", "Name", "Description", "Icon", "Official"}
    assert http(server, "POST", "/api/daemon/deploy", {"app_slug": "nope"}, token=token) \
        == (404, {"error": "unknown app 'nope'"})

    status, deployed = http(server, "POST", "/api/daemon/deploy", {"app_slug": "hello"},
                            token=token)
    assert status == 200, deployed
    service = deployed["service"]
    assert deployed["app"] == {"Name": "Hello"}
    assert service["Status"] == "pending" and json.loads(service["Ports"]) == {"18080": "8080"}
    [run] = http(server, "GET", "/api/daemon/commands", token=token)[1]
    payload = json.loads(run["Payload"])
    assert run["Type"] == "docker.run" and verifies(device["server_public_key"], run)
    assert payload["name"] == "svc-" + service["ID"]
    assert payload["image"] == "velmaron-demo/busybox:latest"
    assert payload["ports"] == {"18080": "8080"}
    http(server, "POST", "/api/daemon/commands/%s/ack" % run["ID"], token=token)

    path = "/api/daemon/services/" + service["ID"]
    container = {"name": "svc-" + service["ID"], "image": "i", "uptime": "", "restarts": 0}
    steps = [  # (containers in the heartbeat, status report sent, expected status)
        ([], None, "pending"),
        ([dict(container, status="running")], None, "running"),
        ([dict(container, status="exited")], None, "failed"),
        ([dict(container, status="exited")], "stopped", "stopped"),
        ([dict(container, status="running")], "running", "running"),
    ]
    for containers, report, expected in steps:
        heartbeat(server, token, containers)
        if report:
            assert http(server, "POST", path + "/status", {"status": report}, token=token)[0] \
                == 200
        status, answer = http(server, "GET", path, token=token)
        assert (status, answer["Status"]) == (200, expected), (containers, report)
        assert json.loads(answer["Ports"]) == {"18080": "8080"}

    # A docker.run that fails makes the service failed, and a fresh snapshot is asked for.
    status, second = http(server, "POST", "/api/daemon/deploy",
                          {"app_slug": "hello", "ports": {"9090": "8080"}}, token=token)
    assert json.loads(second["service"]["Ports"]) == {"9090": "8080"}
    [run] = http(server, "GET", "/api/daemon/commands", token=token)[1]
    assert json.loads(run["Payload"])["ports"] == {"9090": "8080"}
    http(server, "POST", "/api/daemon/commands/%s/complete" % run["ID"],
         {"stdout": "", "stderr": "port is already allocated", "exit_code": 125,
          "success": False}, token=token)
    status, answer = http(server, "GET", "/api/daemon/services/" + second["service"]["ID"],
                          token=token)
    assert answer["Status"] == "failed"
    # Reported again, the completion changes nothing and asks for no second snapshot.
    http(server, "POST", "/api/daemon/commands/%s/complete" % run["ID"], CRASHED, token=token)
    assert [c["Type"] for c in http(server, "GET", "/api/daemon/commands", token=token)[1]] \
        == ["info"]
    other = enrol(server, "other")
    assert http(server, "GET", path, token=other["token"])[0] == 404


def test_browser_enrolment_session(server):
    status, session = http(server, "POST", "/api/cli/sessions", {
        "arch": "amd64", "name": "laptop-1", "os": "darwin", "public_key": public_key(),
        "type": "laptop", "wg_public_key": ""})
    assert status == 200 and session["url"] == "%s/cli/authorize/%s" % (server.url, session["id"])
    poll = "/api/cli/sessions/" + session["id"]
    assert http(server, "GET", poll, token="wrong")[0] == 401
    assert http(server, "GET", poll, token=session["secret"]) == (200, {"status": "pending"})

    status, page = http(server, "GET", "/cli/authorize/" + session["id"])
    assert status == 200 and b"laptop-1" in page and b"<form method=\"post\">" in page
    status, page = http(server, "POST", "/cli/authorize/" + session["id"], raw=b"")
    assert status == 200 and b"Device authorised" in page

    status, done = http(server, "GET", poll, token=session["secret"])
    assert status == 200 and done["status"] == "completed"
    assert done["server_public_key"] == server.state.public_key
    assert done["registry_url"] == "reg.test:5000"
    device = http(server, "GET", "/dev/devices/" + done["device_id"])[1]
    assert (device["Name"], device["Type"], device["EnrolledVia"]) == ("laptop-1", "laptop",
                                                                       "browser")
    assert http(server, "POST", "/api/daemon/heartbeat", {}, token=done["token"])[0] == 200

    server.state.session_ttl = 0
    status, expired = http(server, "POST", "/api/cli/sessions", {"public_key": public_key()})
    time.sleep(0.01)
    assert http(server, "GET", "/api/cli/sessions/" + expired["id"],
                token=expired["secret"])[0] == 410


def test_version_and_download(server):
    assert http(server, "GET", "/api/version") == (200, {"version": "2.0.0"})
    assert http(server, "GET", "/download/velmaron-darwin-amd64") == (200, b"\x7fELF new build")
    for name in ("velmaron-linux-amd64", "..", ".hidden", "%2e%2e%2fetc%2fpasswd"):
        assert http(server, "GET", "/download/" + name)[0] == 404, name


def test_devctl_exec_waits_for_the_result_and_devices_shows_the_snapshot(server):
    device = enrol(server, "mac-ctl")
    token = device["token"]
    heartbeat(server, token, [{"name": "svc-ab", "image": "img", "status": "running",
                               "uptime": "2 minutes", "restarts": 1}])

    def act_as_device():
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline:
            listed = http(server, "GET", "/api/daemon/commands", token=token)[1]
            for cmd in listed:
                for stage in ("ack", "start"):
                    http(server, "POST", "/api/daemon/commands/%s/%s" % (cmd["ID"], stage),
                         token=token)
                http(server, "POST", "/api/daemon/commands/%s/complete" % cmd["ID"],
                     {"stdout": "ran: " + json.loads(cmd["Payload"])["command"] + "\n",
                      "stderr": "", "exit_code": 0, "success": True}, token=token)
                return
            time.sleep(0.1)

    threading.Thread(target=act_as_device, daemon=True).start()
    devctl = [sys.executable, str(DEVSERVER_DIR / "velmaron-devctl"), "--server", server.url]
    done = subprocess.run(devctl + ["exec", "mac-ctl", "uname", "-a"], capture_output=True,
                          text=True, timeout=HANG)
    assert done.returncode == 0, done
    assert "success=True" in done.stdout and "ran: uname -a" in done.stdout

    done = subprocess.run(devctl + ["devices"], capture_output=True, text=True, timeout=HANG)
    assert done.returncode == 0, done
    assert "mac-ctl" in done.stdout and "cpu:       1.5%" in done.stdout
    assert "container: svc-ab img running 2 minutes restarts=1" in done.stdout
    done = subprocess.run(devctl + ["device", "nobody"], capture_output=True, text=True,
                          timeout=HANG)
    assert done.returncode == 2 and "no device 'nobody'" in done.stderr


def test_an_operator_secret_guards_every_operator_endpoint(tmp_path):
    """Started with a secret, the server queues and shows nothing for a caller without it: on a
    shared Mac, loopback is open to every local user."""
    secret_file = tmp_path / "operator-token"
    secret_file.write_text("s3cret-operator\n")
    s = DevServer(tokens=[TOKEN], operator_token="s3cret-operator").start()
    try:
        device_id = enrol(s)["device"]["ID"]
        for method, path in [("GET", "/dev/devices"), ("GET", "/dev/devices/" + device_id),
                             ("POST", "/dev/devices/%s/commands" % device_id),
                             ("GET", "/dev/commands"), ("GET", "/dev/services"),
                             ("GET", "/dev/sessions"), ("GET", "/dev/tokens"),
                             ("POST", "/dev/sessions/x/authorize")]:
            for token in (None, "wrong", "s3cret-operator-and-more"):
                body = {"type": "exec", "payload": {"command": "id"}} if method == "POST" else None
                status, answer = http(s, method, path, body, token=token)
                assert status == 401 and "operator secret" in answer["error"], (path, token)
        assert not s.state.commands
        assert http(s, "GET", "/dev/devices", token="s3cret-operator")[0] == 200

        devctl = [sys.executable, str(DEVSERVER_DIR / "velmaron-devctl"), "--server", s.url]
        done = subprocess.run(devctl + ["devices"], capture_output=True, text=True, timeout=HANG)
        assert done.returncode != 0 and "operator secret" in done.stderr
        done = subprocess.run(devctl + ["--operator-token-file", str(secret_file), "devices"],
                              capture_output=True, text=True, timeout=HANG)
        assert done.returncode == 0 and device_id in done.stdout, done
    finally:
        s.stop()


def test_an_operator_secret_guards_the_authorise_page_too(tmp_path):
    """Authorising a browser session enrols a device that then runs what the operator queues:
    with a secret, the page's button does nothing for a caller without it."""
    s = DevServer(tokens=[TOKEN], operator_token="s3cret-operator").start()
    try:
        status, session = http(s, "POST", "/api/cli/sessions", {
            "name": "intruder", "public_key": public_key(), "type": "laptop"})
        assert status == 200
        page = "/cli/authorize/" + session["id"]
        status, body = http(s, "GET", page)
        assert status == 200 and b"<form" not in body and b"velmaron-devctl" in body
        for token in (None, "wrong", "s3cret-operator-and-more"):
            status, body = http(s, "POST", page, raw=b"", token=token)
            assert status == 401 and b"operator secret" in body, token
        assert http(s, "GET", "/api/cli/sessions/" + session["id"],
                    token=session["secret"]) == (200, {"status": "pending"})
        assert not s.state.devices
        status, body = http(s, "POST", page, raw=b"", token="s3cret-operator")
        assert status == 200 and b"Device authorised" in body
        assert [d["Name"] for d in s.state.devices.values()] == ["intruder"]
    finally:
        s.stop()


def test_setup_tokens_from_files_are_accepted_and_never_printed(tmp_path):
    token_file = tmp_path / "setup-token"
    token_file.write_text("from-a-file-7f3a\nignored second line\n")
    url_file = tmp_path / "url"
    devserver = [sys.executable, str(DEVSERVER_DIR / "velmaron-devserver"), "--port", "0"]
    proc = subprocess.Popen(devserver + ["--token-file", str(token_file), "--url-file",
                                         str(url_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + HANG
        while not url_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        at = SimpleNamespace(url=url_file.read_text().strip())
        for token, status in (("from-a-file-7f3a", 200), ("ignored second line", 401)):
            answer = http(at, "POST", "/api/devices/init", {
                "name": "m", "public_key": public_key(), "token": token, "type": "server"})
            assert answer[0] == status, (token, answer)
    finally:
        proc.terminate()
        out = proc.communicate(timeout=HANG)[0]
    assert "from-a-file-7f3a" not in out
    assert "setup token: the first line of %s" % token_file in out

    (tmp_path / "empty").write_text("\n")
    for path, message in ((tmp_path / "empty", "holds no setup token"),
                          (tmp_path / "missing", "cannot read")):
        done = subprocess.run(devserver + ["--token-file", str(path)], capture_output=True,
                              text=True, timeout=HANG)
        assert done.returncode == 2 and message in done.stderr, done


def test_a_crash_report_after_a_result_is_kept_as_a_duplicate(machine):
    """The daemon is killed after the control plane took a completion but before its answer
    came back; the next daemon reports the command failed. The plane keeps the real result
    and lists the crash report as a duplicate."""
    machine.enrol()
    machine.wait_heartbeats(1)
    state = machine.server.state
    took, killed = threading.Event(), threading.Event()
    report = state.report

    def held_report(device_id, command_id, stage, result=None):
        report(device_id, command_id, stage, result)
        if stage == "complete" and not took.is_set():
            took.set()
            killed.wait(HANG)  # the answer held back until the daemon is killed

    state.report = held_report
    command_id = state.queue(machine.device_id, "exec", {"command": "echo real"})
    try:
        assert took.wait(HANG), machine.log_text()
        launchctl = str(STANDINS_DIR / "launchctl")
        listed = machine.tool(launchctl, "list", "com.velmaron.daemon").stdout
        os.kill(int(re.search(r'"PID" = (\d+);', listed).group(1)), signal.SIGKILL)
    finally:
        killed.set()

    # The stand-in starts the daemon again, as launchd's KeepAlive does; it sends the crash
    # report before its first poll.
    deadline = time.monotonic() + HANG
    while not state.command_view(command_id)["Duplicates"]:
        assert time.monotonic() < deadline, machine.log_text()
        time.sleep(0.2)
    devctl = [sys.executable, str(DEVSERVER_DIR / "velmaron-devctl"), "--server",
              machine.server.url]
    done = subprocess.run(devctl + ["--json", "command", command_id], capture_output=True,
                          text=True, timeout=HANG)
    assert done.returncode == 0, done
    view = json.loads(done.stdout)
    assert view["Result"] == {"stdout": "real\n", "stderr": "", "exit_code": 0, "success": True}
    assert [d["Result"] for d in view["Duplicates"]] == [CRASHED]
    assert "command %s: the daemon ended before its result was reported" % command_id \
        in machine.log_text()
    done = subprocess.run(devctl + ["wait", command_id], capture_output=True, text=True,
                          timeout=HANG)
    assert done.returncode == 0 and "1 later completion(s) kept as duplicates" in done.stdout, done
