// Docker's listing of the managed containers, one JSON object per line, and
// name resolution in it. The first input line is the name typed by the user;
// the rest is the listing.
#include "services.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [name, listing] = fuzz::firstLine(fuzz::asText(data, size));
  const auto list = parseSvcContainers(listing);
  size_t objectLines = 0;
  for (const auto& line : fuzz::lines(listing)) objectLines += line.find('{') != std::string::npos;
  FUZZ_CHECK(list.size() <= objectLines);

  const std::string typed(name);
  auto found = resolveIn(list, typed);
  if (!found) return 0;
  // The match is one of the listed containers, named exactly, with the prefix,
  // or by a prefix of its name.
  bool listed = false;
  for (const auto& c : list) listed = listed || (c.ID == found->ID && c.Names == found->Names);
  FUZZ_CHECK(listed);
  FUZZ_CHECK(found->Names == typed || found->Names == "svc-" + typed ||
             found->Names.starts_with(typed) || found->Names.starts_with("svc-" + typed));
  return 0;
}
