"""The macOS stand-ins answer in the formats the agent reads, with this machine's figures,
and the launchctl stand-in keeps a job running as launchd would."""

import os
import re
import subprocess
import time

import pytest

from conftest import STANDINS_DIR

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


def tool(name, *args, home=None):
    env = dict(os.environ, HOME=str(home)) if home else None
    return subprocess.run([str(STANDINS_DIR / name), *args], capture_output=True, text=True,
                          timeout=30, env=env)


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
        deadline = time.monotonic() + 15
        while len(re.findall(r"run \d+", out.read_text() if out.exists() else "")) < 2:
            assert time.monotonic() < deadline, "the job was not started again after it exited"
            time.sleep(0.2)
        assert (tmp_path / "logs" / "err.log").read_text().startswith("oops\n")
    finally:
        assert lc("bootout", domain, str(plist)).returncode == 0
    assert lc("list", "com.velmaron.test").returncode != 0
    runs = out.read_text()
    time.sleep(2.5)
    assert out.read_text() == runs, "the job went on after bootout"
    # `load` is the older spelling of the same thing.
    assert lc("load", str(plist)).returncode == 0
    assert lc("bootout", domain + "/com.velmaron.test").returncode == 0


def test_system_figures_in_macos_formats():
    memsize = tool("sysctl", "-n", "hw.memsize")
    assert memsize.returncode == 0 and int(memsize.stdout) == meminfo("MemTotal")

    boot = tool("sysctl", "-n", "kern.boottime").stdout
    btime = next(int(l.split()[1]) for l in open("/proc/stat") if l.startswith("btime "))
    assert re.fullmatch(r"\{ sec = %d, usec = 0 \} \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                        % btime, boot)
    assert tool("sysctl", "-n", "no.such.name").returncode != 0

    vm = tool("vm_stat").stdout.splitlines()
    assert vm[0] == "Mach Virtual Memory Statistics: (page size of 4096 bytes)"
    pages = {}
    for line in vm[1:]:
        label, _, value = line.partition(":")
        assert re.fullmatch(r" +\d+\.", value), line
        pages[label] = int(value.strip(" ."))
    used = (pages["Pages active"] + pages["Pages wired down"] + pages["Pages speculative"]) * 4096
    assert 0 < used < meminfo("MemTotal")

    top = tool("top", "-l", "1", "-n", "0", "-s", "0").stdout
    m = re.search(r"^CPU usage: (\d+\.\d\d)% user, (\d+\.\d\d)% sys, (\d+\.\d\d)% idle", top, re.M)
    assert m, top
    assert sum(float(x) for x in m.groups()) == pytest.approx(100, abs=0.05)
    assert tool("open", "http://127.0.0.1:1/x").stderr.endswith("http://127.0.0.1:1/x\n")
