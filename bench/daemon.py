#!/usr/bin/python3
"""Footprint and throughput of `velmaron daemon` against a local control plane.

The control plane here is built for speed, not for scripting: an asyncio
HTTP/1.1 server on 127.0.0.1 that hands out pre-signed command lists one per
poll, answers every heartbeat and report with 200, and counts completions. The
daemon's snapshot tools are the instant fake tool of the snapshot benchmark
(velmaron_bench_fake_tool), linked under each tool's name first on PATH.

Resident memory and threads come from /proc/<pid>/status, processor time from
/proc/<pid>/stat (this is a Linux measuring tool; the program itself reads
no /proc). Run it through bench/daemon.sh, which builds what it needs:

    bench/daemon.sh all          # every figure below but the soak
    bench/daemon.sh memory       # (a) RSS idle, after 1,000 ... 10,000 commands
    bench/daemon.sh burst        # (b)+(c) threads and throughput, 10,000 commands in one poll
    bench/daemon.sh idle         # (d) processor time of an idle minute
    bench/daemon.sh startup      # (e) `velmaron version` against /bin/true
    bench/daemon.sh heartbeat    # (f) processor time per heartbeat beyond its tools
    bench/daemon.sh output       # (g) memory with five commands past the output cap
    bench/daemon.sh soak --minutes 10   # RSS and threads every 30 s
"""

import argparse
import asyncio
import base64
import collections
import json
import os
import re
import shutil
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

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

from fakecp import sign_command  # noqa: E402
from sealed_config import new_identity, seal, write_config  # noqa: E402

BUILD = Path(os.environ.get("VELMARON_BUILD", REPO / "build" / "default"))
TOOLS = ("sysctl", "vm_stat", "df", "top", "docker")
TICK = os.sysconf("SC_CLK_TCK")
MiB = 1024 * 1024


# -- the control plane -------------------------------------------------------

class FastControlPlane:
    """Serves one queued command list per poll ([] when none is queued), 200 to everything
    else, and records polls, heartbeats and completion reports."""

    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.public_key_b64 = base64.b64encode(raw).decode("ascii")
        self.changed = threading.Condition()
        self.batches = collections.deque()
        self.polls = []  # (arrival, commands served)
        self.heartbeats = []  # (arrival, body length)
        self.completed = 0
        self.failed = []  # bodies of completion reports with success false
        self.last_complete = 0.0
        self.requests = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()
        self.url = "http://127.0.0.1:%d" % self.port

    def _serve(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self._client, "127.0.0.1", 0, backlog=128))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    def queue(self, commands):
        body = json.dumps(commands, separators=(",", ":")).encode("utf-8")
        with self.changed:
            self.batches.append((body, len(commands)))

    def sign(self, device_id, n, type="exec", payload='{"command":"true"}', prefix="c"):
        """n signed commands with distinct identifiers and nonces."""
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        return [sign_command(self.key, "%s%06d" % (prefix, i), device_id, type, payload,
                             nonce="n%d" % i, issued_at=stamp) for i in range(n)]

    def wait_completed(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.completed < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("only %d of %d commands completed within %ds"
                                     % (self.completed, count, timeout))
                self.changed.wait(min(left, 1.0))

    def wait_polls(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.polls) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("no poll within %ds" % timeout)
                self.changed.wait(min(left, 1.0))

    async def _client(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                method, target = line.split(b" ", 2)[:2]
                length = 0
                while True:
                    h = await reader.readline()
                    if h in (b"\r\n", b"\n", b""):
                        break
                    if h[:15].lower() == b"content-length:":
                        length = int(h[15:])
                body = await reader.readexactly(length) if length else b""
                out = self._answer(method, target, body)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(out), out))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def _answer(self, method, target, body):
        now = time.monotonic()
        with self.changed:
            self.requests += 1
            if method == b"GET" and target == b"/api/daemon/commands":
                body, n = self.batches.popleft() if self.batches else (b"[]", 0)
                self.polls.append((now, n))
                self.changed.notify_all()
                return body
            if target == b"/api/daemon/heartbeat":
                self.heartbeats.append((now, len(body)))
            elif target.endswith(b"/complete"):
                self.completed += 1
                self.last_complete = now
                if not body.endswith(b'"success":true}'):
                    self.failed.append(body[:200])
                self.changed.notify_all()
            return b""

    def close(self):
        async def shutdown():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)


