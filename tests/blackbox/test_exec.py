"""velmaron exec: one sh -c line on the caller's terminal, its status passed on."""

import pytest


def test_no_command_prints_the_usage_and_starts_no_shell(env, run):
    env.write_tool("sh", "#!/bin/dash\necho started >&2\n")  # would show if a shell ran
    r = run("exec")
    assert r.returncode == 1, r
    assert r.stdout == ""
    assert r.stderr == ("usage: velmaron exec <command>\n"
                        "  Example: velmaron exec 'docker ps'\n"
                        "  Example: velmaron exec 'free -h'\n")


@pytest.mark.parametrize("words,status,out,err", [
    (["exit 7"], 7, "", ""),
    (["true"], 0, "", ""),
    # The words are joined and split again by the shell, so both spellings agree, and spaces
    # inside one word are not kept.
    (["echo", "a", "b"], 0, "a b\n", ""),
    (["echo a b"], 0, "a b\n", ""),
    (["echo", "x", "a  b"], 0, "x a b\n", ""),
    (["echo", "", "z"], 0, "z\n", ""),
    (["echo out; echo err >&2; exit 3"], 3, "out\n", "err\n"),
    # A shell ended by a signal has no status of its own.
    (["kill -KILL $$"], 255, "", ""),
])
def test_the_shell_runs_the_joined_line(run, words, status, out, err):
    r = run("exec", *words)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err), r


def test_standard_input_is_the_callers(run):
    r = run("exec", "read x; echo got $x", input="hello\n")
    assert (r.returncode, r.stdout) == (0, "got hello\n"), r


def test_a_shell_that_cannot_be_started(env, run):
    env.remove_tool("sh")
    r = run("exec", "true")
    assert r.returncode == 1, r
    assert r.stdout == ""
    assert r.stderr.startswith("error: ") and r.stderr.count("\n") == 1, r
    assert "sh" in r.stderr
