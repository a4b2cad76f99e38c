"""Waiting, with a bound, for what the agent does in its own time.

A wait here only guards against a hang: what the agent's timing must be is judged on its own
time line (its log, the fake control plane's and the fake tools' times, see timeline.py), never
on how long the test waited. HANG is the one bound for such waits: far above what load can
stretch a step to (a sanitizer build beside other suites on two cores has taken 10 s and more
to start a daemon that needs 0.2 s alone), so that only a hang reaches it.
"""

import time

HANG = 120.0


def until(condition, timeout=HANG, what="condition", every=0.05):
    """Returns once condition() is true, looking every `every` seconds; fails the test when
    `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not met within %.1fs" % (what, timeout))
        time.sleep(every)
