"""Waiting, with a bound, for what the agent does in its own time."""

import time


def until(condition, timeout=60.0, what="condition", every=0.05):
    """Returns once condition() is true, looking every `every` seconds; fails the test when
    `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not met within %.1fs" % (what, timeout))
        time.sleep(every)
