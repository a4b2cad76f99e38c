"""velmaron metrics: the snapshot laid out for reading, the container list and the live
per-container figures. The byte and uptime formats have unit tests of their own."""

import time

import pytest

from faketools import (TOP_ARGS, boottime_output, df_output, sample, top_output, top_sample,
                       vm_stat_output)

GREEN, YELLOW, RED, GREY, BOLD, RESET = (
    "\033[32m", "\033[33m", "\033[31m", "\033[90m", "\033[1m", "\033[0m")
STATS_FORMAT = "{{.Name}}\t{{.CPUPerc}}\t{{.MemUsage}}\t{{.MemPerc}}"
STATS_MANAGED = ["stats", "--no-stream", "--format", STATS_FORMAT, "--filter", "name=svc-"]
STATS_ALL = ["stats", "--no-stream", "--format", STATS_FORMAT]
SUMMARY = ["ps", "-a", "--format",
           "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label \"restartCount\"}}",
           "--filter", "name=svc-"]
TITLE = BOLD + "System Metrics" + RESET + "\n\n"


def bar(colour, filled):
    return "          %s%s%s%s\n" % (colour, "█" * filled, "░" * (40 - filled), RESET)


# The figures of faketools.macos_defaults(): CPU 7.75 % (printed 7.8, a tie rounded to even),
# memory 208456 pages of 16 GiB, disk 234567890 of 488245288 KiB.
RESOURCES = ("  CPU     %s  7.8%%%s\n" % (GREEN, RESET) + bar(GREEN, 3)
             + "  Memory  %s  5.0%%%s  814.3 MB / 16.0 GB\n" % (GREEN, RESET) + bar(GREEN, 1)
             + "  Disk    %s 48.0%%%s  223.7 GB / 465.6 GB\n" % (GREEN, RESET) + bar(GREEN, 19))


def stats_row(name, cpu, mem, mem_percent):
    # Python's justification counts characters, as the report's columns do.
    return "  %s %s %s %s\n" % (name.ljust(22), cpu.rjust(8), mem.rjust(20), mem_percent.rjust(8))


STATS_HEAD = ("\n" + BOLD + "Container Resources" + RESET + "\n\n"
              + stats_row("NAME", "CPU %", "MEM USAGE", "MEM %")
              + stats_row("────", "─────", "─────────", "─────"))


@pytest.fixture
def machine(tools):
    tools.macos_defaults()
    # Up 2 days, 3 hours, 4 minutes and 30 seconds: the seconds are dropped.
    boot = int(time.time()) - (2 * 86400 + 3 * 3600 + 4 * 60 + 30)
    tools.on("sysctl", ["-n", "kern.boottime"], stdout=boottime_output(boot))
    return tools


def add_containers(tools, *containers):
    """(name, image, status phrase, restart count) per container, in listing order."""
    tools.on("docker", SUMMARY, stdout="".join(
        "%s\t%s\t%s\t\n" % (name, image, phrase) for name, image, phrase, _ in containers))
    for name, _, _, restarts in containers:
        tools.on("docker", ["inspect", "--format", "{{.RestartCount}}", name],
                 stdout="%s\n" % restarts)


def stats_calls(tools):
    return [c for c in tools.calls("docker") if c[:1] == ["stats"]]


