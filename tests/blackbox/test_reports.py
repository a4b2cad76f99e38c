"""The four reports (status, health, metrics, services) in their other forms: --json, which
each test checks against the table the same fake tools give, and NO_COLOR. Also the escaping
of outside text in the tables."""

import json
import re

import pytest

from faketools import df_output
from sealed_config import new_identity

PS_JSON = ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"]
LIST_AGENT = ["list", "com.velmaron.daemon"]
STATS_FORMAT = "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.MemPerc}}"
STATS_MANAGED = ["stats", "--no-stream", "--format", STATS_FORMAT, "--filter", "name=svc-"]
SUMMARY = ["ps", "-a", "--format",
           "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label \"restartCount\"}}",
           "--filter", "name=svc-"]
KEY44 = "MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0aAsSdDf="
ANSI = re.compile(r"\x1b\[[0-9;]*m")

# (container name, state, Docker's status phrase, image, ports)
CONTAINERS = [
    ("svc-web", "running", "Up 2 hours", "nginx:1.25", "0.0.0.0:8080->80/tcp"),
    ("svc-db", "exited", "Exited (1) 3 minutes ago", "postgres", ""),
    ("svc-cache", "restarting", "Restarting (1) 5 seconds ago", "redis", ""),
    ("svc-new", "created", "Created", "busybox", ""),
    ("old-svc-q", "paused", "Up 1 hour (Paused)", "queue", ""),
]


def listing(containers):
    return "".join(json.dumps({"ID": "id-%s" % name, "Names": name, "Image": image,
                               "Status": status, "State": state, "Ports": ports,
                               "Command": "\"run\""}) + "\n"
                   for name, state, status, image, ports in containers)


def service_objects(containers):
    return [{"name": name[4:] if name.startswith("svc-") else name, "id": "id-%s" % name,
             "state": state, "status": status, "image": image, "ports": ports}
            for name, state, status, image, ports in containers]


@pytest.fixture
def machine(env, tools):
    """An enrolled device with a loaded agent, heavy load and the containers above."""
    tools.macos_defaults()
    tools.on("launchctl", LIST_AGENT)
    tools.on("docker", PS_JSON, stdout=listing(CONTAINERS))
    tools.on("docker", SUMMARY, stdout="".join(
        "%s\t%s\t%s\t\n" % (name, image, status) for name, _, status, image, _ in CONTAINERS))
    tools.on("docker", ["inspect", "--format", "{{.RestartCount}}", "svc-cache"], stdout="4\n")
    tools.on("docker", STATS_MANAGED, stdout=(
        "svc-web\t0.50%\t12.5MiB / 7.6GiB\t0.16%\n"
        "svc-new\t--\t-- / --\t--\n"))
    # 95 % of the disk: one warning, red bars.
    tools.on("df", ["-k", "/"], stdout=df_output(total=1000, used=950, avail=50))
    fields = dict(server_url="https://cp.example", server_public_key=KEY44,
                  registry_url="registry.test:5000", **new_identity())
    env.write_config(**fields)
    plist = env.home / "Library" / "LaunchAgents" / "com.velmaron.daemon.plist"
    plist.parent.mkdir(parents=True)
    plist.write_text("<plist/>")
    return dict(fields, plist=str(plist))


def json_run(run, *args, **kwargs):
    r = run(*args, **kwargs)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1, r
    assert "\x1b" not in r.stdout
    return json.loads(r.stdout)


# -- --json ---------------------------------------------------------------------

def test_status_json_holds_what_the_table_shows(env, run, machine):
    table = run("status").stdout
    doc = json_run(run, "status", "ignored", "--json")
    assert doc == {
        "version": "dev",
        "config_file": str(env.home / ".velmaron" / "config.json"),
        "integrity": "verified",
        "device_id": machine["device_id"],
        "server_url": "https://cp.example",
        "registry_url": "registry.test:5000",
        "server_public_key": KEY44,
        "daemon_status": "running",
        "service_type": "launchd",
        "service_file": machine["plist"],
        "services": service_objects(CONTAINERS),
    }
    for value in (doc["config_file"], doc["device_id"], doc["registry_url"],
                  doc["service_file"], "  * svc-web              nginx:1.25\n"):
        assert value in table