# -- the daemon and what /proc says about it --------------------------------

class Daemon:
    """`velmaron daemon` in a private HOME with the instant fake tools first on PATH."""

    def __init__(self, cp, workdir):
        self.cp = cp
        self.dir = Path(workdir)
        home = self.dir / "home"
        tools = self.dir / "tools"
        home.mkdir()
        tools.mkdir()
        fake = BUILD / "bench" / "velmaron_bench_fake_tool"
        for name in TOOLS:
            (tools / name).symlink_to(fake)
        fields = dict(server_url=cp.url, server_public_key=cp.public_key_b64,
                      registry_url="registry.test:5000", **new_identity())
        fields["integrity"] = seal(**fields)
        write_config(home, **fields)
        self.device_id = fields["device_id"]
        self.log_path = self.dir / "daemon.log"
        self.log = open(self.log_path, "wb")
        env = {"HOME": str(home), "PATH": "%s:/usr/bin:/bin" % tools, "LANG": "C.UTF-8",
               "TZ": "UTC"}
        if "GLIBC_TUNABLES" in os.environ:  # for trying allocator settings without a rebuild
            env["GLIBC_TUNABLES"] = os.environ["GLIBC_TUNABLES"]
        self.proc = subprocess.Popen([str(BUILD / "velmaron"), "daemon"], env=env, cwd=home,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        self.pid = self.proc.pid
        self.wait_log("daemon running")

    def wait_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.log_path.read_text(errors="replace"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("daemon: no %r in its log:\n%s"
                                 % (text, self.log_path.read_text(errors="replace")))
            time.sleep(0.05)

    def status(self):
        return proc_status(self.pid)

    def cpu(self):
        """(own, children's) processor time in seconds, user plus system."""
        stat = Path("/proc/%d/stat" % self.pid).read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        own = (int(fields[11]) + int(fields[12])) / TICK
        children = (int(fields[13]) + int(fields[14])) / TICK
        return own, children

    def errors(self):
        """Log lines that tell of a failure."""
        text = self.log_path.read_text(errors="replace")
        return [l for l in text.splitlines()
                if re.search(r"error|returned|FAILED|success=false", l)
                and not re.search(r"command unknown\d+: completed", l)]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.log.close()
        return code


def proc_status(pid, detail=False):
    """VmRSS and VmHWM in bytes, Threads; with detail also Pss, Anonymous and Private (clean
    and dirty pages of this process alone) from smaps_rollup."""
    out = {}
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0]) * 1024
        elif key == "Threads":
            out[key] = int(value)
    if detail:
        rollup = {}
        for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines()[1:]:
            key, _, value = line.partition(":")
            rollup[key] = int(value.split()[0]) * 1024
        out["Pss"] = rollup["Pss"]
        out["Anonymous"] = rollup["Anonymous"]
        out["Private"] = rollup["Private_Clean"] + rollup["Private_Dirty"]
    return out


def breakdown(st):
    return "RSS %s (private %s, of it anonymous %s; PSS %s)" % (
        mib(st["VmRSS"]), mib(st["Private"]), mib(st["Anonymous"]), mib(st["Pss"]))


def linked_floor_status():
    """Memory of a do-nothing program linked against the same libraries, libcurl initialised."""
    p = subprocess.Popen([str(BUILD / "bench" / "velmaron_bench_linked_floor"), "init", "wait"])
    try:
        time.sleep(0.5)
        return proc_status(p.pid, detail=True)
    finally:
        p.kill()
        p.wait()


class Sampler:
    """Samples the daemon's /proc/<pid>/status every `period` seconds in the background."""

    def __init__(self, daemon, period):
        self.daemon = daemon
        self.period = period
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.samples.append(self.daemon.status())
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(self.period)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.samples


def settle(daemon, seconds=6.0):
    """Lets in-flight work end (the last completion report has been answered) and the loop
    pass its next 5 s tick, where it hands free memory back, before a sample."""
    time.sleep(seconds)
    return proc_status(daemon.pid, detail=True)


