"""The program under test, run from a directory that other users cannot write.

`init` warns when launchd would run a program that other users could swap: one
under a directory every user may write, as /tmp is. A checkout there would put
that warning into every enrolment; the tests then run a private copy (those that
plant the program in a shared directory still see the warning)."""

import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path


def replaceable_by_others(path):
    """Whether `path` or a directory above it is writable by every user."""
    return any(p.stat().st_mode & 0o002 for p in [path, *path.parents])


@contextmanager
def private_binary(binary):
    binary = Path(binary).resolve()
    if not binary.exists() or not replaceable_by_others(binary):
        yield binary
        return
    private = Path.home() / ".cache" / "velmaron-tests"
    private.mkdir(parents=True, exist_ok=True)
    if replaceable_by_others(private):
        yield binary
        return
    copy = Path(tempfile.mkdtemp(dir=private)) / binary.name
    shutil.copy2(binary, copy)
    try:
        yield copy
    finally:
        shutil.rmtree(copy.parent, ignore_errors=True)
