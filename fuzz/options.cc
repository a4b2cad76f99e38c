// The flag parser on argument lists cut from the input, one word per line.
#include <algorithm>

#include "check.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::lines(fuzz::asText(data, size));

  // A set like the commands': string options with and without defaults, long
  // and one-letter booleans.
  std::string token, server, name;
  bool force = false, verbose = false;
  options::OptionSet set{"init", {}};
  set.addString(&token, "token", "", "enrolment token");
  set.addString(&server, "server", "https://control.example", "control-plane URL");
  set.addString(&name, "n", "", "device name");
  set.addBool(&force, "force", "enrol again");
  set.addBool(&verbose, "v", "verbose output");

  const std::string usage = options::usage(set);
  auto words = options::parse(set, args);
  if (!words) {
    const auto& failure = words.error();
    FUZZ_CHECK(failure.exitStatus == 0 || failure.exitStatus == 2);
    if (failure.exitStatus == 0) {
      FUZZ_CHECK(failure.output == usage);
    } else {
      FUZZ_CHECK(failure.output.size() > usage.size());
      FUZZ_CHECK(failure.output.ends_with("\n" + usage));
    }
    return 0;
  }

  // What is left is a tail of the arguments, and it begins where the options
  // end: at a word that is no option, or just after "--".
  FUZZ_CHECK(words->size() <= args.size());
  const size_t k = args.size() - words->size();
  FUZZ_CHECK(std::equal(words->begin(), words->end(), args.begin() + static_cast<long>(k)));
  if (!words->empty()) {
    const std::string& first = words->front();
    FUZZ_CHECK(first.size() < 2 || first[0] != '-' || (k > 0 && args[k - 1] == "--"));
  }

  // Every string value came from the arguments or is the default.
  auto fromArgs = [&](const std::string& value, const std::string& def) {
    if (value == def) return true;
    return std::any_of(args.begin(), args.begin() + static_cast<long>(k),
                       [&](const auto& a) { return a == value || a.ends_with("=" + value); });
  };
  FUZZ_CHECK(fromArgs(token, ""));
  FUZZ_CHECK(fromArgs(server, "https://control.example"));
  FUZZ_CHECK(fromArgs(name, ""));
  return 0;
}