def mib(n):
    return "%.2f MiB" % (n / MiB)


def load():
    return "load average %s" % " ".join(Path("/proc/loadavg").read_text().split()[:3])


class Session:
    """A control plane and a daemon for one measurement."""

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="velmaron-daemon-bench-")
        self.cp = FastControlPlane()
        self.daemon = Daemon(self.cp, self.tmp)
        return self

    def __exit__(self, *exc):
        code = self.daemon.stop()
        self.cp.close()
        errors = self.daemon.errors()
        shutil.rmtree(self.tmp, ignore_errors=True)
        if exc[0] is None:
            if code != 0:
                raise SystemExit("daemon ended with %r" % code)
            if errors:
                raise SystemExit("the daemon logged failures:\n" + "\n".join(errors[:10]))
            if self.cp.failed:
                raise SystemExit("commands failed: %r" % self.cp.failed[:3])
        return False


# -- the measurements ---------------------------------------------------------

def bench_memory(args):
    """(a) RSS after start-up, then after every 1,000 'true' commands up to 10,000 (one
    batch of 1,000 per poll)."""
    batch, total = 1000, args.commands
    with Session() as s:
        s.cp.wait_polls(1)
        idle = settle(s.daemon)
        floor = linked_floor_status()
        print("(a) resident memory, 'true' exec commands in polls of %d" % batch)
        print("    do-nothing program with the same libraries, libcurl initialised: %s"
              % breakdown(floor))
        print("    daemon after start-up (first heartbeat and poll): %s" % breakdown(idle))
        commands = s.cp.sign(s.daemon.device_id, total)
        by_count = {}
        for start in range(0, total, batch):
            s.cp.queue(commands[start:start + batch])
            s.cp.wait_completed(start + batch, timeout=600)
            st = settle(s.daemon)
            by_count[start + batch] = st
            print("    after %6d commands: %s, peak %s, threads %d"
                  % (start + batch, breakdown(st), mib(st["VmHWM"]), st["Threads"]))
        first, last = by_count[batch], by_count[total]
        print("    growth from %d to %d commands: RSS %+.0f KiB, private %+.0f KiB (target: none)"
              % (batch, total, (last["VmRSS"] - first["VmRSS"]) / 1024,
                 (last["Private"] - first["Private"]) / 1024))
        print("    targets: idle RSS <= 5 MiB, after 10,000 commands < 8 MiB")


