// Text that comes from outside (the control plane, Docker, a tool, a file) made
// safe to print on a terminal or in a log line: a name or a reason phrase must
// not be able to move the cursor, set the window title, write the clipboard,
// forge a log line or reverse what follows it.
#pragma once

#include <string>
#include <string_view>

// `s` with C0 controls, DEL, C1 controls (as characters or as stray bytes) and
// the bidirectional embedding, override and isolate characters (U+202A–U+202E,
// U+2066–U+2069) written as escapes the way %q writes them (\n, \x1b, \u009b,
// \u202e), without quotes. Everything else, backslashes and quotes included,
// is left byte for byte as it is.
std::string printable(std::string_view s);
