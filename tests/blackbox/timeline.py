"""The daemon loop's steps as the fake control plane and the fake tools saw them, and the rules
its two timers keep, judged on the times the rules themselves name.

One thread runs the loop: a poll is one request (with its redirect hops, and libcurl's resend
of a request whose reused connection died unanswered); a heartbeat is a snapshot, whose first
outside program is `docker info`, then one request. A heartbeat's delay runs from the end of
one heartbeat to the start of the next; poll ticks fall on a fixed 5 s grid from the end of the
first heartbeat, a tick that falls due while the loop is busy is served once when it comes back,
and the others are dropped.

The program decides those lengths, so a step never starts before its time: every lower bound
here is exact. What the machine adds is allowed for above them, and only that: WAKE for the
loop to wake and one request to cross 127.0.0.1, TOOL_START for one fake tool (a Python
interpreter) to start, which under the sanitizers beside a compiler run takes seconds.
"""

import re
from dataclasses import dataclass, field

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
POLL_PERIOD = 5.0
HEARTBEAT_INTERVAL = 30.0
WAKE = 1.0
TOOL_START = 2.0
INFINITY = float("inf")


@dataclass
class Step:
    kind: str  # "poll" or "heartbeat"
    began: float  # the poll's arrival, or the start of the heartbeat's first snapshot tool
    requests: list = field(default_factory=list)

    @property
    def ended(self):
        """When its last request ended; INFINITY while one is open."""
        ends = [r.ended for r in self.requests]
        return INFINITY if None in ends else max(ends)

    @property
    def earliest(self):
        """The earliest the loop can have begun it: a heartbeat begins one tool start before its
        first tool was seen, a poll one wake-up before it arrived."""
        return self.began - (TOOL_START if self.kind == "heartbeat" else 0) - WAKE

    def __repr__(self):
        return "%s %.2f-%.2f" % (self.kind, self.began, self.ended)


def _resend(step, r):
    """libcurl sends a request again at once when its reused connection died unanswered."""
    last = step.requests[-1]
    return last.path_only == r.path_only and last.silent and r.time - last.ended < 0.5


def loop_steps(cp, tools):
    """The loop's steps in the order it took them. The reports of command tasks are left out;
    an info command's heartbeat would be taken for the loop's."""
    snapshots = [c.time for c in tools.calls("docker") if list(c) == ["info"]]
    steps = []
    for r in cp.requests():
        kind = {COMMANDS: "poll", HEARTBEAT: "heartbeat"}.get(r.path_only)
        if kind and steps and _resend(steps[-1], r):
            steps[-1].requests.append(r)
        elif kind == "poll":
            steps.append(Step(kind, r.time, [r]))
        elif kind == "heartbeat":
            began = snapshots[sum(s.kind == "heartbeat" for s in steps)]
            steps.append(Step(kind, began, [r]))
        elif steps and not r.path_only.startswith(COMMANDS + "/"):
            steps[-1].requests.append(r)  # a redirect hop of the step under way
    return steps


def free_at(t, before):
    """When the loop is free to serve a timer due at `t`, given the steps `before` the one that
    served it: at `t` if none holds the loop then, else when the run of steps it goes through
    without a pause ends."""
    free = t
    for s in before:
        if s.earliest <= free < s.ended:
            free = s.ended
    return free


def _on_time(steps, i, due, slack):
    """Whether step i began no sooner than `due` and no later than the loop could serve it."""
    return due <= steps[i].began <= free_at(due, steps[:i]) + slack


def heartbeat_faults(steps, delays):
    """Where the heartbeat timer broke its rule: `delays` are the delays each heartbeat armed
    (30 s, or the back-off after a failure), in order."""
    beats = [i for i, s in enumerate(steps) if s.kind == "heartbeat"]
    out = []
    for a, b, delay in zip(beats, beats[1:], delays):
        if not _on_time(steps, b, steps[a].ended + delay, WAKE + TOOL_START):
            out.append("%r began %.2f s after %r ended; %g s armed"
                       % (steps[b], steps[b].began - steps[a].ended, steps[a], delay))
    return out


def poll_faults(steps):
    """Where the poll ticker broke its rule: a poll before its tick (a tick doubled), or later
    than its tick or than the loop's return (a tick lost, or the grid moved)."""
    first = next(i for i, s in enumerate(steps) if s.kind == "heartbeat")
    origin = steps[first].ended  # the ticker starts once the first heartbeat is done

    def grid_after(t):
        return origin + POLL_PERIOD * ((t - origin) // POLL_PERIOD + 1)

    out = []
    last = None  # the index of the poll before
    for i in range(first + 1, len(steps)):
        if steps[i].kind != "poll":
            continue
        if last is None:
            ticks = {origin + POLL_PERIOD}
        else:
            # The poll before set the next tick when it was served, a moment before it
            # arrived; served straight after the step before it, it may have been served
            # before a grid point it arrived after, which is then the next tick.
            served = steps[last].began
            ticks = {grid_after(served)}
            if last > 0 and served - steps[last - 1].ended <= WAKE:
                t = grid_after(steps[last - 1].ended)
                while t <= served:
                    ticks.add(t)
                    t += POLL_PERIOD
        if not any(_on_time(steps, i, t, WAKE) for t in ticks):
            out.append("%r, ticks at %s s from the first heartbeat's end; steps before: %r"
                       % (steps[i], sorted(round(t - origin, 2) for t in ticks),
                          steps[max(0, i - 3):i]))
        last = i
    return out


def delays_armed(log_lines):
    """The delays the heartbeats armed, from the log: 30 s after the first, whatever it met,
    then each retry line's back-off. Valid while every heartbeat after the first fails."""
    out = [HEARTBEAT_INTERVAL]
    for line in log_lines:
        m = re.fullmatch(r"heartbeat: next retry in (?:(\d+)m)?(\d+)s", line)
        if m:
            out.append(int(m.group(1) or 0) * 60 + int(m.group(2)))
    return out
