"""The daemon's log file under launchd (the launchctl stand-in of devtools/macos): past the
size limit it is renamed aside to ".1" and a fresh file takes its place, without losing or
tearing a line and without stopping the daemon."""

import json
import os
import plistlib
import re
import shutil
import time

from conftest import REPO
from fakecp import Answer

STANDIN = REPO / "devtools" / "macos" / "launchctl"
LABEL = "com.velmaron.daemon"
COMMANDS = "/api/daemon/commands"
STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
WAIT = 60
# About 2.5 kB of lines per batch of 20 commands: each batch crosses the limit once.
LIMIT = 2000


def wait_until(check, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def test_the_error_log_is_renamed_aside_past_the_limit(env, cp, tools, device):
    tools.macos_defaults()
    env.remove_tool("launchctl")
    (env.fakebin / "launchctl").symlink_to(STANDIN)
    logs = env.home / "Library" / "Logs" / "velmaron"
    logs.mkdir(parents=True)
    err_log, aside = logs / "velmaron.err.log", logs / "velmaron.err.log.1"
    plist = env.root / "agent.plist"
    plist.write_bytes(plistlib.dumps({
        "Label": LABEL, "ProgramArguments": [str(env.binary), "daemon"], "RunAtLoad": True,
        "KeepAlive": False, "StandardOutPath": str(logs / "velmaron.log"),
        "StandardErrorPath": str(err_log),
        # launchd gives a job its own environment, not the caller's: the testing
        # aid that lowers the limit travels in the property list.
        "EnvironmentVariables": {"VELMARON_LOG_LIMIT_BYTES": str(LIMIT)}}))

    def batch(prefix):
        return [cp.sign_command("%s%02d" % (prefix, i), device["device_id"], "Exec", "{}")
                for i in range(20)]
    cp.on("POST", "/api/daemon/heartbeat", 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.on("GET", COMMANDS, Answer(200, batch("a")), Answer(200, batch("b")), Answer(200, []))

    def job():
        return json.loads((env.home / ".launchctl-standin" / (LABEL + ".json")).read_text())
    r = env.sh("launchctl bootstrap gui/%d %s" % (os.getuid(), plist))
    assert r.returncode == 0, r
    try:
        cp.wait_for(COMMANDS + "/a19/complete", timeout=WAIT)
        wait_until(lambda: "a19: completed" in err_log.read_text(), "the first batch's lines")
        assert aside.exists()
        first = logs / "first-aside"
        shutil.copy(aside, first)
        pid = job()["pid"]

        cp.wait_for(COMMANDS + "/b19/complete", timeout=WAIT)
        wait_until(lambda: "b19: completed" in err_log.read_text(), "the second batch's lines")
        # The daemon goes on polling after both rotations, as the same process.
        polls = len(cp.requests(COMMANDS))
        cp.wait_for(COMMANDS, count=polls + 1, timeout=WAIT)
        assert (job()["pid"], job()["runs"]) == (pid, 1)
        os.kill(pid, 0)
    finally:
        env.sh("launchctl bootout gui/%d %s" % (os.getuid(), plist))

    files = [first.read_text(), aside.read_text(), err_log.read_text()]
    # The second rotation replaced the first ".1"; no file went far past the limit.
    assert files[1] != files[0]
    assert sorted(p.name for p in logs.iterdir()) == [
        "first-aside", "velmaron.err.log", "velmaron.err.log.1", "velmaron.log"]
    assert all(len(text.encode()) <= LIMIT + 200 for text in files[:2])
    assert oct(err_log.stat().st_mode & 0o777) == oct(0o644 & ~current_umask())
    # Every line whole and exactly once, from the start-up to the last command.
    lines = "".join(files).splitlines(keepends=True)
    assert all(STAMP.match(line) and line.endswith("\n") for line in lines), lines
    messages = [line[20:].rstrip("\n") for line in lines]
    assert messages[0] == "velmaron daemon dev starting"
    expected = {"command %s%02d: %s" % (p, i, what) for p in "ab" for i in range(20)
                for what in ("received type=Exec", "completed (exit_code=0, success=false)")}
    commands = [m for m in messages if m.startswith("command ")]
    assert sorted(commands) == sorted(expected)
    assert messages.count("velmaron daemon dev starting") == 1


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
