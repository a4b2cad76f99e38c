"""velmaron health: the three load bars, the managed containers and the warnings."""

import json

import pytest

from faketools import TOP_ARGS, df_output, top_output, vm_stat_output

GREEN, YELLOW, RED, RESET = "\033[32m", "\033[33m", "\033[31m", "\033[0m"
HEADING = "System Health\n" + "─" * 40 + "\n"
PS_JSON = ["ps", "-a", "--filter", "name=svc-", "--format", "{{json .}}"]


def set_load(tools, cpu_user, cpu_sys, memory_pages, disk_blocks_used):
    """Memory of 100 pages and a disk of 1000 blocks, so pages and tenths of blocks are
    percentages."""
    tools.on("sysctl", ["-n", "hw.memsize"], stdout="409600\n")
    tools.on("vm_stat", [], stdout=vm_stat_output(
        {"Pages free": 7, "Pages active": memory_pages, "Pages inactive": 50,
         "Pages speculative": 0, "Pages wired down": 0}))
    # The disk holds total less available; the Used column is the system volume's own.
    tools.on("df", ["-k", "/"], stdout=df_output(
        total=1000, used=15, avail=1000 - disk_blocks_used))
    tools.on("top", TOP_ARGS, stdout=top_output(user=cpu_user, sys_=cpu_sys, idle=0))


def set_containers(tools, *containers):
    lines = "".join(json.dumps({"ID": "id%d" % i, "Names": name, "Image": "img", "Status": status,
                                "State": state, "Ports": "", "Command": "\"run\""}) + "\n"
                    for i, (name, state, status) in enumerate(containers))
    tools.on("docker", PS_JSON, stdout=lines)


def bar(label, colour, filled, figure):
    return "  %-8s %s%s%s%s %s%%\n" % (label, colour, "█" * filled, "░" * (20 - filled), RESET,
                                       figure)


def test_bars_round_down_and_cap_and_no_warnings_without_containers(run, tools):
    set_load(tools, cpu_user=4.99, cpu_sys=0, memory_pages=5, disk_blocks_used=1300)
    set_containers(tools)
    r = run("health")
    assert (r.returncode, r.stderr) == (0, ""), r
    # Disk at 130 % is red and full, yet without containers no warning is printed.
    assert r.stdout == (HEADING
                        + bar("CPU", GREEN, 0, "  5.0")
                        + bar("Memory", GREEN, 1, "  5.0")
                        + bar("Disk", RED, 20, "130.0")
                        + "\n"
                        + "Services: none deployed\n")


SCENARIOS = [
    pytest.param(
        dict(cpu_user=90, cpu_sys=0, memory_pages=95, disk_blocks_used=700),
        [("svc-web", "running", "Up 2 hours"), ("svc-db", "exited", "Exited (1) 3 minutes ago"),
         ("svc-cache", "restarting", "Restarting (1) 5 seconds ago"),
         ("old-svc-q", "paused", "Up 1 hour (Paused)")],
        bar("CPU", YELLOW, 18, " 90.0") + bar("Memory", RED, 19, " 95.0")
        + bar("Disk", GREEN, 14, " 70.0") + "\n"
        # Counted: exited is stopped; restarting and paused are failed.
        + "Services: 4 total  %s1 running%s  %s1 stopped%s  %s2 failed%s\n\n"
        % (GREEN, RESET, YELLOW, RESET, RED, RESET)
        # Shown: exited red, restarting yellow, paused plain.
        + "  %srunning%s  web  Up 2 hours\n" % (GREEN, RESET)
        + "  %sexited%s  db  Exited (1) 3 minutes ago\n" % (RED, RESET)
        + "  %srestarting%s  cache  Restarting (1) 5 seconds ago\n" % (YELLOW, RESET)
        + "  paused  old-svc-q  Up 1 hour (Paused)\n"
        + "\n"
        + "\033[33m⚠ Memory usage above 90%\033[0m\n"
        + "\033[31m⚠ Some services are in a failed state\033[0m\n",
        id="90-is-yellow-counts-and-colours"),
    pytest.param(
        dict(cpu_user=90, cpu_sys=0.5, memory_pages=70, disk_blocks_used=950),
        [("svc-web", "running", "Up 5 seconds")],
        bar("CPU", RED, 18, " 90.5") + bar("Memory", GREEN, 14, " 70.0")
        + bar("Disk", RED, 19, " 95.0") + "\n"
        + "Services: 1 total  %s1 running%s\n\n" % (GREEN, RESET)
        + "  %srunning%s  web  Up 5 seconds\n" % (GREEN, RESET)
        + "\n"
        + "\033[33m⚠ CPU usage above 90%\033[0m\n"
        + "\033[31m⚠ Disk usage above 90% — consider cleanup\033[0m\n",
        id="70-is-green-load-warnings"),
    pytest.param(
        dict(cpu_user=1, cpu_sys=0, memory_pages=1, disk_blocks_used=10),
        [("svc-a", "exited", "Exited (0) 1 day ago"), ("svc-b", "created", "Created"),
         ("svc-c", "dead", "Dead")],
        bar("CPU", GREEN, 0, "  1.0") + bar("Memory", GREEN, 0, "  1.0")
        + bar("Disk", GREEN, 0, "  1.0") + "\n"
        + "Services: 3 total  %s1 stopped%s  %s2 failed%s\n\n" % (YELLOW, RESET, RED, RESET)
        + "  %sexited%s  a  Exited (0) 1 day ago\n" % (RED, RESET)
        + "  %screated%s  b  Created\n" % (YELLOW, RESET)
        + "  %sdead%s  c  Dead\n" % (RED, RESET)
        + "\n"
        + "\033[31m⚠ Some services are in a failed state\033[0m\n",
        id="no-running-count"),
]


@pytest.mark.parametrize("load,containers,report", SCENARIOS)
def test_report_with_containers(run, tools, load, containers, report):
    set_load(tools, **load)
    set_containers(tools, *containers)
    r = run("health", "ignored")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == HEADING + report


def test_failing_probes_show_zero(run, tools):
    for tool in ("sysctl", "vm_stat", "df", "top"):
        tools.on(tool, exit=1)
    set_containers(tools)
    r = run("health")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (HEADING + bar("CPU", GREEN, 0, "  0.0") + bar("Memory", GREEN, 0, "  0.0")
                        + bar("Disk", GREEN, 0, "  0.0") + "\nServices: none deployed\n")


@pytest.mark.parametrize("missing", [True, False])
def test_docker_unavailable_is_reported_on_stderr_with_exit_0(run, tools, missing):
    set_load(tools, cpu_user=95, cpu_sys=0, memory_pages=95, disk_blocks_used=950)
    if missing:
        tools.remove("docker")
    else:
        tools.on("docker", PS_JSON, stderr="Cannot connect to the Docker daemon\n", exit=1)
    r = run("health")
    assert r.returncode == 0
    # The bars are there; no services line and no warnings, whatever the load.
    assert r.stdout == (HEADING + bar("CPU", RED, 19, " 95.0") + bar("Memory", RED, 19, " 95.0")
                        + bar("Disk", RED, 19, " 95.0") + "\n")
    if missing:
        assert r.stderr.startswith("Docker: unavailable (docker ps failed: ") and \
            r.stderr.endswith(")\n") and r.stderr.count("\n") == 1, r
    else:
        assert r.stderr == "Docker: unavailable (docker ps failed: exit status 1)\n"