def floor_rate(n):
    """Commands per second of starting `sh -c true` five at a time (five threads)."""
    out = subprocess.run([str(BUILD / "bench" / "velmaron_bench_spawn_floor"), str(n)],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def bench_burst(args):
    """(b) threads with 10,000 commands queued in one poll; (c) throughput from that poll to
    the last completion report, against the floor of `sh -c true` five at a time."""
    n = args.commands
    floor_before = floor_rate(2000)
    with Session() as s:
        s.cp.wait_polls(1)
        before = settle(s.daemon)
        s.cp.queue(s.cp.sign(s.daemon.device_id, n))
        polls = len(s.cp.polls)
        s.cp.wait_polls(polls + 1)
        sampler = Sampler(s.daemon, 0.005)
        s.cp.wait_completed(n, timeout=900)
        samples = sampler.stop()
        poll_time = next(t for t, k in s.cp.polls if k == n)
        seconds = s.cp.last_complete - poll_time
        after = settle(s.daemon)
    floor_after = floor_rate(2000)
    rate = n / seconds
    floor = (floor_before + floor_after) / 2
    threads = collections.Counter(x["Threads"] for x in samples)
    print("(b) threads with %d commands queued in one poll" % n)
    print("    idle before: %d; while serving: at most %d (samples %d: %s)"
          % (before["Threads"], max(threads), len(samples),
             ", ".join("%d threads x%d" % kv for kv in sorted(threads.items()))))
    print("    (target: 5 workers + the loop + the HTTP machinery)")
    print("    before: %s" % breakdown(before))
    print("    peak RSS %s; idle after: %s" % (mib(after["VmHWM"]), breakdown(after)))
    print("(c) throughput of 'true' exec commands, poll to last completion report")
    print("    daemon: %d commands in %.2f s = %.0f commands/s" % (n, seconds, rate))
    print("    floor, sh -c true five at a time (5 threads, posix_spawnp): %.0f/s before, %.0f/s after"
          % (floor_before, floor_after))
    print("    ratio daemon / floor: %.2f  (%s)" % (rate / floor, load()))


def bench_idle(args):
    """(d) processor time of an idle daemon over a minute (instant fake tools)."""
    with Session() as s:
        s.cp.wait_polls(1)
        time.sleep(1)
        own0, children0 = s.daemon.cpu()
        beats0, polls0 = len(s.cp.heartbeats), len(s.cp.polls)
        time.sleep(args.seconds)
        own1, children1 = s.daemon.cpu()
        beats, polls = len(s.cp.heartbeats) - beats0, len(s.cp.polls) - polls0
        st = s.daemon.status()
    print("(d) idle daemon over %d s (%d heartbeats, %d polls)" % (args.seconds, beats, polls))
    print("    own processor time: %.0f ms (%.3f %% of one core)"
          % ((own1 - own0) * 1e3, (own1 - own0) * 100 / args.seconds))
    print("    fake tools' processor time: %.0f ms" % ((children1 - children0) * 1e3))
    print("    RSS at the end: %s, threads %d" % (mib(st["VmRSS"]), st["Threads"]))


def bench_heartbeat(args):
    """(f) processor time per heartbeat beyond its tools: n 'info' commands (each sends a
    heartbeat) against n commands of an unknown type (the same reports, nothing run)."""
    n = args.commands
    results = {}
    with Session() as s:
        s.cp.wait_polls(1)
        for kind in ("unknown", "info", "unknown", "info"):
            time.sleep(0.5)
            own0, children0 = s.daemon.cpu()
            beats0 = len(s.cp.heartbeats)
            done = s.cp.completed
            s.cp.queue(s.cp.sign(s.daemon.device_id, n, type=kind, payload="{}", prefix=kind))
            s.cp.wait_completed(done + n, timeout=600)
            time.sleep(0.5)
            own1, children1 = s.daemon.cpu()
            results.setdefault(kind, []).append(((own1 - own0) / n, (children1 - children0) / n))
            if kind == "info":
                sizes = [size for _, size in s.cp.heartbeats[beats0:]]
                assert len(sizes) >= n and min(sizes) > 200, sizes[:5]
        s.cp.failed = [b for b in s.cp.failed if b"unknown command type" not in b]
    own = {k: statistics.mean(o for o, _ in v) for k, v in results.items()}
    tools = statistics.mean(c for _, c in results["info"])
    print("(f) processor time per heartbeat (%d info commands against %d of an unknown type,"
          " twice)" % (n, n))
    print("    daemon's own per info command:    %.3f ms" % (own["info"] * 1e3))
    print("    daemon's own per unknown command: %.3f ms" % (own["unknown"] * 1e3))
    print("    per heartbeat beyond its tools:   %.3f ms" % ((own["info"] - own["unknown"]) * 1e3))
    print("    the tools' own per heartbeat:     %.3f ms (9 instant fake tools)" % (tools * 1e3))


def bench_output(args):
    """(g) memory with five commands at once, each writing far past the 1 MiB capture cap
    on both streams."""
    size = args.megabytes
    command = ("head -c %dM /dev/zero | tr '\\0' x; head -c %dM /dev/zero | tr '\\0' y >&2"
               % (size, size))
    with Session() as s:
        s.cp.wait_polls(1)
        before = settle(s.daemon)
        sampler = Sampler(s.daemon, 0.005)
        s.cp.queue(s.cp.sign(s.daemon.device_id, 5, payload=json.dumps({"command": command})))
        s.cp.wait_completed(5, timeout=300)
        samples = sampler.stop()
        after = settle(s.daemon)
    peak = max(x["VmRSS"] for x in samples)
    print("(g) five commands at once, each writing %d MiB to stdout and to stderr (cap 1 MiB"
          " each)" % size)
    print("    before: %s" % breakdown(before))
    print("    peak RSS %s sampled (VmHWM %s); after: %s"
          % (mib(peak), mib(after["VmHWM"]), breakdown(after)))


def bench_startup(args):
    """(e) start-up time of `velmaron version` against /bin/true, interleaved runs."""
    n = args.runs
    progs = {"velmaron version": [str(BUILD / "velmaron"), "version"],
             "/bin/true": ["/bin/true"],
             "linked floor": [str(BUILD / "bench" / "velmaron_bench_linked_floor")]}
    times = {k: [] for k in progs}
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1)]
    for _ in range(n):
        for name, argv in progs.items():
            t = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, {}, file_actions=actions)
            os.waitpid(pid, 0)
            times[name].append(time.perf_counter() - t)
    os.close(devnull)
    med = {k: statistics.median(v) for k, v in times.items()}
    print("(e) start-up, %d interleaved runs each (posix_spawn to waitpid)" % n)
    for k, v in times.items():
        print("    %-17s median %.3f ms, mean %.3f ms" % (k, med[k] * 1e3,
                                                         statistics.mean(v) * 1e3))
    print("    ratio of medians, velmaron version / true: %.2f; / linked floor: %.2f  (%s)"
          % (med["velmaron version"] / med["/bin/true"],
             med["velmaron version"] / med["linked floor"], load()))


