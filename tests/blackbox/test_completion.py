"""velmaron completion: the three scripts, checked by loading them into the real shells and
asking each for the candidates of a command line. Service names come from the fake docker."""

import re
import shlex
import subprocess

import pytest

from conftest import MACOS, find_system_tool
from waiting import HANG

COMMANDS = ["init", "daemon", "run", "services", "logs", "stop", "restart", "exec", "health",
            "metrics", "status", "update", "uninstall", "version", "completion", "help"]
SUBCOMMANDS = ["list", "ls", "start", "stop", "restart", "logs"]
NAMES = ["web", "api"]
DOCKER_PS = ["ps", "-a", "--filter", "name=svc-", "--format", "{{.Names}}"]

ZSH_COMMANDS = {
    "init": "Initialize this device and start the daemon",
    "daemon": "Start the daemon directly",
    "run": "Deploy an app or list available apps",
    "services": "Manage services (list, start, stop, restart, logs)",
    "logs": "View logs for a service",
    "stop": "Stop a running service",
    "restart": "Restart a service",
    "exec": "Run a shell command on this device",
    "health": "Quick health check",
    "metrics": "Show resource usage",
    "status": "Show daemon status",
    "update": "Check for and install updates",
    "uninstall": "Stop daemon and remove service files",
    "version": "Print version info",
    "completion": "Generate shell completions",
    "help": "Show help",
}
FISH_COMMANDS = {
    "init": "Initialize this device", "daemon": "Start the daemon",
    "run": "Deploy an app or list apps", "services": "Manage services",
    "logs": "View service logs", "stop": "Stop a service", "restart": "Restart a service",
    "exec": "Run a shell command", "health": "Quick health check",
    "metrics": "Show resource usage", "status": "Show daemon status",
    "update": "Check for updates", "uninstall": "Remove daemon", "version": "Print version",
    "completion": "Generate completions", "help": "Show help",
}
FISH_SUBCOMMANDS = {
    "list": "List all services", "ls": "List all services", "start": "Start a service",
    "stop": "Stop a service", "restart": "Restart a service", "logs": "View logs",
}


@pytest.fixture
def script(env, run):
    """script(shell) -> the path of the script as the program prints it."""
    def write(shell):
        r = run("completion", shell)
        assert r.returncode == 0 and r.stderr == "", r
        path = env.tmp / ("velmaron." + shell)
        path.write_bytes(r.stdout_bytes)
        return path
    return write


@pytest.fixture
def docker(tools):
    tools.on("docker", DOCKER_PS, stdout="".join("svc-%s\n" % n for n in NAMES))
    return tools


def shell(env, argv, timeout=HANG):
    done = subprocess.run(argv, capture_output=True, text=True, env=env.environment(),
                          cwd=env.home, timeout=timeout)
    assert done.returncode == 0, done
    return done.stdout


def test_usage_and_unsupported_shells(run):
    r = run("completion")
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == ("usage: velmaron completion <bash|zsh|fish>\n"
                        "\n"
                        "Generate shell completion scripts.\n"
                        "\n"
                        "  bash:  source <(velmaron completion bash)\n"
                        "  zsh:   source <(velmaron completion zsh)\n"
                        "  fish:  velmaron completion fish | source\n")
    for word in ("Bash", "powershell", ""):
        r = run("completion", word, "bash")
        assert (r.returncode, r.stdout) == (1, ""), r
        assert r.stderr == "unsupported shell: %s (use bash, zsh, or fish)\n" % word


@pytest.mark.parametrize("shell_name,head,last", [
    ("bash", "# velmaron bash completion\n# Add to ~/.bashrc: source <(velmaron completion bash)\n"
             "\n", "complete -F _velmaron_completions velmaron"),
    ("zsh", "#compdef velmaron\n# velmaron zsh completion\n"
            "# Add to ~/.zshrc: source <(velmaron completion zsh)\n\n", '_velmaron "$@"'),
    ("fish", "# velmaron fish completion\n# Add: velmaron completion fish | source\n"
             "# Or save to: ~/.config/fish/completions/velmaron.fish\n\n",
     "complete -c velmaron -n '__fish_seen_subcommand_from stop restart' -a \"(docker ps -a "
     "--filter name=svc- --format '{{.Names}}' 2>/dev/null | sed 's/^svc-//')\""),
])
def test_each_script_is_fixed_text_with_its_first_and_last_lines(run, shell_name, head, last):
    first = run("completion", shell_name)
    again = run("completion", shell_name, "ignored")
    assert first.returncode == 0 and first.stderr == "", first
    assert first.stdout_bytes == again.stdout_bytes
    assert first.stdout.startswith(head)
    assert first.stdout.endswith("\n" + last + "\n")


def system_shell(name):
    """The shell's program in the system's directories (/bin/zsh and bash 3.2 on macOS)."""
    path = find_system_tool(name)
    if path is None and MACOS:
        pytest.skip("%s is not part of macOS" % name)
    return path


@pytest.mark.parametrize("shell_name,flag", [("zsh", "-n"), ("fish", "--no-execute"),
                                             ("bash", "-n")])
