// The configuration piped to `init`: only the first JSON value counts, and
// whatever follows it is ignored. Text that is one whole valid configuration
// decodes the same way either way.
#include "check.h"
#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::asText(data, size));
  auto first = decodeConfig(text, true);
  auto whole = decodeConfig(text, false);
  if (whole) {
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(encodeConfig(*first) == encodeConfig(*whole));
  }
  if (first) {
    // The record written back is a whole configuration on its own.
    const std::string encoded = encodeConfig(*first);
    auto reread = decodeConfig(encoded + "\n{\"token\":\"ignored\"}", true);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(encodeConfig(*reread) == encoded);
  }
  return 0;
}
