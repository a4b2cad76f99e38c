#!/usr/bin/python3
"""Stand-in for an outside program (docker, launchctl, sysctl, ...).

It is linked into the fake-tools directory under each tool's name. The name it
was started by picks the tool; the directory above the link holds the rules
the test wrote (rules.marshal) and the log of calls (calls.jsonl) that the
`tools` fixture reads back. Started once per call, so it imports only modules
built into the interpreter: json and base64 would pull in `re`, which costs
more than the rest of the start.
"""

import binascii
import fcntl
import marshal
import os
import signal
import sys
import time


def _matches(rule, tool, argv):
    if rule["tool"] != tool:
        return False
    if rule.get("args") is not None:
        return rule["args"] == argv
    prefix = rule.get("args_prefix")
    if prefix is not None:
        return argv[: len(prefix)] == prefix
    return True


def _text(rule, name):
    encoded = rule.get(name + "_b64")
    if encoded is not None:
        return binascii.a2b_base64(encoded)
    return rule.get(name, "").encode("utf-8")


def _json(value):
    """JSON for the few types a call record holds, ASCII-only like json.dumps."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(_json(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(_json(k) + ": " + _json(v) for k, v in value.items()) + "}"
    out = []
    for ch in value:
        code = ord(ch)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code > 0xFFFF:
            code -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
        else:
            out.append("\\u%04x" % code)
    return '"' + "".join(out) + '"'


def main():
    # Behave like a real program when the agent signals it or closes its pipes.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    start = time.monotonic()
    link = os.path.abspath(sys.argv[0])
    tool = os.path.basename(link)
    state = os.path.dirname(os.path.dirname(link))
    argv = sys.argv[1:]

    # The lock keeps "how often did this rule answer" exact when calls overlap.
    lock = open(os.path.join(state, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        with open(os.path.join(state, "rules.marshal"), "rb") as f:
            rules = marshal.load(f)
    except FileNotFoundError:
        rules = []
    counts_path = os.path.join(state, "counts.marshal")
    try:
        with open(counts_path, "rb") as f:
            used = marshal.load(f)
    except FileNotFoundError:
        used = {}
    chosen = None
    for rule in reversed(rules):
        times = rule.get("times")
        if times is not None and used.get(str(rule["id"]), 0) >= times:
            continue
        if _matches(rule, tool, argv):
            chosen = rule
            break
    if chosen is not None:
        used[str(chosen["id"])] = used.get(str(chosen["id"]), 0) + 1
        with open(counts_path + ".tmp", "wb") as f:
            marshal.dump(used, f)
        os.replace(counts_path + ".tmp", counts_path)
    fcntl.flock(lock, fcntl.LOCK_UN)

    entry = {
        "tool": tool,
        "argv": argv,
        "stdin": None,
        "time": start,
        "pid": os.getpid(),
        "rule": chosen["id"] if chosen else None,
        "hang": bool(chosen and chosen.get("hang")),
        "env": {name: os.environ.get(name) for name in (chosen or {}).get("record_env", ())},
    }
    # Read outside the lock: a writer that is slow to close our stdin must not
    # hold up other calls.
    if chosen is not None and chosen.get("read_stdin"):
        entry["stdin"] = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(os.path.join(state, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(_json(entry) + "\n")
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()

    if chosen is None:
        sys.stderr.write("fake %s: no rule for %s\n" % (tool, _json(argv)))
        sys.exit(1)
    if chosen.get("sleep"):
        time.sleep(chosen["sleep"])
    out = sys.stdout.buffer
    out.write(_text(chosen, "stdout"))
    out.flush()
    sys.stderr.buffer.write(_text(chosen, "stderr"))
    sys.stderr.buffer.flush()
    if chosen.get("hang"):
        while True:
            time.sleep(3600)
    sys.exit(chosen.get("exit", 0))


if __name__ == "__main__":
    main()
