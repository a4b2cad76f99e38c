#include "exec.h"

#include <cstdio>

#include <fmt/format.h>

#include "process.h"

int cmdExec(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(
        "usage: velmaron exec <command>\n"
        "  Example: velmaron exec 'docker ps'\n"
        "  Example: velmaron exec 'free -h'\n",
        stderr);
    return 1;
  }
  // Joined without quoting on purpose: the shell splits the line again, so
  // `exec echo a b` and `exec 'echo a b'` run the same command.
  std::string line = args[0];
  for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
  proc::Program program;
  program.argv = {"sh", "-c", line};
  program.in = proc::In::Inherit;
  program.out = proc::Out::Inherit;
  program.err = proc::Out::Inherit;
  auto ended = proc::run(program);
  if (!ended) {
    fmt::print(stderr, "error: {}\n", ended.error());
    return 1;
  }
  // A shell ended by a signal has no status of its own to pass on.
  if (ended->termSignal != 0) return 255;
  return ended->exitStatus;
}
