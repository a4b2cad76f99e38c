"""Scripted stand-ins for the outside programs the agent runs.

Every fake is a link to fake_tool.py in `<root>/bin`, the directory the test
puts first on PATH. The test writes answers with `on()`; each run of a fake
appends one line to `<root>/calls.jsonl`, read back with `calls()`.
"""

import base64
import json
import marshal
import os
import signal
import time
from pathlib import Path

from procstat import command_line
from waiting import HANG

FAKE_TOOL = Path(__file__).resolve().with_name("fake_tool.py")

# The outside programs the agent may run on macOS.
TOOL_NAMES = ("docker", "launchctl", "sysctl", "vm_stat", "top", "df", "open", "wg")

# Realistic macOS figures, exported so that tests can work out expected reports.
MEMSIZE = 17179869184
PAGE_SIZE = 4096
VM_STAT_PAGES = {
    "Pages free": 12345,
    "Pages active": 123456,
    "Pages inactive": 120000,
    "Pages speculative": 5000,
    "Pages throttled": 0,
    "Pages wired down": 80000,
    "Pages purgeable": 3000,
    '"Translation faults"': 98765432,
    "Pages copy-on-write": 1234567,
    "Pages zero filled": 45678901,
    "Pages reactivated": 23456,
    "Pages purged": 7890,
    "File-backed pages": 60000,
    "Anonymous pages": 190000,
    "Pages stored in compressor": 40000,
    "Pages occupied by compressor": 15000,
    "Decompressions": 123456,
    "Compressions": 234567,
    "Pageins": 345678,
    "Pageouts": 4567,
    "Swapins": 0,
    "Swapouts": 0,
}
# df -k / : 1024-byte blocks, as on a Mac since 10.15: "/" is the sealed system volume, whose
# own Used column holds only the system; the disk holds total less available.
DF_TOTAL_KB = 488245288
DF_USED_KB = 15057096
DF_AVAIL_KB = 253677398
DF_HELD_KB = DF_TOTAL_KB - DF_AVAIL_KB  # 234567890
CPU_USER, CPU_SYS, CPU_IDLE = 5.5, 2.25, 92.25
# top's first sample, which covers only the moments since it started: never the answer.
FIRST_SAMPLE = (40.0, 50.0, 10.0)
TOP_ARGS = ["-l", "2", "-n", "0", "-s", "1"]
SAMPLES = Path(__file__).resolve().with_name("macos-samples")


def sample(name):
    """A real Mac's output from macos-samples/ (see its README)."""
    return (SAMPLES / name).read_text()


def vm_stat_output(pages=None, page_size=PAGE_SIZE):
    """vm_stat's report: a header, then labels with right-aligned page counts ending in '.'."""
    pages = VM_STAT_PAGES if pages is None else pages
    lines = ["Mach Virtual Memory Statistics: (page size of %d bytes)" % page_size]
    for label, count in pages.items():
        lines.append("%-31s%16d." % (label + ":", count))
    return "\n".join(lines) + "\n"


def df_output(total=DF_TOTAL_KB, used=DF_USED_KB, avail=DF_AVAIL_KB, mount="/"):
    """`df -k /` as macOS prints it, inode columns included."""
    capacity = (used * 100 + (used + avail) - 1) // (used + avail) if used + avail else 0
    header = ("Filesystem     1024-blocks      Used Available Capacity   iused      ifree "
              "%iused  Mounted on\n")
    row = "/dev/disk1s1   %11d %9d %9d    %3d%% 1234567 2400000000    0%%   %s\n" % (
        total, used, avail, capacity, mount)
    return header + row


def top_output(user=CPU_USER, sys_=CPU_SYS, idle=CPU_IDLE, first=FIRST_SAMPLE):
    """`top -l 2 -n 0 -s 1`: two samples a second apart, no process rows; `first` gives the
    first sample's shares."""
    return top_sample(*first) + top_sample(user, sys_, idle)


def top_sample(user, sys_, idle):
    """One sample of `top -n 0` as macOS prints it."""
    return (
        "Processes: 412 total, 2 running, 410 sleeping, 2012 threads \n"
        "2025/03/06 10:05:01\n"
        "Load Avg: 1.52, 1.61, 1.70 \n"
        "CPU usage: %s%% user, %s%% sys, %s%% idle \n"
        "SharedLibs: 356M resident, 72M data, 25M linkedit.\n"
        "MemRegions: 123456 total, 4567M resident, 123M private, 1234M shared.\n"
        "PhysMem: 15G used (2345M wired), 1024M unused.\n"
        "VM: 200T vsize, 3000M framework vsize, 0(0) swapins, 0(0) swapouts.\n"
        "Networks: packets: 1234567/1234M in, 765432/456M out.\n"
        "Disks: 2345678/34G read, 1234567/23G written.\n"
        "\n" % (user, sys_, idle)
    )


def boottime_output(boot):
    """`sysctl -n kern.boottime` for a boot at Unix time `boot`."""
    stamp = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(boot))
    return "{ sec = %d, usec = 0 } %s\n" % (boot, stamp)


