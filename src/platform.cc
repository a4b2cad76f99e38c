#include "platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(errorf("$HOME is not defined"));
  return std::string(home);
}

std::string hostName() {
  char buf[256] = {};  // HOST_NAME_MAX is not defined everywhere; 255 is the POSIX limit
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && !b.empty()) joined += '/';
  joined += b;
  std::string clean;
  clean.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace platform
