"""What the kernel says about a process under test. Linux answers from /proc; macOS has no
/proc, so there the same questions go to proc_pid_rusage (libproc) and `ps`."""

import os
import subprocess
import sys
import tempfile

MACOS = sys.platform == "darwin"

if MACOS:
    import ctypes

    class _RusageInfoV4(ctypes.Structure):
        """struct rusage_info_v4 of <sys/resource.h>: only the fields read here are named."""
        _fields_ = ([("uuid", ctypes.c_uint8 * 16), ("user_time", ctypes.c_uint64),
                     ("system_time", ctypes.c_uint64)]
                    + [("_%d" % i, ctypes.c_uint64) for i in range(4)]
                    + [("resident_size", ctypes.c_uint64), ("phys_footprint", ctypes.c_uint64)]
                    + [("_%d" % i, ctypes.c_uint64) for i in range(4, 24)]
                    + [("lifetime_max_phys_footprint", ctypes.c_uint64)]
                    + [("_%d" % i, ctypes.c_uint64) for i in range(24, 30)])

    class _Timebase(ctypes.Structure):
        _fields_ = [("numer", ctypes.c_uint32), ("denom", ctypes.c_uint32)]

    _libsystem = ctypes.CDLL("/usr/lib/libSystem.B.dylib", use_errno=True)
    _RUSAGE_INFO_V4 = 4

    def _rusage(pid):
        info = _RusageInfoV4()
        if _libsystem.proc_pid_rusage(pid, _RUSAGE_INFO_V4, ctypes.byref(info)) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "proc_pid_rusage(%d): %s" % (pid, os.strerror(err)))
        return info

    def _ticks_to_seconds(ticks):
        # The times are Mach absolute time units: nanoseconds on Intel, 125/3 ns on Apple
        # silicon.
        base = _Timebase()
        _libsystem.mach_timebase_info(ctypes.byref(base))
        return ticks * base.numer / base.denom / 1e9


def memory(pid):
    """(current, peak) memory of a process in bytes: VmRSS and VmHWM on Linux; on macOS the
    physical footprint and its lifetime peak, the figure Activity Monitor shows as Memory
    (macOS keeps no peak of the resident size)."""
    if MACOS:
        info = _rusage(pid)
        return info.phys_footprint, info.lifetime_max_phys_footprint
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


# Runs argv[2:] as a child of a small fresh interpreter and writes the child's peak resident
# memory in bytes to argv[1] (ru_maxrss counts KiB on Linux, bytes on macOS). The kernel
# carries a process's peak across exec, so a program started straight from the test runner
# would report the runner's own size.
_PEAK_WRAPPER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss * (1 if sys.platform == "darwin" else 1024)))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def run_for_peak(argv, **kwargs):
    """Runs argv to its end like subprocess.run(argv, **kwargs); returns (CompletedProcess,
    peak resident memory in bytes), for a run too short to be read while it lasts."""
    with tempfile.TemporaryDirectory() as d:
        report = os.path.join(d, "peak")
        done = subprocess.run([sys.executable, "-c", _PEAK_WRAPPER, report] + list(argv),
                              **kwargs)
        with open(report) as f:
            return done, int(f.read())


def ended(pid):
    """Whether a process is gone (or a zombie nobody reaps: an orphan's new parent in a
    container may never reap it)."""
    if MACOS:
        state = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True,
                               text=True).stdout.strip()
        return state == "" or state.startswith("Z")
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def cpu_seconds(pid):
    """The CPU time a process has used so far, user and system, in seconds: its own cost,
    whatever else the machine is doing."""
    if MACOS:
        info = _rusage(pid)
        return _ticks_to_seconds(info.user_time + info.system_time)
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    # utime and stime are the 14th and 15th fields; two fields precede the split.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def command_lines():
    """{pid: command line} of every process this user can see; on Linux the arguments are
    separated by NULs, on macOS (`ps`) by spaces."""
    if MACOS:
        out = subprocess.run(["ps", "-axww", "-o", "pid=,command="], capture_output=True,
                             check=True).stdout
        found = {}
        for line in out.splitlines():
            pid, _, command = line.strip().partition(b" ")
            found[int(pid)] = command.strip()
        return found
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found[int(pid)] = f.read()
        except OSError:
            pass
    return found


def command_line(pid):
    """A process's command line as command_lines() gives it, or None when it is gone."""
    if MACOS:
        out = subprocess.run(["ps", "-ww", "-o", "command=", "-p", str(pid)],
                             capture_output=True).stdout.strip()
        return out or None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None