def test_status_json_of_a_legacy_configuration_without_agent_or_docker(env, run, tools):
    env.write_config(server_url="https://cp.example", integrity="", **new_identity())
    tools.on("launchctl", LIST_AGENT, exit=113)
    tools.remove("docker")
    doc = json_run(run, "status", "--json")
    assert (doc["integrity"], doc["server_public_key"], doc["registry_url"]) == ("legacy", "", "")
    assert (doc["daemon_status"], doc["service_type"], doc["service_file"]) == (
        "not loaded", "launchd (not installed)", "")
    assert doc["services"] == []


def test_status_json_errors_as_the_table_does(env, run):
    table, as_json = run("status"), run("status", "--json")
    assert as_json.returncode == table.returncode == 1
    assert (as_json.stdout, as_json.stderr) == ("", table.stderr)


def test_health_json_holds_the_checks_and_services(run, machine):
    table = run("health").stdout
    doc = json_run(run, "health", "--json")
    assert doc["checks"] == [
        {"name": "cpu", "state": "ok", "message": ""},
        {"name": "memory", "state": "ok", "message": ""},
        {"name": "disk", "state": "warning", "message": "Disk usage above 90% — consider cleanup"},
        {"name": "services", "state": "warning",
         "message": "Some services are in a failed state"},
    ]
    assert doc["services"] == service_objects(CONTAINERS)
    assert (doc["services_running"], doc["services_stopped"], doc["services_failed"]) == (1, 1, 3)
    assert doc["disk_percent"] == 95
    assert "docker_error" not in doc
    # The same figures and verdicts as the table.
    assert " %5.1f%%\n" % doc["cpu_percent"] in table
    assert " %5.1f%%\n" % doc["memory_percent"] in table
    assert " 95.0%\n" in table
    warnings = [line for line in ANSI.sub("", table).splitlines() if line.startswith("⚠ ")]
    assert warnings == ["⚠ " + c["message"] for c in doc["checks"] if c["state"] == "warning"]


def test_health_json_carries_the_docker_error_and_exits_0(run, machine, tools):
    tools.on("docker", PS_JSON, stderr="Cannot connect to the Docker daemon\n", exit=1)
    table = run("health")
    assert table.returncode == 0
    doc = json_run(run, "health", "--json")
    assert doc["docker_error"] in table.stderr
    assert doc["docker_error"].startswith("docker ps failed: ")
    assert doc["services"] == []
    assert doc["checks"][-1] == {"name": "services", "state": "unknown",
                                 "message": doc["docker_error"]}


HEARTBEAT_KEYS = ["os", "arch", "hostname", "ip", "docker_available", "daemon_version",
                  "cpu_percent", "memory_percent", "memory_total", "memory_used", "disk_percent",
                  "disk_total", "disk_used", "uptime"]


def test_metrics_json_has_the_heartbeat_figures_containers_and_resources(run, machine):
    table = run("metrics").stdout
    doc = json_run(run, "metrics", "--json")
    assert list(doc) == HEARTBEAT_KEYS + ["containers", "resources"]
    assert (doc["os"], doc["docker_available"], doc["daemon_version"]) == ("darwin", True, "dev")
    assert (doc["disk_total"], doc["disk_used"], doc["disk_percent"]) == (1024000, 972800, 95)
    assert doc["memory_total"] == 17179869184 and doc["uptime"] > 0
    assert doc["containers"][0] == {"name": "svc-web", "image": "nginx:1.25",
                                    "status": "running", "uptime": "2 hours", "restarts": 0}
    assert doc["containers"][2]["restarts"] == 4
    assert [c["name"] for c in doc["containers"]] == [c[0] for c in CONTAINERS]
    # Docker's percentages as numbers; one it could not measure yet is null.
    assert doc["resources"] == [
        {"name": "web", "cpu_percent": 0.5, "memory_usage": "12.5MiB / 7.6GiB",
         "memory_percent": 0.16},
        {"name": "new", "cpu_percent": None, "memory_usage": "-- / --", "memory_percent": None},
    ]
    assert "  Disk    \x1b[31m 95.0%\x1b[0m  950 KB / 1000 KB\n" in table
    assert "12.5MiB / 7.6GiB" in table and "(4x restart)" in table


