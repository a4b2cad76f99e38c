"""The daemon's commands as the tests see them: an exec payload that notes each of its runs,
the reports one command got, and the messages of the daemon's log."""

import json
import re

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def log_lines(text):
    """Messages of the log lines, each checked for the timestamp prefix."""
    lines = text.splitlines()
    for line in lines:
        assert re.match(STAMP, line), line
    return [line[20:] for line in lines]


def reports(cp, command_id):
    """(report, body) in arrival order for one command."""
    return [(r.path.rsplit("/", 1)[1], r.body)
            for r in cp.requests(re.compile(r"/api/daemon/commands/%s/\w+"
                                            % re.escape(command_id)))]


def appending(env, name, then=""):
    """An exec payload that notes each run of it in a file of its own."""
    return json.dumps({"command": "echo run >> %s; %s" % (env.home / name, then)})


def queue_answering_daemon(env, cp, tools):
    """A start of the daemon against a control plane that lists its queue until each command is
    acknowledged and answers every report; returns it once the daemon says it runs."""
    tools.macos_defaults()
    cp.on("POST", "/api/daemon/heartbeat", 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    cp.queue()

    def start():
        proc = env.start("daemon")
        proc.wait_for_output("daemon running")
        return proc

    return start