def bench_soak(args):
    """RSS and threads every 30 s for a number of minutes, with ten 'true' commands in every
    poll and the heartbeats every 30 s."""
    with Session() as s:
        s.cp.wait_polls(1)
        stop = threading.Event()

        def feed():
            i = 0
            while not stop.is_set():
                with s.cp.changed:
                    empty = not s.cp.batches
                if empty:
                    s.cp.queue(s.cp.sign(s.daemon.device_id, 10, prefix="s%d-" % i))
                    i += 1
                stop.wait(1)

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        print("soak: %d minutes, ten 'true' commands per poll; every 30 s:" % args.minutes)
        print("    %7s %10s %10s %8s %9s %10s" % ("seconds", "RSS", "peak", "threads",
                                                 "commands", "heartbeats"))
        started = time.monotonic()
        series = []
        for k in range(args.minutes * 2 + 1):
            target = started + 30 * k
            time.sleep(max(0, target - time.monotonic()))
            st = s.daemon.status()
            series.append(st)
            print("    %7.0f %10s %10s %8d %9d %10d"
                  % (time.monotonic() - started, mib(st["VmRSS"]), mib(st["VmHWM"]),
                     st["Threads"], s.cp.completed, len(s.cp.heartbeats)), flush=True)
        stop.set()
        feeder.join()
        s.cp.wait_completed(s.cp.completed, timeout=5)
    rss = [x["VmRSS"] for x in series[2:]]  # from one minute in
    print("    RSS from 1 min to the end: min %s, max %s; threads %s"
          % (mib(min(rss)), mib(max(rss)), sorted({x["Threads"] for x in series})))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    sub.add_parser("all")
    sub.add_parser("memory").add_argument("--commands", type=int, default=10000)
    sub.add_parser("burst").add_argument("--commands", type=int, default=10000)
    sub.add_parser("idle").add_argument("--seconds", type=int, default=60)
    sub.add_parser("startup").add_argument("--runs", type=int, default=1000)
    sub.add_parser("heartbeat").add_argument("--commands", type=int, default=500)
    sub.add_parser("output").add_argument("--megabytes", type=int, default=64)
    sub.add_parser("soak").add_argument("--minutes", type=int, default=10)
    args = parser.parse_args()
    print("%s; %s" % (subprocess.run([str(BUILD / "velmaron"), "version"], capture_output=True,
                                     text=True).stdout.strip(), load()))
    runs = {"memory": bench_memory, "burst": bench_burst, "idle": bench_idle,
            "startup": bench_startup, "heartbeat": bench_heartbeat, "output": bench_output,
            "soak": bench_soak}
    if args.what == "all":
        defaults = argparse.Namespace(commands=10000, seconds=60, runs=1000, megabytes=64)
        for name in ("startup", "idle", "memory", "burst", "output"):
            runs[name](defaults)
        runs["heartbeat"](argparse.Namespace(commands=500))
    else:
        runs[args.what](args)


if __name__ == "__main__":
    main()