def test_scripts_pass_their_shells_syntax_check(env, script, shell_name, flag):
    shell(env, [system_shell(shell_name), flag, str(script(shell_name))])


# -- bash ---------------------------------------------------------------------

def bash_complete(env, path, words):
    """The candidates bash's completion function offers for `words` (the last is the word
    being completed)."""
    drive = env.tmp / "drive.bash"
    drive.write_text("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_velmaron_completions\n"
                     'printf "%%s\\n" "${COMPREPLY[@]}"\n'
                     % (shlex.quote(str(path)), " ".join(shlex.quote(w) for w in words),
                        len(words) - 1))
    return shell(env, [str(env.sysbin / "bash"), "--norc", "--noprofile", str(drive)]).split()


@pytest.mark.parametrize("words,expected", [
    (["velmaron", ""], COMMANDS),
    (["velmaron", "st"], ["stop", "status"]),
    (["velmaron", "services", ""], SUBCOMMANDS),
    # Chosen by the previous word alone: after "services stop" come names, not subcommands.
    (["velmaron", "services", "stop", ""], NAMES),
    (["velmaron", "services", "start", "w"], ["web"]),
    (["velmaron", "stop", ""], NAMES),
    (["velmaron", "restart", "a"], ["api"]),
    (["velmaron", "logs", ""], ["--tail", "--follow", "--since", "--grep"]),
    (["velmaron", "logs", "--f"], ["--follow"]),
    (["velmaron", "logs", "web", ""], []),
    (["velmaron", "init", ""], ["--token", "--agree-to-terms"]),
    (["velmaron", "update", ""], ["--allow-downgrade", "--rollback"]),
    (["velmaron", "update", "--r"], ["--rollback"]),
    (["velmaron", "run", ""], ["-p"]),
    (["velmaron", "completion", ""], ["bash", "zsh", "fish"]),
    (["velmaron", "health", ""], ["--json"]),
    (["velmaron", "metrics", "--j"], ["--json"]),
    (["velmaron", "status", ""], ["--json"]),
    (["velmaron", "services", "--"], ["--json"]),
    (["velmaron", "services", "ls", ""], ["--json"]),
    (["velmaron", "exec", ""], []),
])
def test_bash_offers_by_the_previous_word(env, script, docker, words, expected):
    assert bash_complete(env, script("bash"), words) == expected
    if expected == NAMES:
        assert docker.calls("docker") == [DOCKER_PS]


def test_bash_offers_no_names_without_docker(env, script, tools):
    tools.remove("docker")
    assert bash_complete(env, script("bash"), ["velmaron", "stop", ""]) == []


def test_bash_registers_the_function(env, script):
    out = shell(env, [str(env.sysbin / "bash"), "--norc", "--noprofile", "-c",
                      "source %s; complete -p velmaron" % shlex.quote(str(script("bash")))])
    assert out == "complete -F _velmaron_completions velmaron\n"


# -- zsh ----------------------------------------------------------------------

# Drives an interactive zsh on a pseudo-terminal: loads the completion system and the script
# the way the script's own comment says (source), presses Tab after the command line, and
# prints every candidate the completion adds as "<<word|display>>".
ZSH_CAPTURE = r"""
setopt extendedglob
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''"
zpty -w z "autoload -U compinit; compinit -u -D"
zpty -w z "source ${(q)1}"
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits __dscr
  if (( $@[(I)-d] )); then __dscr=( "${(@P)${@[$[${@[(i)-d]}+1]]}}" ); fi
  builtin compadd -A __hits "$@"
  local i; for i in {1..$#__hits}; do print -r -- "<<$__hits[i]|${__dscr[i]}>>"; done
}'
zpty -w z "bindkey '^I' complete-word"
zpty -w z "_done() { print -r -- '<<END>>'; zle accept-line }; zle -N _done; bindkey '^X' _done"
zpty -w z "print '<<READY''>>'"
local line
while zpty -r z line; do [[ $line == *'<<READY>>'* ]] && break; done
zpty -n -w z "$2"$'\t'
zpty -n -w z $'\C-X'
while zpty -r z line; do
  [[ $line == *'<<END>>'* ]] && break
  [[ $line == (#b)*'<<'([^\>]#)'>>'* ]] && print -r -- $match[1]
done
zpty -d z
"""


def zsh_complete(env, path, line):
    """{candidate: description} that zsh offers after `line`."""
    env.link_tool("zsh")  # the capture starts an interactive zsh from PATH
    capture = env.tmp / "capture.zsh"
    capture.write_text(ZSH_CAPTURE)
    out = shell(env, [system_shell("zsh"), "-f", str(capture), str(path), line])
    offered = {}
    for entry in out.splitlines():
        word, _, display = entry.partition("|")
        if word:
            offered[word] = display.partition("-- ")[2].strip()
    return offered


def test_zsh_offers_the_commands_with_their_descriptions(env, script):
    assert zsh_complete(env, script("zsh"), "velmaron ") == ZSH_COMMANDS


