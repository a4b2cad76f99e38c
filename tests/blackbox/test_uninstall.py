"""velmaron uninstall: the launch agent off the machine, the configuration only on request."""

import os

import pytest

KEPT = ("Stopping velmaron daemon...\n"
        "  Launchd service removed\n"
        "Config preserved. Use --remove-config to delete ~/.velmaron/\n"
        "Uninstall complete.\n")


@pytest.fixture
def installed(env, tools):
    """An enrolled machine: configuration, property list and daemon logs in place; launchctl
    answers noisily and fails, as it does when nothing is loaded."""
    env.write_config(server_url="http://cp.test", device_id="d1")
    plist = env.home / "Library" / "LaunchAgents" / "com.velmaron.daemon.plist"
    plist.parent.mkdir(parents=True)
    plist.write_text("<plist/>")
    logs = env.home / "Library" / "Logs" / "velmaron"
    logs.mkdir(parents=True)
    (logs / "velmaron.err.log").write_text("2025/03/07 09:05:01 daemon started\n")
    tools.on("launchctl", stdout="launchctl says\n", stderr="Boot-out failed: 5\n", exit=5)
    return plist


def test_twice_in_a_row_gives_the_same_lines(env, run, tools, installed):
    for _ in range(2):
        r = run("uninstall")
        assert (r.returncode, r.stdout, r.stderr) == (0, KEPT, ""), r
    assert not installed.exists()
    bootout = ["bootout", "gui/%d" % os.getuid(), str(installed)]
    assert tools.calls("launchctl") == [bootout, bootout]
    assert (env.home / ".velmaron" / "config.json").exists()
    assert (env.home / "Library" / "Logs" / "velmaron" / "velmaron.err.log").exists()


def test_remove_config_deletes_the_whole_directory(env, run, installed):
    extra = env.home / ".velmaron" / "keys" / "old.pem"
    extra.parent.mkdir()
    extra.write_text("secret")
    r = run("uninstall", "--remove-config")
    assert r.returncode == 0, r
    assert r.stdout == ("Stopping velmaron daemon...\n"
                        "  Launchd service removed\n"
                        "Config removed: %s/.velmaron\n"
                        "Uninstall complete.\n" % env.home)
    assert r.stderr == ""
    assert not (env.home / ".velmaron").exists()
    assert (env.home / "Library" / "Logs" / "velmaron" / "velmaron.err.log").exists()


def test_a_configuration_that_cannot_be_deleted_is_not_reported_removed(env, installed):
    locked = env.home / ".velmaron" / "locked"
    locked.mkdir()
    (locked / "file").write_text("x")
    os.chmod(locked, 0o555)
    try:
        # root deletes anything; without the capability to override permissions it does not.
        prefix = "/usr/bin/setpriv --bounding-set -dac_override,-dac_read_search " \
            if os.geteuid() == 0 else ""
        r = env.sh(prefix + '"%s" uninstall --remove-config' % env.binary)
    finally:
        os.chmod(locked, 0o755)
    assert r.returncode == 0, r
    assert r.stdout == ("Stopping velmaron daemon...\n"
                        "  Launchd service removed\n"
                        "Uninstall complete.\n")
    assert r.stderr.startswith("warning: could not remove %s/.velmaron: " % env.home), r
    assert r.stderr.count("\n") == 1, r
    assert (locked / "file").exists()


@pytest.mark.parametrize("args,stdout", [
    ([], "Stopping velmaron daemon...\n"
         "Config preserved. Use --remove-config to delete ~/.velmaron/\n"
         "Uninstall complete.\n"),
    (["--remove-config"], "Stopping velmaron daemon...\nUninstall complete.\n"),
])
def test_without_a_home_directory_only_the_frame_is_printed(run, tools, args, stdout):
    r = run("uninstall", *args, extra_env={"HOME": None})
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, ""), r
    assert tools.calls("launchctl") == []


# Which names count as an update's leftovers: test_update.py, test_stale_temporary_files_are_removed.
def test_what_an_update_kept_or_left_goes_and_the_program_stays(env, run, installed):
    binary = env.install_binary()
    kept = binary.parent / "velmaron.previous"
    kept.write_bytes(b"the program an update replaced")
    temporary = binary.parent / "velmaron.update-0123456789abcdef"  # from a killed update
    temporary.write_bytes(b"x")
    for _ in range(2):  # and again with nothing left to remove
        r = run("uninstall", binary=binary)
        assert (r.returncode, r.stdout, r.stderr) == (0, KEPT, ""), r
    assert not kept.exists() and not temporary.exists()
    assert binary.exists()


USAGE = "Usage of uninstall:\n  -remove-config\n    \tAlso remove ~/.velmaron/ config directory\n"


@pytest.mark.parametrize("args,status,stderr", [
    (["--force"], 2, "flag provided but not defined: -force\n" + USAGE),
    (["--remove-config=maybe"], 2,
     'invalid boolean value "maybe" for -remove-config: parse error\n' + USAGE),
    (["-h"], 0, USAGE),
])
def test_flag_errors_and_help(env, run, tools, installed, args, status, stderr):
    r = run("uninstall", *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", stderr), r
    assert tools.calls("launchctl") == []
    assert installed.exists() and (env.home / ".velmaron" / "config.json").exists()