def test_metrics_json_without_docker(run, tools):
    tools.macos_defaults()
    tools.remove("docker")
    doc = json_run(run, "metrics", "--json")
    assert (doc["docker_available"], doc["containers"], doc["resources"]) == (False, [], [])


@pytest.mark.parametrize("args", [["--json"], ["list", "--json"], ["ls", "--json"],
                                  ["--json", "ls", "extra"]])
def test_services_json_is_the_array_the_table_lists(run, machine, args):
    table = run("services").stdout
    assert json_run(run, "services", *args) == service_objects(CONTAINERS)
    for name, _, _, image, _ in CONTAINERS:
        assert name.removeprefix("svc-") in table and image in table


def test_services_json_empty_and_failing(run, tools):
    tools.on("docker", PS_JSON, stdout="")
    assert json_run(run, "services", "--json") == []
    tools.on("docker", PS_JSON, stderr="boom\n", exit=1)
    table, as_json = run("services"), run("services", "--json")
    assert as_json.returncode == table.returncode == 1
    assert (as_json.stdout, as_json.stderr) == ("", table.stderr)


def test_json_leaves_the_other_services_subcommands_alone(run, machine, tools):
    r = run("services", "stop", "--json")
    assert r.returncode == 1
    assert r.stderr == 'error: no container matching "--json"\n'
    r = run("services", "bogus", "--json")
    assert r.returncode == 1 and r.stderr.startswith("unknown services subcommand: bogus\n")


# -- NO_COLOR -------------------------------------------------------------------

@pytest.mark.parametrize("args", [["status"], ["health"], ["metrics"], ["services"]])
def test_no_color_prints_the_same_text_without_any_escape(run, machine, args):
    coloured = run(*args)
    assert "\x1b[" in coloured.stdout
    # An empty NO_COLOR counts as unset.
    assert run(*args, extra_env={"NO_COLOR": ""}).stdout_bytes == coloured.stdout_bytes
    plain = run(*args, extra_env={"NO_COLOR": "1"})
    assert plain.returncode == coloured.returncode
    assert b"\x1b" not in plain.stdout_bytes + plain.stderr_bytes
    assert plain.stdout == ANSI.sub("", coloured.stdout)
    assert plain.stderr == coloured.stderr


def test_no_color_in_the_deployment_status_lines(run, cp, device):
    cp.on("POST", "/api/daemon/deploy", body={
        "service": {"ID": "s1", "Name": "web-1", "Status": "pending", "Ports": ""},
        "app": {"Name": "Web"}})
    cp.on("GET", "/api/daemon/services/s1", {"Status": "pulling"}, {"Status": "failed"})
    r = run("run", "web", extra_env={"NO_COLOR": "yes"})
    assert r.returncode == 1
    assert b"\x1b" not in r.stdout_bytes + r.stderr_bytes
    assert r.stdout.endswith("\r  status:  pulling |\r  status:  failed    \n")


# -- outside text in the tables ---------------------------------------------------

def test_tables_escape_outside_text_and_json_keeps_it(env, run, tools):
    hostile = [("svc-evil\x1b]0;pwned\x07", "weird\x1b[2J", "Up\u202e 1 hour",
                "img\nforged", "80/tcp\r")]
    tools.macos_defaults()
    tools.on("docker", PS_JSON, stdout=listing(hostile))
    env.write_config(server_url="https://cp.example/\x1b[31m", **new_identity())
    for args in (["status"], ["health"], ["services"]):
        out = run(*args, extra_env={"NO_COLOR": "1"}).stdout
        assert "\x1b" not in out and "\u202e" not in out and "\r" not in out, (args, out)
        assert "\\x1b" in out, (args, out)
    assert "img\\nforged" in run("services").stdout
    assert "cp.example/\\x1b[31m" in run("status").stdout
    assert json_run(run, "services", "--json")[0]["image"] == "img\nforged"
    assert json_run(run, "status", "--json")["server_url"] == "https://cp.example/\x1b[31m"
