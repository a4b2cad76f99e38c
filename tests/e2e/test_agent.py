"""The real agent against the development control plane, its daemon kept by the launchctl
stand-in: enrolment, heartbeats with this machine's figures, and signed commands."""

import base64
import os
import re
import socket
import subprocess
import time
import urllib.request

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from command_signing import sign_command
from conftest import HANG, STANDINS_DIR, TOKEN


def proc_value(path, key):
    for line in open(path):
        if line.startswith(key):
            return int(line.split()[1])
    raise KeyError(key)


def test_token_enrolment_starts_a_daemon_whose_heartbeats_carry_real_figures(machine):
    done = machine.run("init", "--token", "wrong", "--server", machine.server.url,
                       "--agree-to-terms")
    assert done.returncode == 1 and "invalid setup token" in done.stderr, done

    device_id = machine.enrol()
    assert machine.plist.exists()
    launchctl = str(STANDINS_DIR / "launchctl")
    assert machine.tool(launchctl, "list", "com.velmaron.daemon").returncode == 0

    # The first heartbeat may be the enrolment's own check; the daemon's follows.
    snapshot = machine.wait_heartbeats(2)
    assert machine.device()["Name"] == socket.gethostname()
    assert (snapshot["os"], snapshot["arch"], snapshot["hostname"]) == (
        "darwin", "amd64", socket.gethostname())
    assert snapshot["memory_total"] == proc_value("/proc/meminfo", "MemTotal:") * 1024
    assert 0 < snapshot["memory_used"] < snapshot["memory_total"]
    st = os.statvfs("/")
    assert abs(snapshot["disk_total"] - st.f_blocks * st.f_frsize) < 1024 * 1024
    uptime = time.time() - proc_value("/proc/stat", "btime ")
    assert abs(snapshot["uptime"] - uptime) < 60
    assert 0 <= snapshot["cpu_percent"] <= 100
    assert "daemon running (heartbeat: 30s, poll: 5s)" in machine.log_text()
    assert "  device:    %s" % device_id in machine.log_text()

    status = machine.run("status")
    assert status.returncode == 0 and device_id in status.stdout, status
    # The daemon restarts when it dies, as launchd's KeepAlive does.
    pid = int(re.search(r'"PID" = (\d+);',
                        machine.tool(launchctl, "list", "com.velmaron.daemon").stdout).group(1))
    os.kill(pid, 9)
    before = machine.device()["Heartbeats"]
    machine.wait_heartbeats(before + 1)


def test_signed_commands_run_and_forged_ones_are_refused(machine):
    machine.enrol()
    machine.wait_heartbeats(1)

    done = machine.command("exec", {"command": "echo out; echo err >&2; exit 3"})
    assert done["Result"] == {"stdout": "out\n", "stderr": "err\n", "exit_code": 3,
                              "success": False}
    assert done["AcknowledgedAt"] and done["StartedAt"]

    # The daemon has launchd's environment, and its commands get the places Macs keep
    # tools added after launchd's PATH (here the docker link in the home, when docker is).
    done = machine.command("exec", {"command": "echo $PATH; echo $HOME"})
    extra = ":%s/.docker/bin" % machine.home if (machine.home / ".docker").exists() else ""
    assert done["Result"]["stdout"] == "%s:/usr/bin:/bin:/usr/sbin:/sbin%s\n%s\n" % (
        STANDINS_DIR, extra, machine.home)

    before = machine.device()["Heartbeats"]
    done = machine.command("info", {})
    assert done["Result"] == {"stdout": "heartbeat sent", "stderr": "", "exit_code": 0,
                              "success": True}
    assert machine.device()["Heartbeats"] > before

    # A command signed with some other key, slipped into the queue, is never run.
    marker = machine.root / "forged-ran"
    forged = sign_command(Ed25519PrivateKey.generate(), "forged-1", machine.device_id, "exec",
                          {"command": "touch %s" % marker}, nonce="n")
    with machine.server.state.lock:
        machine.server.state.commands["forged-1"] = {
            "Command": forged, "State": "queued", "QueuedAt": forged["IssuedAt"],
            "AcknowledgedAt": "", "StartedAt": "", "CompletedAt": "", "Result": None,
            "on_complete": None}
    done = machine.wait_command("forged-1")
    assert done["Result"] == {"stdout": "", "stderr": "signature verification failed",
                              "exit_code": 1, "success": False}
    assert not marker.exists()
    assert "SIGNATURE VERIFICATION FAILED" in machine.log_text()


