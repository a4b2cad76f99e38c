// The option parser the commands with flags share (init, run, uninstall). It
// follows one set of rules exactly: one or two dashes, a value as the next word
// or after "=", booleans take a value only after "=", parsing stops at the
// first non-option word or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace options {

// One option: its name (without dashes), help text and where its value goes.
struct Option {
  std::string name;
  std::string help;
  bool isBool = false;
  std::string defaultValue;     // shown as (default "...") for a non-empty string default
  std::string* text = nullptr;  // destination of a string option
  bool* flag = nullptr;         // destination of a boolean option
};

// A named set of options; the name appears in "Usage of <name>:".
struct OptionSet {
  std::string name;
  std::vector<Option> options;

  // Adds a string option; `*dest` is set to `def` at once.
  void addString(std::string* dest, std::string name, std::string def, std::string help);
  // Adds a boolean option; `*dest` is set to false at once.
  void addBool(bool* dest, std::string name, std::string help);
};

// Why parsing ended without a word list: a help request (exit 0) or an error
// (exit 2). `output` is what goes to standard error: the parser's message and
// the usage, or the usage alone.
struct ParseFailure {
  std::string output;
  int exitStatus;
};

// The usage text: "Usage of <name>:\n" and one entry per option, alphabetical.
std::string usage(const OptionSet& set);

// Parses `args`; returns the words left after the options.
std::expected<std::vector<std::string>, ParseFailure> parse(const OptionSet& set,
                                                            const std::vector<std::string>& args);

// For command handlers: parses, or prints the failure's output on standard
// error and ends the process with its status.
std::vector<std::string> parseOrExit(const OptionSet& set, const std::vector<std::string>& args);

}  // namespace options