def test_full_report(run, machine):
    add_containers(machine,
                   ("svc-web", "nginx", "Up 2 hours", 1),
                   ("svc-worker", "busybox", "Exited (1) 3 minutes ago", 0),
                   ("old-svc-cache", "redis", "Restarting (1) 2 seconds ago", 7),
                   ("svc-čaj", "tea", "Created", 0),
                   ("svc-a-very-long-service-name", "x", "Up About a minute", 0))
    machine.on("docker", STATS_MANAGED, stdout=(
        "svc-web\t0.50%\t12.5MiB / 7.6GiB\t0.16%\n"
        "svc-a-very-long-service-name\t100.25%\t1.2GiB / 7.6GiB\t15.79%\n"
        "not a row\n"
        "\n"
        "svc-čaj\t0.00%\t0B / 0B\t0.00%\textra\n"))
    r = run("metrics", "ignored")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (
        TITLE + RESOURCES
        + "  Uptime  2d 3h 4m\n"
        + "\n" + BOLD + "Containers" + RESET + "\n\n"
        + "  %s●%s web                  running — 2 hours %s(1x restart)%s\n"
        % (GREEN, RESET, YELLOW, RESET)
        + "  %s●%s worker               exited\n" % (RED, RESET)
        + "  %s●%s old-svc-cache        restarting %s(7x restart)%s\n"
        % (YELLOW, RESET, YELLOW, RESET)
        + "  %s●%s čaj                  unknown\n" % (GREEN, RESET)
        + "  %s●%s a-very-long-service-name running — About a minute\n" % (GREEN, RESET)
        + STATS_HEAD
        + stats_row("web", "0.50%", "12.5MiB / 7.6GiB", "0.16%")
        + stats_row("a-very-long-service-name", "100.25%", "1.2GiB / 7.6GiB", "15.79%")
        # Docker's text is shown with its control characters escaped.
        + stats_row("čaj", "0.00%", "0B / 0B", "0.00%\\textra")
        + "\n")
    # The rule row is padded by characters: four dashes leave 18 spaces of the 22.
    assert "\n  ────" + " " * 18 + "    ─────" + " " * 12 + "─────────" in r.stdout
    assert stats_calls(machine) == [STATS_MANAGED]


def test_docker_without_managed_containers(run, machine):
    r = run("metrics")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (TITLE + RESOURCES + "  Uptime  2d 3h 4m\n"
                        + "\n  " + GREY + "No managed containers running" + RESET + "\n"
                        + "\n")
    # An empty answer from the filtered call is the answer: no second call.
    assert stats_calls(machine) == [STATS_MANAGED]


def test_docker_missing_and_failing_probes(run, tools):
    for tool in ("sysctl", "vm_stat", "df", "top"):
        tools.on(tool, exit=1)
    tools.remove("docker")
    r = run("metrics")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout == (TITLE
                        + "  CPU     %s  0.0%%%s\n" % (GREEN, RESET) + bar(GREEN, 0)
                        + "  Memory  %s  0.0%%%s  0 B / 0 B\n" % (GREEN, RESET) + bar(GREEN, 0)
                        + "  Disk    %s  0.0%%%s  0 B / 0 B\n" % (GREEN, RESET) + bar(GREEN, 0)
                        + "\n")


@pytest.mark.parametrize("cpu,colour,filled,figure", [
    (2.4, GREEN, 0, "  2.4"),
    (2.5, GREEN, 1, "  2.5"),
    (70, GREEN, 28, " 70.0"),
    (70.5, YELLOW, 28, " 70.5"),
    (90, YELLOW, 36, " 90.0"),
    (100, RED, 40, "100.0"),
    (150, RED, 40, "150.0"),
])
def test_processor_colour_and_bar(run, machine, cpu, colour, filled, figure):
    machine.on("top", TOP_ARGS, stdout=top_output(user=cpu, sys_=0))
    r = run("metrics")
    assert r.stdout.startswith(TITLE + "  CPU     %s%s%%%s\n" % (colour, figure, RESET)
                               + bar(colour, filled) + "  Memory"), r


def test_stats_fall_back_to_all_containers_when_the_filter_is_refused(run, machine):
    add_containers(machine, ("svc-web", "nginx", "Up 2 hours", 0))
    machine.on("docker", STATS_MANAGED, stderr="unknown flag: --filter\n", exit=125)
    machine.on("docker", STATS_ALL, stdout=(
        "db\t3.00%\t100MiB / 7.6GiB\t1.28%\n"
        "svc-web\t0.50%\t12.5MiB / 7.6GiB\t0.16%\n"
        "old-svc-x\t1.00%\t1MiB / 7.6GiB\t0.01%\n"))
    r = run("metrics")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.endswith(
        "  %s●%s web                  running — 2 hours\n" % (GREEN, RESET)
        + STATS_HEAD
        + stats_row("web", "0.50%", "12.5MiB / 7.6GiB", "0.16%")
        + stats_row("old-svc-x", "1.00%", "1MiB / 7.6GiB", "0.01%")
        + "\n")
    assert stats_calls(machine) == [STATS_MANAGED, STATS_ALL]


