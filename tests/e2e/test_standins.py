"""The macOS stand-ins answer in the formats the agent reads, with this machine's figures,
and the launchctl stand-in keeps a job running as launchd would."""

import os
import pwd
import re
import subprocess
import time

import pytest

from conftest import HANG, STANDINS_DIR

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.velmaron.test</string>
    <key>ProgramArguments</key>
    <array>
        <string>/bin/sh</string>
        <string>-c</string>
        <string>echo "run $$"; echo oops &gt;&amp;2; sleep 0.3; exit 3</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>{logs}/out.log</string>
    <key>StandardErrorPath</key>
    <string>{logs}/err.log</string>
</dict>
</plist>"""


def tool(name, *args, home=None, **env):
    env = dict(os.environ, **env)
    if home:
        env["HOME"] = str(home)
    return subprocess.run([str(STANDINS_DIR / name), *args], capture_output=True, text=True,
                          timeout=HANG, env=env)


def wait_until_gone(lc, label):
    """launchd's bootout returns before the job has gone; so does the stand-in's."""
    deadline = time.monotonic() + HANG
    while lc("list", label).returncode == 0:
        assert time.monotonic() < deadline, "%s still loaded after bootout" % label
        time.sleep(0.05)


def meminfo(key):
    for line in open("/proc/meminfo"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def test_launchctl_runs_keeps_alive_and_unloads_a_job(tmp_path):
    plist = tmp_path / "job.plist"
    plist.write_text(PLIST.format(logs=tmp_path / "logs"))
    domain = "gui/%d" % os.getuid()
    lc = lambda *args: tool("launchctl", *args, home=tmp_path)  # noqa: E731

    assert lc("list", "com.velmaron.test").returncode != 0
    assert lc("bootout", domain, str(plist)).returncode != 0
    assert lc("bootstrap", domain, str(plist)).returncode == 0
    try:
        assert lc("list", "com.velmaron.test").returncode == 0
        assert lc("bootstrap", domain, str(plist)).returncode != 0  # already loaded
        out = tmp_path / "logs" / "out.log"
        deadline = time.monotonic() + HANG
        while len(re.findall(r"run \d+", out.read_text() if out.exists() else "")) < 2:
            assert time.monotonic() < deadline, "the job was not started again after it exited"
            time.sleep(0.2)
        assert (tmp_path / "logs" / "err.log").read_text().startswith("oops\n")
    finally:
        assert lc("bootout", domain, str(plist)).returncode == 0
    wait_until_gone(lc, "com.velmaron.test")
    runs = out.read_text()
    time.sleep(2.5)
    assert out.read_text() == runs, "the job went on after bootout"
    # `load` is the older spelling of the same thing; like launchd's it exits 0 even when it
    # fails, saying so only on standard error.
    assert lc("load", str(plist)).returncode == 0
    assert lc("list", "com.velmaron.test").returncode == 0
    again = lc("load", str(plist))
    assert (again.returncode, again.stderr.startswith("Load failed: 5: Input/output error")) == (
        0, True)
    assert lc("bootout", domain + "/com.velmaron.test").returncode == 0
    wait_until_gone(lc, "com.velmaron.test")


ENV_PLIST = PLIST.replace(
    '<string>echo "run $$"; echo oops &gt;&amp;2; sleep 0.3; exit 3</string>',
    "<string>env; sleep 60</string>")


def test_launchctl_jobs_get_launchds_environment_not_the_callers(tmp_path):
    plist = tmp_path / "job.plist"
    plist.write_text(ENV_PLIST.format(logs=tmp_path / "logs"))
    domain = "gui/%d" % os.getuid()
    started = tool("launchctl", "bootstrap", domain, str(plist), home=tmp_path,
                   PATH="/opt/caller/bin:/usr/bin:/bin", SECRET_OF_CALLER="x", TMPDIR="/tmp")
    assert started.returncode == 0, started
    try:
        out = tmp_path / "logs" / "out.log"
        deadline = time.monotonic() + HANG
        while "PATH=" not in (out.read_text() if out.exists() else ""):
            assert time.monotonic() < deadline, "the job printed no environment"
            time.sleep(0.1)
        env = dict(line.split("=", 1) for line in out.read_text().splitlines() if "=" in line)
        user = pwd.getpwuid(os.getuid())
        assert env["PATH"] == "%s:/usr/bin:/bin:/usr/sbin:/sbin" % STANDINS_DIR
        assert (env["HOME"], env["USER"], env["LOGNAME"], env["TMPDIR"]) == (
            str(tmp_path), user.pw_name, user.pw_name, "/tmp")
        assert env["SHELL"] == (user.pw_shell or "/bin/sh")
        assert "SECRET_OF_CALLER" not in env
    finally:
        tool("launchctl", "bootout", domain, str(plist), home=tmp_path)


def test_launchctl_without_a_login_session(tmp_path):
    plist = tmp_path / "job.plist"
    plist.write_text(PLIST.format(logs=tmp_path / "logs"))
    domain = "gui/%d" % os.getuid()
    lc = lambda *args: tool("launchctl", *args, home=tmp_path,  # noqa: E731
                            VELMARON_LAUNCHCTL_NO_SESSION="1")
    booted = lc("bootstrap", domain, str(plist))
    assert (booted.returncode, booted.stderr) == (
        125, "Bootstrap failed: 125: Domain does not support specified action\n")
    loaded = lc("load", str(plist))
    assert (loaded.returncode, loaded.stderr) == (0, "Load failed: 5: Input/output error\n")
    assert lc("list", "com.velmaron.test").returncode == 113


def test_system_figures_in_macos_formats():
    memsize = tool("sysctl", "-n", "hw.memsize")
    assert memsize.returncode == 0 and int(memsize.stdout) == meminfo("MemTotal")

    boot = tool("sysctl", "-n", "kern.boottime").stdout
    btime = next(int(l.split()[1]) for l in open("/proc/stat") if l.startswith("btime "))
    assert re.fullmatch(r"\{ sec = %d, usec = 0 \} \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                        % btime, boot)
    assert tool("sysctl", "-n", "no.such.name").returncode != 0

    # Apple silicon counts 16384-byte pages: the same memory in a quarter as many pages.
    for page, env in ((4096, {}), (16384, {"VELMARON_VM_STAT_PAGE_SIZE": "16384"})):
        vm = tool("vm_stat", **env).stdout.splitlines()
        assert vm[0] == "Mach Virtual Memory Statistics: (page size of %d bytes)" % page
        pages = {}
        for line in vm[1:]:
            label, _, value = line.partition(":")
            assert re.fullmatch(r" +\d+\.", value), line
            pages[label] = int(value.strip(" ."))
        used = (pages["Pages active"] + pages["Pages wired down"]
                + pages["Pages speculative"]) * page
        assert 0 < used < meminfo("MemTotal")

    # Two samples a second apart, as the agent asks for; each in macOS's format.
    started = time.monotonic()
    top = tool("top", "-l", "2", "-n", "0", "-s", "1").stdout
    assert time.monotonic() - started >= 1
    shares = re.findall(r"^CPU usage: (\d+\.\d\d)% user, (\d+\.\d\d)% sys, (\d+\.\d\d)% idle",
                        top, re.M)
    assert len(shares) == 2 and top.count("Processes: ") == 2, top
    for m in shares:
        assert sum(float(x) for x in m) == pytest.approx(100, abs=0.05)
    assert tool("open", "http://127.0.0.1:1/x").stderr.endswith("http://127.0.0.1:1/x\n")