def test_enrolment_without_a_login_session_says_so(machine):
    # Over SSH before anyone has logged in at the Mac, launchd refuses the user's agent.
    machine.env["VELMARON_LAUNCHCTL_NO_SESSION"] = "1"
    done = machine.run("init", "--token", TOKEN, "--server", machine.server.url,
                       "--agree-to-terms")
    assert done.returncode == 1, done
    assert done.stderr == (
        "error: launchctl bootstrap: exit status 125\n"
        "  launchd has no login session for this user (for example over SSH): log in at the "
        "Mac, or turn on automatic login; the agent starts at the next login, its property "
        "list stays installed\n")
    assert "Daemon started" not in done.stdout
    assert machine.plist.exists()


def test_enrolling_again_replaces_the_running_agent(machine):
    # bootout returns before the old job has gone; the new one is loaded all the same.
    machine.enrol()
    machine.wait_heartbeats(2)
    done = machine.run("init", "--token", TOKEN, "--server", machine.server.url,
                       "--agree-to-terms", "--force")
    assert done.returncode == 0, done
    assert "Daemon started via launchd\n" in done.stdout
    assert "warning" not in done.stderr, done.stderr
    launchctl = str(STANDINS_DIR / "launchctl")
    assert machine.tool(launchctl, "list", "com.velmaron.daemon").returncode == 0


def test_browser_enrolment_through_the_authorise_page(machine):
    init = subprocess.Popen([str(machine.binary), "init", "--server", machine.server.url,
                             "--name", "browser-mac"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=machine.env, cwd=machine.home)
    try:
        url = None
        for line in init.stdout:
            m = re.search(r"(http://127\.0\.0\.1:\d+/cli/authorize/\S+)", line)
            if m:
                url = m.group(1)
                break
        if url is None and init.wait(5) is not None and "not implemented" in init.stderr.read():
            pytest.skip("velmaron init is not built yet")
        assert url, "no authorise URL printed"
        page = urllib.request.urlopen(url, timeout=HANG).read().decode()
        assert "browser-mac" in page
        urllib.request.urlopen(urllib.request.Request(url, data=b"", method="POST"), timeout=HANG)
        out, err = init.communicate(timeout=HANG)
    finally:
        if init.poll() is None:
            init.kill()
            init.wait()
    assert init.returncode == 0, err
    assert "authorized" in out and "Device initialized successfully." in out
    [device] = [d for d in machine.server.state.devices.values()]
    assert (device["Name"], device["Type"], device["EnrolledVia"]) == ("browser-mac", "laptop",
                                                                       "browser")
    machine.device_id = device["ID"]
    machine.wait_heartbeats(2)
    assert base64.b64decode(device["PublicKey"]) and len(device["Token"]) > 20


def test_uninstall_unloads_the_daemon(machine):
    machine.enrol()
    machine.wait_heartbeats(1)
    done = machine.run("uninstall")
    assert done.returncode == 0 and "Uninstall complete." in done.stdout, done
    # As launchd's, the stand-in's bootout returns while the job is still stopping.
    deadline = time.monotonic() + HANG
    while machine.tool(str(STANDINS_DIR / "launchctl"), "list",
                       "com.velmaron.daemon").returncode == 0:
        assert time.monotonic() < deadline, "the agent is still loaded after uninstall"
        time.sleep(0.1)
    count = machine.device()["Heartbeats"]
    time.sleep(6)
    assert machine.device()["Heartbeats"] == count
