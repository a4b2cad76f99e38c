"""The real-Docker lane: a deployment from the catalogue into a real container, managed
through the local commands while the daemon keeps reporting it. The tests share one
deployed service and run in file order: the later ones stop and start it."""

import json
import re
import socket
import subprocess
import urllib.request
from datetime import datetime, timedelta, timezone

import pytest

from conftest import DEMO_IMAGE, HANG

pytestmark = pytest.mark.usefixtures("docker_engine")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def docker_state(container):
    done = subprocess.run(["docker", "inspect", "--format", "{{.State.Status}}", container],
                          capture_output=True, text=True, timeout=HANG)
    return done.stdout.strip()


def summary_entry(snapshot, container):
    entries = json.loads(snapshot["containers"]) if snapshot.get("containers") else []
    return next((e for e in entries if e["name"] == container), None)


def reports(machine, service_id):
    with machine.server.state.lock:
        return [r["status"] for r in machine.server.state.services[service_id]["Reports"]]


@pytest.fixture(scope="module")
def service(docker_machine):
    """The demo app deployed with `velmaron run`: (machine, service id, host port)."""
    machine = docker_machine
    port = free_port()
    done = machine.run("run", "-p", str(port), "hello", timeout=150)
    assert done.returncode == 0, "%s\ndaemon log:\n%s" % (done, machine.log_text())
    [service_id] = list(machine.server.state.services)
    return machine, service_id, port, done


def test_run_deploys_the_app_into_a_running_container(service):
    machine, service_id, port, done = service
    assert done.stdout.startswith("Deploying hello...\n  app:     Hello\n  service: hello-%s\n"
                                  % service_id)
    assert "\033[32mrunning\033[0m" in done.stdout
    assert done.stdout.endswith("  access:  http://localhost:%d\n" % port)
    assert docker_state("svc-" + service_id) == "running"
    page = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=HANG).read()
    assert page == b"<h1>hello from velmaron</h1>\n"
    [deploy] = [c for c in machine.server.state.commands.values()
                if c["Command"]["Type"] == "docker.run"]
    assert deploy["Result"]["success"] and re.fullmatch(r"[0-9a-f]{64}",
                                                        deploy["Result"]["stdout"])


def test_heartbeat_carries_the_container_summary(service):
    machine, service_id, _, _ = service
    machine.command("info", {})
    entry = summary_entry(machine.device()["LastSnapshot"], "svc-" + service_id)
    assert entry is not None
    assert (entry["image"], entry["status"], entry["restarts"]) == (DEMO_IMAGE, "running", 0)
    assert entry["uptime"] and not entry["uptime"].startswith("Up")
    assert machine.device()["LastSnapshot"]["docker_available"] is True


def test_services_list(service):
    machine, service_id, port, _ = service
    done = machine.run("services")
    assert done.returncode == 0, done
    header, *rows = done.stdout.splitlines()
    assert re.fullmatch(r"NAME +STATE +IMAGE +PORTS", header)
    [row] = [r for r in rows if r.startswith(service_id)]
    assert "\033[32mrunning\033[0m" in row and DEMO_IMAGE in row
    assert ":%d->8080/tcp" % port in row


