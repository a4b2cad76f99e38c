"""The daemon's records are regular files of its own: whatever is put at ~/.velmaron/started or
executed (a FIFO, a symbolic link to a user's file) neither holds the daemon nor leads it out of
the folder; a record with a wider mode is narrowed to 0600; and an executed record far past its
size is read from its end and rewritten once, not read whole at every start."""

import os
import stat

import pytest

from daemon_commands import appending, log_lines, queue_answering_daemon, reports

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"
# A user's own file, 190 bytes, that a link at a record's path names.
USER_TEXT = ("Notes to self\n" + "- renew the passport before March\n" * 5
             + "- call the plumber about the boiler\n")[:190]


@pytest.fixture
def daemon(env, cp, tools, device):
    return queue_answering_daemon(env, cp, tools)


@pytest.mark.parametrize("planted", ["FIFO", "link"])
@pytest.mark.parametrize("record", ["started", "executed"])
def test_a_record_that_is_no_regular_file_is_refused_and_the_daemon_goes_on(
        env, cp, daemon, device, record, planted):
    """Before: a FIFO hung the daemon before its first heartbeat, for ever and without a log
    line; a link at started had its target read as the journal and emptied, one at executed
    had digest lines appended to its target."""
    path = env.home / ".velmaron" / record
    target = env.home / "notes.txt"
    target.write_text(USER_TEXT)
    if planted == "FIFO":
        os.mkfifo(path, 0o600)
        kind = "a FIFO"
    else:
        path.symlink_to(target)
        kind = "a symbolic link"
    refused = "%s record: %s: %s, not a regular file" % (record, path, kind)
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran"))
    cp.queue(cmd)

    proc = daemon()
    cp.wait_for(HEARTBEAT)
    if record == "started":
        # Run all the same, as when its start line cannot be written; said once for it.
        cp.wait_for("/api/daemon/commands/c1/complete")
        lines = log_lines(proc.stop().stderr)
        assert (env.home / "ran").read_text() == "run\n"
        assert lines.count("command c1: started record: %s: %s, not a regular file; no report "
                           "if the daemon ends before its result" % (path, kind)) == 1
    else:
        # Not run, as when the record cannot be written: a run unrecorded could be repeated.
        proc.wait_for_output("command c1: not run: cannot record it: %s: %s, not a regular file"
                             % (path, kind), count=2)
        lines = log_lines(proc.stop().stderr)
        assert not (env.home / "ran").exists()
        assert reports(cp, "c1") == []
    # One line at the start names the path and what lies there.
    start = lines[:lines.index(next(l for l in lines if l.startswith("daemon running")))]
    assert [l for l in start if str(path) in l] == [refused]
    # What was planted is as it was, and nothing outside the folder was read or written.
    if planted == "FIFO":
        assert stat.S_ISFIFO(os.lstat(path).st_mode)
    else:
        assert path.is_symlink() and os.readlink(path) == str(target)
    assert target.read_bytes() == USER_TEXT.encode() and target.stat().st_size == 190


def test_records_wider_than_0600_are_narrowed(env, cp, daemon, device):
    state = env.home / ".velmaron"
    for name in ("started", "executed", "daemon.lock"):
        (state / name).write_text("")
        (state / name).chmod(0o644)
    cmd = cp.sign_command("c1", device["device_id"], "exec", appending(env, "ran"))
    cp.queue(cmd)
    proc = daemon()
    cp.wait_for("/api/daemon/commands/c1/complete")
    proc.stop()
    assert (env.home / "ran").read_text() == "run\n"
    for name in ("started", "executed", "daemon.lock"):
        assert oct((state / name).stat().st_mode & 0o777) == oct(0o600), name


def test_an_executed_record_far_past_its_size_is_read_from_its_end_and_rewritten(
        env, cp, daemon, device):
    """A sparse gigabyte without a line end was read whole at every start (3.4 s) and never
    trimmed. Now only its end is read, the damage counted, and the file rewritten with what is
    valid: here the digest of a command that ran, which is not run again."""
    path = env.home / ".velmaron" / "executed"
    done = cp.sign_command("old", device["device_id"], "exec", appending(env, "ran-old"))
    ran = daemon()
    cp.queue(done)
    cp.wait_for("/api/daemon/commands/old/complete")
    ran.stop()
    digest = path.read_bytes()
    # A gigabyte of nothing in front of it, and a piece of a line after it.
    os.truncate(path, 1 << 30)  # truncate -s 1G
    with open(path, "ab") as f:
        f.write(b"\n" + digest + b"0123")
    size = path.stat().st_size

    proc = daemon()
    cp.queue(done)
    proc.wait_for_output("command old: already executed, not run again")
    lines = log_lines(proc.stop().stderr)
    unread = size - (4 << 20)
    assert lines[3] == ("executed record: %s: longer than it ever grows, the first %d bytes not "
                        "read; 2 damaged lines skipped; rewritten with 1 digests" % (path, unread))
    assert path.read_bytes() == digest
    assert (env.home / "ran-old").read_text() == "run\n"

    # Read once: the next start finds a small, whole record.
    again = daemon()
    again_lines = log_lines(again.stop().stderr)
    assert not any(l.startswith("executed record:") for l in again_lines), again_lines
    assert path.read_bytes() == digest