@pytest.mark.parametrize("fallback", [
    dict(stdout="db\t3.00%\t100MiB / 7.6GiB\t1.28%\n"),
    dict(stdout="", exit=1),
])
def test_no_table_when_the_fallback_finds_nothing(run, machine, fallback):
    add_containers(machine, ("svc-web", "nginx", "Up 2 hours", 0))
    machine.on("docker", STATS_MANAGED, exit=125)
    machine.on("docker", STATS_ALL, **fallback)
    r = run("metrics")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.endswith("  %s●%s web                  running — 2 hours\n\n" % (GREEN, RESET))
    assert "Container Resources" not in r.stdout


def colour_of(percent):
    return RED if percent > 90 else YELLOW if percent > 70 else GREEN


def human_bytes(n):
    units, v, unit = ["B", "KB", "MB", "GB", "TB"], float(n), 0
    while v >= 1024 and unit + 1 < len(units):
        v, unit = v / 1024, unit + 1
    return "%.*f %s" % (0 if unit <= 1 else 1, v, units[unit])


def resource_lines(cpu, mem_used, mem_total, disk_used, disk_total):
    lines = "  CPU     %s%5.1f%%%s\n" % (colour_of(cpu), cpu, RESET)
    lines += bar(colour_of(cpu), min(40, int(cpu / 100 * 40)))
    for label, used, total in (("Memory", mem_used, mem_total), ("Disk", disk_used, disk_total)):
        percent = used / total * 100
        lines += "  %-6s  %s%5.1f%%%s  %s / %s\n" % (label, colour_of(percent), percent, RESET,
                                                    human_bytes(used), human_bytes(total))
        lines += bar(colour_of(percent), min(40, int(percent / 100 * 40)))
    return lines


# What real Macs print. Memory counts active, wired and speculative pages of the size vm_stat
# names; the disk holds total less available (the Used column of the sealed system volume is
# only the system's); the processor figure is top's second sample, never its first.
INTEL_PAGES = 485320 + 715958 + 430715
SILICON_PAGES = 123456 + 80000 + 5000


@pytest.mark.parametrize("memsize, vm_stat, df, top, expected", [
    pytest.param(
        "34359738368\n", sample("vm_stat.intel.txt"), sample("df-k.bigsur-intel.txt"),
        sample("top-l1.m2.txt") + top_sample(10.5, 3.25, 86.25),
        (13.75, INTEL_PAGES * 4096, 34359738368,
         (488245288 - 228509680) * 1024, 488245288 * 1024),
        id="real-intel-big-sur"),
    pytest.param(
        "17179869184\n", vm_stat_output(page_size=16384),
        df_output(total=994662584, used=20971520, avail=497331292),
        top_output(user=1.0, sys_=1.5, idle=97.5, first=(6.20, 12.60, 81.19)),
        (2.5, SILICON_PAGES * 16384, 17179869184, 497331292 * 1024, 994662584 * 1024),
        id="apple-silicon-16k-pages"),
])
def test_figures_of_real_macs(run, machine, memsize, vm_stat, df, top, expected):
    machine.on("sysctl", ["-n", "hw.memsize"], stdout=memsize)
    machine.on("vm_stat", [], stdout=vm_stat)
    machine.on("df", ["-k", "/"], stdout=df)
    machine.on("top", TOP_ARGS, stdout=top)
    r = run("metrics")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert r.stdout.startswith(TITLE + resource_lines(*expected) + "  Uptime"), r.stdout
