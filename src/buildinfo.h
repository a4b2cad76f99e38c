// Values fixed when the program is built (set through CMake cache variables).
#pragma once

#include <string>
#include <string_view>

namespace buildinfo {
extern const std::string_view version;           // "dev" unless the build sets one
extern const std::string_view commit;            // "unknown" unless set
extern const std::string_view date;              // "unknown" unless set
extern const std::string_view defaultServerURL;  // control-plane base URL without a trailing slash

// The platform this build runs on, named the way the control plane names
// platforms: always macOS, on the architecture the compiler targets, so that
// an arm64 build never reports itself as an x86-64 one.
inline constexpr std::string_view os = "darwin";
#if defined(__x86_64__)
inline constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(__arm64__)
inline constexpr std::string_view arch = "arm64";
#else
#error "no platform name for this architecture"
#endif
}  // namespace buildinfo

// "dev" for a development build, else "<version> (<commit>)".
std::string versionLine();
