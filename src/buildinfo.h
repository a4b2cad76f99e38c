// Values fixed when the program is built (set through CMake cache variables).
#pragma once

#include <string>
#include <string_view>

namespace buildinfo {
extern const std::string_view version;           // "dev" unless the build sets one
extern const std::string_view commit;            // "unknown" unless set
extern const std::string_view date;              // "unknown" unless set
extern const std::string_view defaultServerURL;  // control-plane base URL without a trailing slash
}  // namespace buildinfo

// "dev" for a development build, else "<version> (<commit>)".
std::string versionLine();
