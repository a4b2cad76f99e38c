"""The command front end: choosing the command, usage, version, unknown words."""

import pytest

USAGE = (
    "velmaron — edge device daemon for the Velmaron control plane\n"
    "\n"
    "Usage:\n"
    "  velmaron <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  init        Initialize this device and start the daemon\n"
    "  daemon      Start the daemon directly (heartbeat + command execution)\n"
    "  run         Deploy an app to this device (or list available apps)\n"
    "  services    List, start, stop, restart, and view logs for services\n"
    "  logs        View logs for a service (shorthand for services logs)\n"
    "  stop        Stop a running service\n"
    "  restart     Restart a service\n"
    "  exec        Run a shell command on this device\n"
    "  health      Quick health check — system resources and service status\n"
    "  metrics     Show CPU, memory, disk usage and container resources\n"
    "  status      Show daemon status, device ID, and config info\n"
    "  update      Check for and install the latest version\n"
    "  uninstall   Stop daemon and remove service files (keeps config by default)\n"
    "  completion  Generate shell completion scripts (bash, zsh, fish)\n"
    "  version     Print version and build info\n"
    "\n"
    "Initialize a device (opens browser for authorization):\n"
    "  velmaron init\n"
    "\n"
    "Initialize a device (headless — with setup token from dashboard):\n"
    "  velmaron init --token <setup-token> --agree-to-terms\n"
    "\n"
    "Initialize a device (automated — piped config from control plane):\n"
    "  echo '{\"server_url\":\"...\",\"device_id\":\"...\",\"token\":\"...\"}' | velmaron init\n"
    "\n"
    "Run the daemon manually:\n"
    "  velmaron daemon\n"
    "\n"
    "Version: dev\n"
).encode("utf-8")

VERSION = b"velmaron dev (unknown) built unknown\n"


def assert_home_untouched(env):
    # The front end alone must not create ~/.velmaron or anything else.
    assert sorted(p.name for p in env.home.iterdir()) == []


def test_no_argument_prints_usage_on_stdout_and_fails(env, run):
    r = run()
    assert (r.returncode, r.stdout_bytes, r.stderr_bytes) == (1, USAGE, b"")
    assert_home_untouched(env)


@pytest.mark.parametrize("args", [["help"], ["--help"], ["-h"], ["help", "init"], ["-h", "-v"]])
def test_help_words_print_usage_and_succeed(env, run, args):
    r = run(*args)
    assert (r.returncode, r.stdout_bytes, r.stderr_bytes) == (0, USAGE, b"")
    assert_home_untouched(env)


@pytest.mark.parametrize("args", [["version"], ["--version"], ["-v"], ["version", "--json"]])
def test_version_words_print_build_identity(env, run, args):
    r = run(*args)
    assert (r.returncode, r.stdout_bytes, r.stderr_bytes) == (0, VERSION, b"")
    assert_home_untouched(env)


# (argument as passed, its %q form). Words are matched exactly and case-sensitively, so near
# misses of real commands are unknown too; the quoting follows Go's %q: printable Unicode kept,
# short escapes for \a \b \f \n \r \t \v, \xNN for other control bytes and for each byte of
# invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points.
UNKNOWN = [
    ("Help", '"Help"'),
    ("-help", '"-help"'),
    ("HELP", '"HELP"'),
    ("--Version", '"--Version"'),
    ("-V", '"-V"'),
    ("Init", '"Init"'),
    ("hel", '"hel"'),
    ("helpx", '"helpx"'),
    (" help", '" help"'),
    ("help ", '"help "'),
    ("", '""'),
    ("stop\x01", '"stop\\x01"'),
    ("a\x7fb", '"a\\x7fb"'),
    ("tab\there", '"tab\\there"'),
    ("line\nbreak", '"line\\nbreak"'),
    ("bell\a", '"bell\\a"'),
    ("v\v\f\b\r", '"v\\v\\f\\b\\r"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ("café", '"café"'),
    ("😀", '"😀"'),
    ("—help", '"—help"'),
    ("nb\u00a0sp", '"nb\\u00a0sp"'),
    ("zw\u200bsp", '"zw\\u200bsp"'),
    ("beam\U0001d173", '"beam\\U0001d173"'),
    (b"\xff", '"\\xff"'),
    (b"a\xe2\x82", '"a\\xe2\\x82"'),
    (b"\xc0\xaf", '"\\xc0\\xaf"'),
    (b"\xed\xa0\x80", '"\\xed\\xa0\\x80"'),
]


@pytest.mark.parametrize("word,quoted", UNKNOWN, ids=[repr(w) for w, _ in UNKNOWN])
def test_unknown_command_is_quoted_on_stderr(env, run, word, quoted):
    r = run(word)
    expected = "error: unknown command %s\n\nRun 'velmaron help' for usage.\n" % quoted
    assert (r.returncode, r.stdout_bytes, r.stderr_bytes) == (1, b"", expected.encode("utf-8"))
    assert_home_untouched(env)


@pytest.mark.parametrize("command,usage", [
    ("logs", "usage: velmaron logs <name> [--tail N] [--follow]\n"),
    ("stop", "usage: velmaron stop <name>\n"),
    ("restart", "usage: velmaron restart <name>\n"),
])
def test_service_shorthands_need_a_name(env, run, command, usage):
    r = run(command)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage)
    assert_home_untouched(env)
