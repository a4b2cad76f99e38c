"""The search path every command starts with: launchd gives its jobs only the system's
directories, so the places Docker Desktop keeps `docker` are added after them: on Linux only
$HOME/.docker/bin; an Apple build adds Homebrew's directories before it and Docker Desktop's
own after it, each where it exists."""

import os

import pytest

from conftest import MACOS


def apple_dirs(names):
    """":dir" for each directory an Apple build adds here (none on Linux)."""
    return "".join(":" + d for d in names if MACOS and os.path.isdir(d))


BREW = apple_dirs(["/usr/local/bin", "/opt/homebrew/bin"])
APP = apple_dirs(["/Applications/Docker.app/Contents/Resources/bin"])


def docker_under_home(env):
    bin_dir = env.home / ".docker" / "bin"
    bin_dir.mkdir(parents=True)
    docker = bin_dir / "docker"
    docker.write_text("#!/bin/sh\necho \"home docker $*\" >&2\n")
    docker.chmod(0o755)
    return bin_dir


def test_docker_in_the_home_is_found_by_the_program_and_its_children(env, run, tools):
    if any(os.access(d + "/docker", os.X_OK) for d in BREW.split(":")[1:]):
        pytest.skip("this Mac has a docker in Homebrew's directories, which come first")
    tools.remove("docker")
    bin_dir = docker_under_home(env)
    r = run("health")
    assert (r.returncode, r.stdout.endswith("Services: none deployed\n")) == (0, True), r
    r = run("exec", "echo $PATH; docker version")
    assert r.returncode == 0, r
    assert r.stdout == "%s:%s%s:%s%s\n" % (env.fakebin, env.sysbin, BREW, bin_dir, APP)
    assert r.stderr == "home docker version\n"


@pytest.mark.parametrize("path, want, found", [
    # Already on the path: its place there wins, it is not added twice.
    ("{bin}:{fakes}:{sys}", "{bin}:{fakes}:{sys}{brew}{app}", "{bin}"),
    ("{fakes}:{bin}:{sys}", "{fakes}:{bin}:{sys}{brew}{app}", "{fakes}"),
    # Added last: a docker earlier on the path wins over the one in the home.
    ("{fakes}:{sys}", "{fakes}:{sys}{brew}:{bin}{app}", "{fakes}"),
])
def test_existing_path_keeps_its_order(env, run, path, want, found):
    names = dict(bin=docker_under_home(env), fakes=env.fakebin, sys=env.sysbin, brew=BREW,
                 app=APP)
    env.vars["PATH"] = path.format(**names)
    r = run("exec", "echo $PATH; command -v docker")
    assert r.returncode == 0, r
    assert r.stdout == "%s\n%s/docker\n" % (want.format(**names), found.format(**names))


def test_nothing_is_added_for_a_directory_that_does_not_exist(env, run):
    r = run("exec", "echo $PATH")
    assert r.stdout == "%s:%s%s%s\n" % (env.fakebin, env.sysbin, BREW, APP)
