"""What the kernel says about a process under test (Linux only, like the tests)."""

import os
import subprocess
import sys
import tempfile


def memory(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


# Runs argv[2:] as a child of a small fresh interpreter and writes the child's peak resident
# memory (KiB) to argv[1]. The kernel carries a process's peak across exec, so a program
# started straight from the test runner would report the runner's own size.
_PEAK_WRAPPER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def run_for_peak(argv, **kwargs):
    """Runs argv to its end like subprocess.run(argv, **kwargs); returns (CompletedProcess,
    peak resident memory in bytes), for a run too short to be read in /proc while it lasts."""
    with tempfile.TemporaryDirectory() as d:
        report = os.path.join(d, "peak")
        done = subprocess.run([sys.executable, "-c", _PEAK_WRAPPER, report] + list(argv),
                              **kwargs)
        with open(report) as f:
            return done, int(f.read()) * 1024


def ended(pid):
    """Whether a process is gone (or a zombie nobody reaps: an orphan's new parent in a
    container may never reap it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def cpu_seconds(pid):
    """The CPU time a process has used so far, user and system, in seconds: its own cost,
    whatever else the machine is doing."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    # utime and stime are the 14th and 15th fields; two fields precede the split.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
