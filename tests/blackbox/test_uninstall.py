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


def without_override(env, command):
    """Runs the command where a read-only folder protects its entries: root deletes anything,
    so as root the capability to override permissions is dropped first."""
    prefix = "/usr/bin/setpriv --bounding-set -dac_override,-dac_read_search " \
        if os.geteuid() == 0 else ""
    return env.sh(prefix + command)


# What uninstall could not remove is named on its own error line and the exit status is 1, after
# everything else was done: a property list left behind is loaded again at the next login, a
# configuration left behind keeps the device's key and token.
@pytest.mark.parametrize("locked,args,stdout,error", [
    ("Library/LaunchAgents", "",
     "Stopping velmaron daemon...\n"
     "Config preserved. Use --remove-config to delete ~/.velmaron/\n",
     "error: could not remove the launch agent's property list "
     "{home}/Library/LaunchAgents/com.velmaron.daemon.plist: Permission denied\n"),
    (".velmaron/locked", "--remove-config",
     "Stopping velmaron daemon...\n"
     "  Launchd service removed\n",
     "error: could not remove the configuration {home}/.velmaron: "),
    ("Library/LaunchAgents", "--remove-config",
     "Stopping velmaron daemon...\n"
     "Config removed: {home}/.velmaron\n",
     "error: could not remove the launch agent's property list "
     "{home}/Library/LaunchAgents/com.velmaron.daemon.plist: Permission denied\n"),
])
def test_what_cannot_be_removed_is_an_error_after_the_rest_is_done(env, tools, installed, locked,
                                                                    args, stdout, error):
    folder = env.home / locked
    folder.mkdir(exist_ok=True)
    (folder / "file").write_text("x")
    os.chmod(folder, 0o555)
    try:
        r = without_override(env, '"%s" uninstall %s' % (env.binary, args))
    finally:
        os.chmod(folder, 0o755)
    assert r.returncode == 1, r
    assert r.stdout == stdout.format(home=env.home), r
    assert r.stderr.startswith(error.format(home=env.home)), r
    assert r.stderr.count("\n") == 1, r
    assert (folder / "file").exists()
    # launchd was still asked to let go of the agent
    assert tools.calls("launchctl") == [["bootout", "gui/%d" % os.getuid(), str(installed)]]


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


def test_a_machine_never_enrolled_is_left_without_a_configuration_folder(env, run, tools):
    r = run("uninstall")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert not (env.home / ".velmaron").exists()