@pytest.mark.parametrize("line,expected", [
    ("velmaron services ", SUBCOMMANDS),
    # The command word decides: after "services stop" the subcommands come again.
    ("velmaron services stop ", SUBCOMMANDS),
    ("velmaron stop ", NAMES),
    ("velmaron restart ", NAMES),
    ("velmaron start ", NAMES),
    ("velmaron completion ", ["bash", "zsh", "fish"]),
    ("velmaron run ", []),
])
def test_zsh_offers_by_the_command_word(env, script, docker, line, expected):
    assert sorted(zsh_complete(env, script("zsh"), line)) == sorted(expected)


@pytest.mark.parametrize("line,expected", [
    ("velmaron logs -", {"--tail": "Number of lines", "--follow": "Follow log output",
                         "--since": "Show logs since timestamp",
                         "--grep": "Filter logs by pattern"}),
    ("velmaron init -", {"--token": "Setup token",
                         "--agree-to-terms": "Agree to terms of service"}),
    ("velmaron update -", {"--allow-downgrade": "Install an older announced version",
                           "--rollback": "Put back the program the last update replaced"}),
    ("velmaron status -", {"--json": "Print the report as JSON"}),
    ("velmaron metrics --", {"--json": "Print the report as JSON"}),
    ("velmaron services -", {"--json": "Print the list as JSON"}),
])
def test_zsh_offers_the_options(env, script, line, expected):
    assert zsh_complete(env, script("zsh"), line) == expected


def test_zsh_offers_no_names_without_docker(env, script, tools):
    tools.remove("docker")
    assert zsh_complete(env, script("zsh"), "velmaron stop ") == {}
    assert tools.calls() == []


# -- fish ---------------------------------------------------------------------

def fish_complete(env, path, line):
    """{candidate: description} that fish offers after `line`."""
    out = shell(env, ["/usr/bin/fish", "--no-config", "-c",
                      "source %s; complete -C %s" % (shlex.quote(str(path)), shlex.quote(line))])
    return dict((entry.split("\t") + [""])[:2] for entry in out.splitlines())


@pytest.mark.parametrize("line,expected", [
    ("velmaron ", FISH_COMMANDS),
    ("velmaron services ", FISH_SUBCOMMANDS),
    # Only stop and restart anywhere on the line bring the names.
    ("velmaron services start ", FISH_SUBCOMMANDS),
    ("velmaron services stop ", dict(FISH_SUBCOMMANDS, web="", api="")),
    ("velmaron stop ", {"web": "", "api": ""}),
    ("velmaron restart web ", {"web": "", "api": ""}),
    ("velmaron logs --", {"--tail": "Number of lines", "--follow": "Follow output",
                          "--since": "Show logs since", "--grep": "Filter pattern"}),
    ("velmaron init --", {"--token": "Setup token", "--agree-to-terms": "Agree to terms"}),
    ("velmaron update --", {"--allow-downgrade": "Install an older version",
                            "--rollback": "Put back the previous program"}),
    ("velmaron completion ", {"bash": "Shell type", "zsh": "Shell type", "fish": "Shell type"}),
    ("velmaron health ", {}),
    ("velmaron health --", {"--json": "Print as JSON"}),
    ("velmaron services list --", {"--json": "Print as JSON"}),
])
def test_fish_offers_by_the_words_on_the_line(env, script, docker, line, expected):
    assert fish_complete(env, script("fish"), line) == expected


# -- names from a hostile engine ------------------------------------------------

HOSTILE = "x$(touch owned)`touch owned2`*"


def offered_lines(env, path, words):
    drive = env.tmp / "drive.bash"
    drive.write_text("source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_velmaron_completions\n"
                     'printf "%%s\\n" "${COMPREPLY[@]}"\n'
                     % (shlex.quote(str(path)), " ".join(shlex.quote(w) for w in words),
                        len(words) - 1))
    return shell(env, [str(env.sysbin / "bash"), "--norc", "--noprofile", str(drive)])


@pytest.mark.parametrize("shell_name", ["bash", "zsh", "fish"])
def test_names_are_offered_as_they_are_and_never_run(env, script, tools, shell_name):
    tools.on("docker", DOCKER_PS, stdout="svc-%s\nsvc-web\n" % HOSTILE)
    path = script(shell_name)
    if shell_name == "bash":
        assert offered_lines(env, path, ["velmaron", "stop", ""]) == HOSTILE + "\nweb\n"
        assert offered_lines(env, path, ["velmaron", "stop", "x$("]) == HOSTILE + "\n"
        assert offered_lines(env, path, ["velmaron", "stop", "*"]) == "\n"
    elif shell_name == "zsh":
        # zsh offers the name quoted for the command line, each special character escaped.
        words = zsh_complete(env, path, "velmaron stop ")
        offered = sorted(re.sub(r"\\(.)", r"\1", w) for w in words)
        assert offered == sorted([HOSTILE, "web"])
    else:
        assert fish_complete(env, path, "velmaron stop ") == {HOSTILE: "", "web": ""}
    assert not (env.home / "owned").exists() and not (env.home / "owned2").exists()