class Call(list):
    """One recorded run: compares equal to its argv list; also carries stdin (text, or None when
    the rule did not read it), env (the rule's record_env names → values), time
    (time.monotonic() at start) and pid. Arguments that were not
    valid UTF-8 hold surrogate escapes, as in sys.argv (os.fsencode gives the bytes back)."""

    def __init__(self, record):
        super().__init__(record["argv"])
        self.tool = record["tool"]
        self.stdin = record["stdin"]
        self.env = record.get("env", {})
        self.time = record["time"]
        self.pid = record["pid"]
        self.record = record


class FakeTools:
    """The fake-tools directory of one test: rules in, calls out."""

    def __init__(self, root):
        self.root = Path(root)
        self.bin = self.root / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self._rules = []
        self._next_id = 0
        self.boot_time = None
        self._save()
        for name in TOOL_NAMES:
            self.install(name)

    # -- what is on PATH ---------------------------------------------------

    def install(self, tool):
        """Puts a fake named `tool` on PATH (any name works, not only TOOL_NAMES)."""
        link = self.bin / tool
        if not link.is_symlink():
            link.symlink_to(FAKE_TOOL)

    def remove(self, tool):
        """Makes `tool` absent: the agent finds no such program."""
        link = self.bin / tool
        if link.is_symlink() or link.exists():
            link.unlink()

    # -- answers -----------------------------------------------------------

    def on(self, tool, args=None, *, args_prefix=None, stdout="", stderr="", exit=0,
           sleep=0, hang=False, read_stdin=False, record_env=(), times=None):
        """Scripts an answer. `args` matches argv exactly, `args_prefix` its first items, neither
        matches any call of the tool. Newer rules win. `stdout`/`stderr` may be str or bytes.
        `sleep` waits before answering; `hang` answers and then never exits; `times` limits how
        many calls the rule answers. The call records the values (None when unset) of the
        `record_env` names in the tool's environment as its `env`."""
        if args is not None and args_prefix is not None:
            raise ValueError("give args or args_prefix, not both")
        rule = {
            "id": self._next_id,
            "tool": tool,
            "args": list(args) if args is not None else None,
            "args_prefix": list(args_prefix) if args_prefix is not None else None,
            "exit": int(exit),
            "sleep": sleep,
            "hang": hang,
            "read_stdin": read_stdin,
            "record_env": list(record_env),
            "times": times,
        }
        for name, value in (("stdout", stdout), ("stderr", stderr)):
            if isinstance(value, (bytes, bytearray)):
                rule[name + "_b64"] = base64.b64encode(bytes(value)).decode("ascii")
            else:
                rule[name] = value
        self._next_id += 1
        self._rules.append(rule)
        self._save()
        return self

    def clear(self):
        """Forgets every rule."""
        self._rules = []
        self._save()

    def _save(self):
        # The fake reads the marshal copy (no json import at its start); rules.json is for people.
        for name, data in (("rules.marshal", marshal.dumps(self._rules, 4)),
                           ("rules.json", json.dumps(self._rules, indent=1).encode())):
            tmp = self.root / (name + ".tmp")
            tmp.write_bytes(data)
            os.replace(tmp, self.root / name)

    def macos_defaults(self):
        """Answers of an idle Intel Mac with Docker running and no containers."""
        self.boot_time = int(time.time()) - 3600
        self.on("sysctl", ["-n", "hw.memsize"], stdout="%d\n" % MEMSIZE)
        self.on("sysctl", ["-n", "kern.boottime"], stdout=boottime_output(self.boot_time))
        self.on("vm_stat", [], stdout=vm_stat_output())
        self.on("df", ["-k", "/"], stdout=df_output())
        self.on("top", TOP_ARGS, stdout=top_output())
        for sub in ("bootout", "bootstrap", "load", "list"):
            self.on("launchctl", args_prefix=[sub])
        self.on("docker", ["info"])
        for sub in ("ps", "inspect", "stats"):
            self.on("docker", args_prefix=[sub])
        return self

    # -- what happened -----------------------------------------------------

    def records(self):
        """Every recorded run, in the order the runs finished recording."""
        try:
            text = (self.root / "calls.jsonl").read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line]

    def calls(self, tool=None):
        """The runs of `tool` (or of every tool) as Call objects, in order."""
        return [Call(r) for r in self.records() if tool is None or r["tool"] == tool]

    def wait_for_calls(self, tool, count=1, timeout=HANG):
        """Waits until `tool` has run at least `count` times; returns its calls."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.calls(tool)
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                raise AssertionError(
                    "expected %d call(s) of %s within %.1fs, got %d: %r"
                    % (count, tool, timeout, len(found), self.calls()))
            time.sleep(0.02)

    def stop_leftovers(self):
        """Ends fakes that are still hanging or sleeping (only our own: their command line
        names this directory)."""
        for record in self.records():
            pid = record["pid"]
            cmdline = command_line(pid)
            if cmdline is not None and str(self.bin).encode() in cmdline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
