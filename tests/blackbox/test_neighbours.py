"""What another local user can see of the agent's work: every process's arguments are readable
by every account (`ps -eo args`), so a secret the agent hands a program must not be among them.
"""

import json
import re
import time

from conftest import MACOS
from fakecp import Answer
from procstat import command_lines
from waiting import HANG

HEARTBEAT = "/api/daemon/heartbeat"
COMMANDS = "/api/daemon/commands"

# Values a container is given, each with text that a listing can be searched for: spaces,
# quotes, "=" and a shell's specials; a PEM-like value with line breaks and carriage returns;
# names the docker command reads itself (its engine, its proxy), whose values must reach the
# container but not the command.
SECRETS = {
    "DB_PASSWORD": "pw-7f3a s3cr3t \"double\" 'single' a=b $HOME `id`",
    "TLS_KEY": "-----BEGIN KEY-----\r\nkey-9c1e\r\n-----END KEY-----\n",
    "DOCKER_HOST": "tcp://engine-4b2d.example:2375",
    "https_proxy": "http://user:proxy-e81f@proxy.example:3128",
}
# The part of each value that no argument of ours could hold by chance.
MARKS = ["pw-7f3a", "key-9c1e", "engine-4b2d", "proxy-e81f"]


def process_arguments():
    """pid → the arguments of every process the kernel lists, as any user may read them. On
    macOS `ps` shows each command line as one text, split here at its spaces: an argument with
    a space in it comes in pieces, which still show any value it holds."""
    separator = b" " if MACOS else b"\0"
    return {pid: line.split(separator) for pid, line in command_lines().items()}


def test_container_variables_never_appear_in_any_process_arguments(env, cp, tools, device):
    tools.macos_defaults()
    # docker run lasts while the listing is read, as an image pull does.
    tools.on("docker", args_prefix=["run"], stdout="0123abcd\n", sleep=3, read_stdin=True,
             record_env=list(SECRETS))
    cp.on("POST", HEARTBEAT, 200)
    cp.on("POST", re.compile(r"/api/daemon/commands/[^/]+/(ack|start|complete)"), 200)
    run = cp.sign_command("r1", device["device_id"], "docker.run",
                          json.dumps({"image": "postgres", "env": SECRETS}))
    # A value under a name Docker reads itself that its env file could only carry altered.
    cert = cp.sign_command("r2", device["device_id"], "docker.run",
                           json.dumps({"image": "postgres",
                                       "env": {"DB_PASSWORD": "pw-7f3a",
                                               "DOCKER_CERT": "a\nb"}}))
    cp.on("GET", COMMANDS, Answer(200, [run, cert]), Answer(200, []))
    daemon = env.start("daemon")
    deadline = time.monotonic() + HANG
    while not (docker := [c for c in tools.calls("docker") if c and c[0] == "run"]):
        assert time.monotonic() < deadline, tools.calls()
        time.sleep(0.02)
    listing = process_arguments()
    # The listing reaches the docker command while it runs, and shows none of the values.
    assert b"--env-file" in listing.get(docker[0].pid, []), listing.get(docker[0].pid)
    seen = [(pid, args) for pid, args in listing.items()
            if any(mark.encode() in arg for mark in MARKS for arg in args)]
    assert seen == []

    complete = cp.wait_for("/api/daemon/commands/r1/complete")[0]
    assert complete.json() == {"stdout": "0123abcd", "stderr": "", "exit_code": 0,
                               "success": True}
    # Each value arrives exactly: in the docker command's environment, named by -e, or in the env
    # file on its standard input; the docker command's own DOCKER_HOST and proxy stay unset.
    assert len(docker) == 1, tools.calls("docker")
    assert list(docker[0]) == ["run", "-d", "--restart", "always", "-e", "DB_PASSWORD",
                               "-e", "TLS_KEY", "--env-file", "/dev/stdin", "postgres"]
    assert docker[0].env == {"DB_PASSWORD": SECRETS["DB_PASSWORD"],
                             "TLS_KEY": SECRETS["TLS_KEY"],
                             "DOCKER_HOST": None, "https_proxy": None}
    assert docker[0].stdin == ("DOCKER_HOST=%s\nhttps_proxy=%s\n"
                               % (SECRETS["DOCKER_HOST"], SECRETS["https_proxy"]))

    refused = cp.wait_for("/api/daemon/commands/r2/complete")[0]
    reason = ('env "DOCKER_CERT": Docker reads this name itself, so it can only go in an env '
              'file, and its value holds a line break')
    assert refused.json() == {"stdout": "", "stderr": "could not start: " + reason,
                              "exit_code": 1, "success": False}
    log = daemon.stop().stderr
    assert "command r2: could not start: " + reason in log, log