def test_logs_with_tail_since_and_grep(service):
    machine, service_id, _, _ = service
    done = machine.run("logs", service_id, "--tail", "1")
    assert done.returncode == 0, done
    assert re.fullmatch(r"hello: tick \d+\n", done.stdout), done

    done = machine.run("logs", service_id, "--since", "10m")
    assert "hello: serving on port 8080\n" in done.stdout and "hello: ready\n" in done.stderr
    future = (datetime.now(timezone.utc) + timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    done = machine.run("logs", service_id, "--since", future)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

    # The pattern filters the container's standard output; its error output passes unfiltered.
    done = machine.run("services", "logs", service_id, "--grep", "SERVING")
    assert (done.returncode, done.stdout) == (0, "hello: serving on port 8080\n"), done
    assert "hello: ready\n" in done.stderr


def test_health_and_metrics_show_the_service(service):
    machine, service_id, _, _ = service
    done = machine.run("health")
    assert done.returncode == 0, done
    assert re.search(r"^  \033\[32mrunning\033\[0m  %s  Up " % service_id, done.stdout, re.M)
    # The engine may be shared with another run's services, so the summary is checked against
    # the rows listed rather than against ours alone.
    rows = re.findall(r"^  \033\[\d+m(\w+)\033\[0m  \S+  ", done.stdout, re.M)
    summary = "Services: %d total  \033[32m%d running\033[0m" % (len(rows), rows.count("running"))
    assert summary in done.stdout, done.stdout

    done = machine.run("metrics")
    assert done.returncode == 0, done
    assert re.search(r"^  \033\[32m●\033\[0m %-20s running — " % service_id, done.stdout, re.M)
    table = done.stdout.split("\033[1mContainer Resources\033[0m\n", 1)
    assert len(table) == 2, "no container resource table:\n" + done.stdout
    assert re.search(r"^  %s +\d+\.\d+%% +\S+ / \S+ +\d+\.\d+%%$" % service_id, table[1], re.M)


def test_stop_start_restart_report_the_new_status(service):
    machine, service_id, _, _ = service
    container = "svc-" + service_id

    done = machine.run("services", "stop", service_id)
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, "Stopped " + container), done
    assert docker_state(container) == "exited"
    assert reports(machine, service_id) == ["stopped"]
    done = machine.run("stop", service_id)
    assert done.stdout == "%s is already stopped.\n" % container
    assert reports(machine, service_id) == ["stopped"]

    # The control plane follows through the next snapshot.
    machine.command("info", {})
    assert machine.server.state.service_answer(machine.device_id, service_id)["Status"] \
        == "stopped"

    done = machine.run("services", "start", service_id)
    assert done.stdout.splitlines()[-1] == "Started " + container, done
    assert docker_state(container) == "running"
    done = machine.run("restart", service_id)
    assert done.stdout.splitlines()[-1] == "Restarted " + container, done
    assert docker_state(container) == "running"
    assert reports(machine, service_id) == ["stopped", "running", "running"]


def test_docker_stop_command_from_the_control_plane(service):
    machine, service_id, _, _ = service
    container = "svc-" + service_id
    done = machine.command("docker.stop", {"container": container})
    assert done["Result"] == {"stdout": container, "stderr": "", "exit_code": 0,
                              "success": True}
    assert docker_state(container) == "exited"
    machine.command("info", {})
    assert summary_entry(machine.device()["LastSnapshot"], container)["status"] == "exited"

    done = machine.command("docker.stop", {"container": "svc-no-such-container"})
    assert done["Result"]["exit_code"] != 0 and not done["Result"]["success"]
    assert "svc-no-such-container" in done["Result"]["stderr"]


def test_docker_run_variables_reach_the_container_exactly(docker_machine):
    """The real docker command and engine give the container every value exactly, though none is
    in docker's arguments: an ordinary name through docker's own environment, one the docker
    command reads itself through the env file on its standard input, which leaves the command
    talking to its own engine."""
    machine = docker_machine
    container = "svc-e2e-env"
    env = {"DB_PASSWORD": "s3cr=t \"quoted\" $HOME `x`", "MULTI_LINE": "a\nb\r\n",
           "DOCKER_HOST": "unix:///nonexistent/docker.sock",
           "https_proxy": "http://127.0.0.1:9"}
    try:
        done = machine.command("docker.run", {"image": DEMO_IMAGE, "name": container,
                                              "env": env, "command": ["sleep", "300"]})
        assert done["Result"]["success"], (done["Result"], machine.log_text())
        inspected = subprocess.run(["docker", "inspect", "--format", "{{json .Config.Env}}",
                                    container], capture_output=True, text=True, timeout=HANG)
        assert inspected.returncode == 0, inspected
        seen = dict(entry.split("=", 1) for entry in json.loads(inspected.stdout))
        assert {name: seen.get(name) for name in env} == env
    finally:
        subprocess.run(["docker", "rm", "-f", container], capture_output=True, timeout=HANG)
