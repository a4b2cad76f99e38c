"""The daemon's log file under launchd (the launchctl stand-in of devtools/macos): past the
size limit it is renamed aside to ".1" and a fresh file takes its place, without losing or
tearing a line and without stopping the daemon."""

import json
import os
import plistlib
import re
import shutil
import subprocess

from conftest import MACOS, REPO
from fakecp import Answer
from waiting import until

STANDIN = REPO / "devtools" / "macos" / "launchctl"
LABEL = "com.velmaron.daemon"
COMMANDS = "/api/daemon/commands"
STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# About 2.5 kB of lines per batch of 20 commands: each batch crosses the limit once.
LIMIT = 2000


def agent_plist(env, tools):
    """The launch agent's property list as launchd would get it, with the limit lowered; the
    launchctl stand-in runs it. Returns (plist, the log directory)."""
    tools.macos_defaults()
    env.remove_tool("launchctl")
    (env.fakebin / "launchctl").symlink_to(STANDIN)
    logs = env.home / "Library" / "Logs" / "velmaron"
    logs.mkdir(parents=True)
    plist = env.root / "agent.plist"
    plist.write_bytes(plistlib.dumps({
        "Label": LABEL, "ProgramArguments": [str(env.binary), "daemon"], "RunAtLoad": True,
        "KeepAlive": False, "StandardOutPath": str(logs / "velmaron.log"),
        "StandardErrorPath": str(logs / "velmaron.err.log"),
        # launchd gives a job its own environment, not the caller's: the testing
        # aid that lowers the limit travels in the property list.
        "EnvironmentVariables": {"VELMARON_LOG_LIMIT_BYTES": str(LIMIT)}}))
    return plist, logs


def job(env):
    """The stand-in's record of the job: its pid and how often it ran."""
    return json.loads((env.home / ".launchctl-standin" / (LABEL + ".json")).read_text())


def batch(cp, device, prefix):
    return [cp.sign_command("%s%02d" % (prefix, i), device["device_id"], "Exec", "{}")
            for i in range(20)]


def test_the_error_log_is_renamed_aside_past_the_limit(env, cp, tools, device):
    plist, logs = agent_plist(env, tools)
    err_log, aside = logs / "velmaron.err.log", logs / "velmaron.err.log.1"
    cp.on("POST", "/api/daemon/heartbeat", 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.on("GET", COMMANDS, Answer(200, batch(cp, device, "a")),
          Answer(200, batch(cp, device, "b")), Answer(200, []))

    r = env.sh("launchctl bootstrap gui/%d %s" % (os.getuid(), plist))
    assert r.returncode == 0, r
    try:
        cp.wait_for(COMMANDS + "/a19/complete")
        until(lambda: "a19: completed" in err_log.read_text(), what="the first batch's lines")
        assert aside.exists()
        first = logs / "first-aside"
        shutil.copy(aside, first)
        pid = job(env)["pid"]

        cp.wait_for(COMMANDS + "/b19/complete")
        until(lambda: "b19: completed" in err_log.read_text(), what="the second batch's lines")
        # The daemon goes on polling after both rotations, as the same process.
        polls = len(cp.requests(COMMANDS))
        cp.wait_for(COMMANDS, count=polls + 1)
        assert (job(env)["pid"], job(env)["runs"]) == (pid, 1)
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


def open_files(pid):
    """What the process's descriptors name; one closed while they are listed (a request's
    socket, a tool's pipe) is left out."""
    targets = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:
            pass
    return targets


def lsof_files(pid):
    """{descriptor: (type, inode, path)} of the process's descriptors as lsof lists them
    (macOS has no /proc); its other entries (the working directory, mapped files) are left
    out, as /proc/PID/fd leaves them out."""
    out = subprocess.run(["lsof", "-n", "-P", "-a", "-p", str(pid), "-F", "ftin"],
                         capture_output=True, text=True).stdout
    files, fd = {}, None
    for line in out.splitlines():
        key, value = line[:1], line[1:]
        if key == "f":
            fd = value
            files[fd] = ["", None, ""]
        elif fd is not None and key in ("t", "i", "n"):
            files[fd]["tin".index(key)] = int(value) if key == "i" else value
    return {fd: tuple(f) for fd, f in files.items() if fd.isdigit()}


def standard_error_file(pid):
    """The path the process's standard error is open on."""
    if MACOS:
        return lsof_files(pid)["2"][2]
    return os.readlink("/proc/%d/fd/2" % pid)


def removed_files_held(pid):
    """The files the process holds open that are no longer at their path."""
    if not MACOS:
        return [target for target in open_files(pid) if target.endswith(" (deleted)")]
    held = []
    for kind, inode, path in lsof_files(pid).values():
        try:
            moved = os.stat(path).st_ino != inode
        except FileNotFoundError:
            moved = True
        if kind == "REG" and moved:
            held.append(path)
    return held


def test_a_removed_error_log_is_opened_again_at_its_path(env, cp, tools, device):
    """Removed by hand, the log went on growing out of sight, past the limit for good: the
    rotation found the path gone and stopped. The next line now goes to a new file there."""
    plist, logs = agent_plist(env, tools)
    err_log = logs / "velmaron.err.log"
    cp.on("POST", "/api/daemon/heartbeat", 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.on("GET", COMMANDS, Answer(200, []))
    r = env.sh("launchctl bootstrap gui/%d %s" % (os.getuid(), plist))
    assert r.returncode == 0, r
    try:
        until(lambda: err_log.exists() and "daemon running" in err_log.read_text(),
              what="the daemon's start")
        pid = job(env)["pid"]
        err_log.unlink()
        # A batch's lines take the new file past the limit: the rotation goes on as well.
        cp.on("GET", COMMANDS, Answer(200, batch(cp, device, "a")), Answer(200, []))
        cp.wait_for(COMMANDS + "/a19/complete")
        until(lambda: err_log.exists() and "a19: completed" in err_log.read_text(),
              what="the lines in a new file at the path")
        # The daemon writes to the file at the path, and to nothing removed.
        assert standard_error_file(pid) == str(err_log)
        assert removed_files_held(pid) == []
    finally:
        env.sh("launchctl bootout gui/%d %s" % (os.getuid(), plist))
    lines = ((logs / "velmaron.err.log.1").read_text() + err_log.read_text()).splitlines()
    commands = [line[20:] for line in lines if line[20:].startswith("command ")]
    assert sorted(commands) == sorted(
        "command a%02d: %s" % (i, what) for i in range(20)
        for what in ("received type=Exec", "completed (exit_code=0, success=false)"))
    assert oct(err_log.stat().st_mode & 0o777) == oct(0o644 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
