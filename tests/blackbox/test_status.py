"""velmaron status: configuration, device, launch agent and managed containers."""

import json

import pytest

from sealed_config import new_identity

GREEN, RED, RESET = "\033[32m", "\033[31m", "\033[0m"
PS_JSON = ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"]
LIST_AGENT = ["list", "com.velmaron.daemon"]
KEY44 = "MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0aAsSdDf="


def set_containers(tools, *containers):
    tools.on("docker", PS_JSON, stdout="".join(
        json.dumps({"ID": "c%d" % i, "Names": name, "Image": image, "Status": "Up 1 hour",
                    "State": state, "Ports": "", "Command": "x"}) + "\n"
        for i, (name, state, image) in enumerate(containers)))


def config_path(env):
    return str(env.home / ".velmaron" / "config.json")


def test_full_report(env, run, tools, cp):
    fields = dict(server_url="https://cp.example", server_public_key=KEY44,
                  registry_url="registry.test:5000", **new_identity())
    env.write_config(**fields)
    tools.on("launchctl", LIST_AGENT)
    plist = env.home / "Library" / "LaunchAgents" / "com.velmaron.daemon.plist"
    plist.parent.mkdir(parents=True)
    plist.write_text("<plist/>")
    set_containers(tools,
                   ("svc-web", "running", "nginx:1.25"),
                   ("svc-new", "created", "busybox"),
                   ("svc-loop", "restarting", "crashy"),
                   ("svc-old", "exited", "alpine"),
                   ("svc-gone", "dead", "alpine"),
                   ("svc-nap", "paused", "redis"),
                   ("svc-0123456789abcdefghijk", "running", "long:tag"))
    r = run("status", "ignored")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (
        "velmaron dev\n"
        "\n"
        "Config:\n"
        "  File:        %s\n" % config_path(env)
        + "  Integrity:   verified\n"
        "\n"
        "Device:\n"
        "  ID:          %s\n" % fields["device_id"]
        + "  Server:      https://cp.example\n"
        "  Registry:    registry.test:5000\n"
        "  Server key:  MCowBQYD...dDf=\n"
        "\n"
        "Daemon:\n"
        "  Status:      %srunning%s\n" % (GREEN, RESET)
        + "  Service:     launchd\n"
        "  Service file: %s\n" % plist
        + "\n"
        "Services:\n"
        "  * svc-web              nginx:1.25\n"
        "  ~ svc-new              busybox\n"
        "  ~ svc-loop             crashy\n"
        "  - svc-old              alpine\n"
        "  - svc-gone             alpine\n"
        "  ? svc-nap              redis\n"
        "  * svc-0123456789abcdefghijk long:tag\n")
    # The report is read locally only.
    assert cp.requests() == []


@pytest.mark.parametrize("docker", ["empty", "failing", "missing"])
def test_legacy_configuration_without_registry_agent_or_containers(env, run, tools, docker):
    fields = dict(server_url="http://127.0.0.1:9", server_public_key=KEY44, **new_identity())
    env.write_config(integrity="", **fields)
    tools.on("launchctl", LIST_AGENT, exit=113)
    if docker == "empty":
        set_containers(tools)
    elif docker == "failing":
        tools.on("docker", PS_JSON, stderr="Cannot connect\n", exit=1)
    else:
        tools.remove("docker")
    r = run("status")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (
        "velmaron dev\n"
        "\n"
        "Config:\n"
        "  File:        %s\n" % config_path(env)
        + "  Integrity:   (no HMAC — legacy config)\n"
        "\n"
        "Device:\n"
        "  ID:          %s\n" % fields["device_id"]
        + "  Server:      http://127.0.0.1:9\n"
        "  Server key:  MCowBQYD...dDf=\n"
        "\n"
        "Daemon:\n"
        "  Status:      %snot loaded%s\n" % (RED, RESET)
        + "  Service:     launchd (not installed)\n")


@pytest.mark.parametrize("key,shown", [
    ("ABCDEFGH", "ABCDEFGH...EFGH"),
    ("ABCDEFGHIJK", "ABCDEFGH...HIJK"),
    ("ABCDEFG", "ABCDEFG"),
    ("", "(not set — commands will fail verification)"),
])
def test_server_key_abbreviation(env, run, tools, key, shown):
    env.write_config(server_url="http://cp", server_public_key=key, **new_identity())
    tools.remove("launchctl")
    r = run("status")
    assert r.returncode == 0, r
    assert "\n  Server key:  %s\n\nDaemon:\n  Status:      %snot loaded%s\n" % (
        shown, RED, RESET) in r.stdout


@pytest.mark.parametrize("problem", ["missing", "tampered", "not json"])
def test_unusable_configuration_exits_1_with_nothing_on_stdout(env, run, tools, problem):
    if problem != "missing":
        path = env.write_config(server_url="http://cp", server_public_key=KEY44, **new_identity())
        if problem == "tampered":
            path.write_text(path.read_text().replace("http://cp", "http://evil"))
        else:
            path.write_text("{")
    r = run("status")
    assert (r.returncode, r.stdout) == (1, "")
    lines = r.stderr.split("\n")
    assert lines[0].startswith("error: ") and lines[1:] == [
        "  config path: %s" % config_path(env), ""], r
    assert tools.calls() == []
