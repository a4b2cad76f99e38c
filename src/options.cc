#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "text.h"

namespace options {
namespace {

std::expected<bool, std::string> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::unexpected("parse error");
}

const Option* find(const OptionSet& set, std::string_view name) {
  for (const auto& o : set.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParseFailure failure(const OptionSet& set, const std::string& message) {
  return ParseFailure{message + "\n" + usage(set), 2};
}

}  // namespace

void OptionSet::addString(std::string* dest, std::string optionName, std::string def,
                          std::string help) {
  *dest = def;
  options.push_back(
      Option{std::move(optionName), std::move(help), false, std::move(def), dest, nullptr});
}

void OptionSet::addBool(bool* dest, std::string optionName, std::string help) {
  *dest = false;
  options.push_back(Option{std::move(optionName), std::move(help), true, "", nullptr, dest});
}

std::string usage(const OptionSet& set) {
  std::vector<const Option*> sorted;
  for (const auto& o : set.options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", set.name);
  for (const Option* o : sorted) {
    std::string entry = "  -" + o->name;
    if (!o->isBool) entry += " string";
    // A one-letter boolean fits before the tab stop; everything else wraps.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += o->help;
    if (!o->isBool && !o->defaultValue.empty()) {
      entry += " (default " + text::quote(o->defaultValue) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

std::expected<std::vector<std::string>, ParseFailure> parse(const OptionSet& set,
                                                            const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;  // "--" ends the options
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(failure(set, "bad flag syntax: " + word));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* option = find(set, name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return std::unexpected(ParseFailure{usage(set), 0});
      return std::unexpected(failure(set, "flag provided but not defined: -" + name));
    }
    if (option->isBool) {
      if (!hasValue) {
        *option->flag = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed) {
        return std::unexpected(failure(set, fmt::format("invalid boolean value {} for -{}: {}",
                                                        text::quote(value), name, parsed.error())));
      }
      *option->flag = *parsed;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return std::unexpected(failure(set, "flag needs an argument: -" + name));
      }
      value = args[i++];
    }
    *option->text = value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::vector<std::string> parseOrExit(const OptionSet& set, const std::vector<std::string>& args) {
  auto words = parse(set, args);
  if (!words) {
    std::fputs(words.error().output.c_str(), stderr);
    std::exit(words.error().exitStatus);
  }
  return *words;
}

}  // namespace options
