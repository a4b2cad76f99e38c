#!/usr/bin/python3
"""Where `velmaron daemon`'s start-up goes, from exec to "daemon running", seen from outside.

Each start runs the daemon as the black-box tests do: its own HOME, the scripted fake control
plane (tests/blackbox/fakecp.py, answering the heartbeat and every poll) and the Python fake
tools answering as an idle Mac. Nothing in the program is added for this; the times are those
of the events outside it, all on the one monotonic clock:

    exec        the moment before the daemon is started
    starting    its first log line reaches the pipe (loader, sanitizer runtime, configuration)
    tool        the first snapshot tool (`docker info`) has started and begun its own code
    heartbeat   the first heartbeat reaches the control plane (every snapshot tool has run)
    answered    the control plane has answered it
    running     "daemon running" reaches the pipe

Run it through bench/startup.sh, which builds the daemon first:

    bench/startup.sh                        # 50 starts of build/asan/velmaron
    bench/startup.sh --starts 20 --build default
    bench/startup.sh --together 8           # eight daemons started at once, as a test pool does
    bench/startup.sh --executed 25000       # a full executed record to read at each start
"""

import argparse
import os
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "blackbox"))

from fakecp import Answer, FakeControlPlane  # noqa: E402
from faketools import FakeTools  # noqa: E402
from sealed_config import new_identity, seal, write_config  # noqa: E402

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
# Only a guard against a start that never ends; nothing is judged by it.
HANG = 300.0
SYSTEM_TOOLS = ("sh", "sleep", "cat", "true", "env")


class Lines:
    """A pipe's lines with the monotonic time each arrived."""

    def __init__(self, pipe):
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._pump, args=(pipe,), daemon=True).start()

    def _pump(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self.changed:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.changed.notify_all()
        with self.changed:
            self.lines.append((time.monotonic(), None))
            self.changed.notify_all()

    def wait(self, text):
        deadline = time.monotonic() + HANG
        with self.changed:
            while True:
                for when, line in self.lines:
                    if line is None:
                        raise SystemExit("the daemon ended before %r:\n%s" % (text, self.text()))
                    if text in line:
                        return when
                if time.monotonic() > deadline:
                    raise SystemExit("no %r within %ds:\n%s" % (text, HANG, self.text()))
                self.changed.wait(0.2)

    def text(self):
        return "\n".join(line for _, line in self.lines if line is not None)


def home_for(root, cp, executed):
    """A HOME with an enrolment for `cp`, `executed` digest lines in its record, and a PATH of
    fake tools and a few system programs."""
    home = root / "home"
    home.mkdir()
    fields = dict(server_url=cp.url, server_public_key=cp.public_key_b64,
                  registry_url="registry.test:5000", **new_identity())
    fields["integrity"] = seal(**fields)
    write_config(home, **fields)
    if executed:
        lines = "".join(secrets.token_hex(32) + "\n" for _ in range(executed))
        (home / ".velmaron" / "executed").write_text(lines)
    tools = FakeTools(root / "tools")
    tools.macos_defaults()
    sysbin = root / "sysbin"
    sysbin.mkdir()
    for name in SYSTEM_TOOLS:
        for d in ("/usr/bin", "/bin"):
            if os.access(os.path.join(d, name), os.X_OK):
                (sysbin / name).symlink_to(os.path.join(d, name))
                break
    (sysbin / "python3").symlink_to("/usr/bin/python3")
    env = {"HOME": str(home), "PATH": "%s:%s" % (tools.bin, sysbin), "TZ": "UTC",
           "LANG": "C.UTF-8", "TMPDIR": str(root)}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return home, tools, env


def one_start(binary, executed):
    with tempfile.TemporaryDirectory(prefix="velmaron-startup-") as tmp:
        root = Path(tmp)
        cp = FakeControlPlane()
        try:
            cp.on("POST", HEARTBEAT, 200)
            cp.on("GET", COMMANDS, Answer(200, []))
            home, tools, env = home_for(root, cp, executed)
            argv = [str(binary), "daemon"]
            t = {"exec": time.monotonic()}
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, env=env, cwd=home)
            out = Lines(proc.stderr)
            try:
                t["starting"] = out.wait("daemon dev starting")
                t["running"] = out.wait("daemon running")
                beat = cp.wait_for(HEARTBEAT, timeout=HANG)[0]
                t["heartbeat"], t["answered"] = beat.time, cp.wait_ended(beat, timeout=HANG)
                calls = tools.calls()
                t["tool"] = min(c.time for c in calls)
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(HANG)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            return t
        finally:
            cp.close()


# Steps as pairs of events.
STEPS = (
    ("exec -> starting (process start, configuration)", "exec", "starting"),
    ("starting -> first tool runs", "starting", "tool"),
    ("first tool -> heartbeat sent (snapshot tools)", "tool", "heartbeat"),
    ("heartbeat sent -> answered", "heartbeat", "answered"),
    ("exec -> daemon running", "exec", "running"),
    ("exec -> first heartbeat answered", "exec", "answered"),
)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--starts", type=int, default=50)
    parser.add_argument("--build", default="asan", help="the build directory under build/")
    parser.add_argument("--binary", help="a program to start instead of the build's")
    parser.add_argument("--together", type=int, default=1,
                        help="daemons started at the same moment, each with its own HOME")
    parser.add_argument("--executed", type=int, default=0,
                        help="digest lines in the executed record at each start")
    args = parser.parse_args()
    binary = Path(args.binary or REPO / "build" / args.build / "velmaron").resolve()
    runs = []
    while len(runs) < args.starts:
        # Started together, as the slow pool's workers start their daemons at once.
        batch = [None] * min(args.together, args.starts - len(runs))

        def start(i):
            try:
                batch[i] = one_start(binary, args.executed)
            except BaseException as e:  # noqa: B036 (shown once the batch is done)
                batch[i] = e

        threads = [threading.Thread(target=start, args=(i,)) for i in range(len(batch))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in batch:
            if isinstance(r, BaseException):
                raise r
            runs.append(r)
            print("start %d: running after %.3f s, heartbeat answered after %.3f s"
                  % (len(runs), r["running"] - r["exec"], r["answered"] - r["exec"]), flush=True)
    load = os.getloadavg()
    print("\n%d starts of %s, %d at a time, executed record of %d lines; "
          "load average at the end %.1f %.1f %.1f"
          % (len(runs), binary, args.together, args.executed, *load))
    print("%-50s %9s %9s %9s" % ("step (seconds)", "median", "p90", "worst"))
    for name, a, b in STEPS:
        values = sorted(r[b] - r[a] for r in runs)
        p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
        print("%-50s %9.3f %9.3f %9.3f" % (name, statistics.median(values), p90, values[-1]))


if __name__ == "__main__":
    main()
