#include "printable.h"

#include <gtest/gtest.h>

TEST(Printable, EscapesWhatCanDriveATerminal) {
  const struct {
    std::string in, out;
  } cases[] = {
      // Ordinary text, quotes and backslashes included, is untouched.
      {"svc-web nginx:1.25 \"a\\b\"", "svc-web nginx:1.25 \"a\\b\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x80 \xc2\xa0"},
      // A forged log line and a window title.
      {"c1\n2025/03/07 09:05:01 fake", "c1\\n2025/03/07 09:05:01 fake"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\a"},
      {"\t\r\v\f\b\x01\x7f", "\\t\\r\\v\\f\\b\\x01\\x7f"},
      // C1 controls as characters and as stray bytes; other stray bytes stay.
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"\x9b"
       "2J\xff",
       "\\x9b2J\xff"},
      // Bidirectional overrides and isolates, and their neighbours that stay.
      {"\xe2\x80\xae"
       "evil",
       "\\u202eevil"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}
