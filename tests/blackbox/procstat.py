"""What the kernel says about a process under test (Linux only, like the tests)."""


def memory(pid):
    """(VmRSS, VmHWM) of a process in bytes."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def cpu_seconds(pid):
    """The CPU time a process has used so far, user and system, in seconds: its own cost,
    whatever else the machine is doing."""
    import os
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    # utime and stime are the 14th and 15th fields; two fields precede the split.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
