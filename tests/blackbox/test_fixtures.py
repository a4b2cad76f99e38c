"""Checks of the fixtures themselves where a fault would pass unnoticed: a wrong digest,
seal or file layout would make every test that relies on them test the wrong thing."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from fakecp import Answer, FakeControlPlane, command_digest, command_digest_input
from sealed_config import encode_config, new_identity, public_key_of, write_config
from waiting import HANG


# -- command signing --------------------------------------------------------

def test_digest_input_worked_example():
    data = command_digest_input("c1", "d1", "info", "n", "{}")
    assert data == (b"\x00\x00\x00\x02c1" b"\x00\x00\x00\x02d1" b"\x00\x00\x00\x04info"
                    b"\x00\x00\x00\x01n" b"\x00\x00\x00\x02{}")
    assert len(data) == 31  # five 4-byte lengths + 11 bytes of text
    assert command_digest("c1", "d1", "info", "n", "{}") == hashlib.sha256(data).digest()


def test_signed_command_verifies_with_the_published_key(cp):
    cmd = cp.sign_command("c1", "d1", "info", {"a": 1}, nonce="n", issued_at=None)
    assert set(cmd) == {"ID", "DeviceID", "Type", "Payload", "Signature", "Nonce", "IssuedAt"}
    assert cmd["Payload"] == '{"a":1}'
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", cmd["IssuedAt"])
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(cp.public_key_b64, validate=True))
    signature = base64.b64decode(cmd["Signature"], validate=True)
    assert len(signature) == 64
    digest = hashlib.sha256(command_digest_input("c1", "d1", "info", "n", '{"a":1}')).digest()
    public.verify(signature, digest)
    # The fields are bound: the same signature does not cover another nonce.
    with pytest.raises(InvalidSignature):
        public.verify(signature, command_digest("c1", "d1", "info", "n2", '{"a":1}'))


# -- sealed configuration ---------------------------------------------------

def _independent_seal(key, *values):
    return hmac.new(key.encode(), "|".join(values).encode(), hashlib.sha256).hexdigest()


def test_config_file_layout_and_seal(tmp_path):
    path = write_config(tmp_path, server_url="http://cp.test", device_id="d1", token="t<&>\u2028",
                        private_key="k", server_public_key="P", registry_url="reg:5000",
                        wg_hub_endpoint="é.test:51820")
    seal = _independent_seal("k", "http://cp.test", "d1", "t<&>\u2028", "P")
    assert path.read_bytes() == (
        '{\n'
        '  "server_url": "http://cp.test",\n'
        '  "device_id": "d1",\n'
        '  "token": "t\\u003c\\u0026\\u003e\\u2028",\n'
        '  "private_key": "k",\n'
        '  "server_public_key": "P",\n'
        '  "registry_url": "reg:5000",\n'
        '  "wg_hub_endpoint": "é.test:51820",\n'
        '  "integrity": "%s"\n'
        '}' % seal).encode("utf-8")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700


@pytest.mark.parametrize("fields,message", [
    # Tunnel fields enter the seal only when one of the three sealed ones is set.
    (dict(wg_public_key="W", wg_hub_endpoint="h:1"), "u|d|t|P"),
    (dict(wg_ip="10.9.0.2"), "u|d|t|P|10.9.0.2||"),
    (dict(wg_hub_public_key="H"), "u|d|t|P|||H"),
    (dict(wg_ip="i", wg_private_key="w", wg_hub_public_key="H"), "u|d|t|P|i|w|H"),
])
@pytest.mark.parametrize("key", ["", "a2V5"])
def test_seal_covers_the_right_fields(fields, message, key):
    base = dict(server_url="u", device_id="d", token="t", server_public_key="P",
                registry_url="not sealed", private_key=key)
    written = json.loads(encode_config(**base, **fields))
    assert written["integrity"] == hmac.new(key.encode(), message.encode(),
                                            hashlib.sha256).hexdigest()


def test_given_integrity_is_written_as_is():
    assert json.loads(encode_config(server_url="u", integrity="x"))["integrity"] == "x"
    assert json.loads(encode_config(server_url="u", integrity=""))["integrity"] == ""


def test_new_identity_key_is_seed_and_public_key():
    ident = new_identity()
    raw = base64.b64decode(ident["private_key"], validate=True)
    assert len(ident["private_key"]) == 88 and len(raw) == 64
    derived = Ed25519PrivateKey.from_private_bytes(raw[:32]).public_key()
    assert derived.public_bytes(Encoding.Raw, PublicFormat.Raw) == raw[32:]
    assert base64.b64decode(public_key_of(ident["private_key"])) == raw[32:]
    assert new_identity()["device_id"] != ident["device_id"]


# -- fake tools and PATH ----------------------------------------------------

def test_fake_tool_records_argv_and_stdin(env, tools):
    tools.on("docker", args_prefix=["load"], stdout="Loaded image\n", read_stdin=True)
    tools.on("docker", ["ps", "-a"], stdout=b"\xffraw\n", stderr="warn\n", exit=3)
    r = env.sh("printf 'img data' | docker load -i -; docker ps -a; docker 'odd arg' ''")
    assert r.stdout_bytes == b"Loaded image\n\xffraw\n"
    assert r.stderr == 'warn\nfake docker: no rule for ["odd arg", ""]\n'
    assert r.returncode == 1
    calls = tools.calls("docker")
    assert calls == [["load", "-i", "-"], ["ps", "-a"], ["odd arg", ""]]
    assert [c.stdin for c in calls] == ["img data", None, None]
    assert calls[0].time <= calls[1].time <= calls[2].time


def test_newest_rule_wins_and_times_runs_out(env, tools):
    tools.on("sysctl", args_prefix=["-n"], stdout="old\n")
    tools.on("sysctl", ["-n", "hw.memsize"], stdout="new\n", times=1)
    r = env.sh("sysctl -n hw.memsize; sysctl -n hw.memsize; sysctl -n other")
    assert r.stdout == "new\nold\nold\n"


def test_macos_defaults_answer_as_a_mac(env, tools):
    tools.macos_defaults()
    r = env.sh("sysctl -n hw.memsize && sysctl -n kern.boottime && vm_stat && df -k / && "
               "top -l 2 -n 0 -s 1 && launchctl bootout gui/0/x && docker info && docker ps -q")
    assert r.returncode == 0, r
    lines = r.stdout.splitlines()
    assert lines[0] == "17179869184"
    assert re.fullmatch(r"\{ sec = (\d+), usec = 0 \} \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}",
                        lines[1])
    assert abs(int(lines[1].split()[3].rstrip(",")) - (time.time() - 3600)) < 60
    assert lines[2] == "Mach Virtual Memory Statistics: (page size of 4096 bytes)"
    assert re.search(r"^Pages active: +123456\.$", r.stdout, re.M)
    assert re.search(r"^/dev/\S+ +488245288 +15057096 +253677398 +6% .* +/$", r.stdout, re.M)
    assert r.stdout.count("CPU usage: ") == 2
    assert "CPU usage: 5.5% user, 2.25% sys, 92.25% idle" in r.stdout.split("Processes:")[2]


def test_path_holds_only_fakes_and_basic_tools(env, tools):
    assert env.vars["PATH"] == "%s:%s" % (env.fakebin, env.sysbin)
    tools.remove("docker")
    r = env.sh("command -v docker || echo none; command -v launchctl; command -v python3")
    assert r.stdout == "none\n%s\n%s\n" % (env.fakebin / "launchctl", env.sysbin / "python3")
    env.remove_tool("sleep")
    assert env.sh("sleep 0").returncode == 127


def test_hanging_fake_is_ended_at_teardown(env, tools):
    tools.on("docker", args_prefix=["logs"], stdout="line 1\n", hang=True)
    proc = subprocess.Popen([str(env.fakebin / "docker"), "logs", "-f", "web"],
                            stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"line 1\n"
    assert proc.poll() is None
    env.tools.stop_leftovers()
    assert proc.wait(timeout=HANG) == -9


# -- running in the background ----------------------------------------------

def test_background_output_and_signals(env):
    script = "trap 'echo got TERM >&2; exit 3' TERM; echo tick >&2; echo tick >&2; echo out; " \
             "while :; do sleep 0.05; done"
    bg = env.start("-c", script, binary=env.sysbin / "sh")
    assert bg.wait_for_output("tick", count=2).group(0) == "tick"
    bg.wait_for_output(re.compile(r"^out$", re.M), stream="stdout")
    with pytest.raises(AssertionError, match="timed out"):
        bg.wait_for_output("tick", count=3, timeout=0.2)
    r = bg.stop()
    assert (r.returncode, r.stdout, r.stderr) == (3, "out\n", "tick\ntick\ngot TERM\n")


def test_run_that_outlasts_its_timeout_fails_with_its_output(env):
    with pytest.raises(AssertionError, match="(?s)did not finish within 0.3s.*stdout: partial"):
        env.sh("echo partial; exec sleep 5", timeout=0.3)


# -- fake control plane -----------------------------------------------------

def _conn(cp):
    return http.client.HTTPConnection("127.0.0.1", cp.port, timeout=5)


def test_control_plane_answers_and_records(cp):
    cp.on("GET", "/api/odd", status="299 Odd Thing", body="hi", headers={"X-A": "1"})
    cp.on("POST", re.compile(r"/api/devices/[^/]+/heartbeat"), Answer(500), Answer(200, {"ok": 1}))
    c = _conn(cp)
    c.request("GET", "/api/odd?x=1")
    resp = c.getresponse()
    assert (resp.status, resp.reason, resp.read(), resp.getheader("X-A")) == (
        299, "Odd Thing", b"hi", "1")
    statuses = []
    for _ in range(3):
        c.request("POST", "/api/devices/d1/heartbeat", body=b'{"n":1}',
                  headers={"Content-Type": "application/json", "X-Order": "2"})
        resp = c.getresponse()
        statuses.append((resp.status, resp.read()))
    assert statuses == [(500, b""), (200, b'{"ok":1}'), (200, b'{"ok":1}')]
    c.request("GET", "/nowhere")
    resp = c.getresponse()
    assert (resp.status, json.loads(resp.read())) == (404, {"error": "no route"})

    beats = cp.wait_for("/api/devices/d1/heartbeat", count=3, timeout=1)
    assert beats[0].json() == {"n": 1}
    names = [k for k, _ in beats[0].headers]
    assert names.index("Content-Type") < names.index("X-Order")
    assert cp.requests("/api/odd")[0].path == "/api/odd?x=1"
    # One connection carried every request.
    assert len({r.conn for r in cp.requests()}) == 1
    with pytest.raises(AssertionError, match="expected 4 request"):
        cp.wait_for("/api/devices/d1/heartbeat", count=4, timeout=0.2)


def test_control_plane_callable_delay_and_close(cp):
    cp.on("GET", "/echo", lambda req: Answer(201, {"path": req.path}))
    cp.on("GET", "/slow", delay=0.3, body="late")
    cp.on("GET", "/drop", close=True)
    cp.on("GET", "/reset", reset=True)
    c = _conn(cp)
    c.request("GET", "/echo?q")
    resp = c.getresponse()
    assert (resp.status, json.loads(resp.read())) == (201, {"path": "/echo?q"})
    began = time.monotonic()
    c.request("GET", "/slow")
    assert c.getresponse().read() == b"late"
    assert time.monotonic() - began >= 0.3
    c.request("GET", "/drop")
    with pytest.raises(http.client.RemoteDisconnected):
        c.getresponse()
    c = _conn(cp)
    c.request("GET", "/reset")
    with pytest.raises(ConnectionResetError):
        c.getresponse()


def test_never_answering_does_not_hold_up_shutdown():
    server = FakeControlPlane()
    server.on(None, "/hold", never=True)
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    s.sendall(b"GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")
    server.wait_for("/hold", timeout=2)
    got = []
    reader = threading.Thread(target=lambda: got.append(s.recv(100)))
    reader.start()
    reader.join(0.3)
    assert reader.is_alive()  # nothing answered
    # A close that waited for the held answer would never end; the bound only guards that.
    closer = threading.Thread(target=server.close)
    closer.start()
    closer.join(HANG)
    assert not closer.is_alive()
    reader.join(HANG)
    assert got == [b""]
    s.close()
