// The daemon's standard logger: "2025/03/07 09:05:01 message\n" on standard
// error in local time. Each line is written with one write so that lines from
// concurrent tasks never interleave. Control characters in the message are
// written escaped, so one message is always one line.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

namespace logging {
// The line as written for a given moment, without the trailing newline (for tests).
std::string formatLine(std::time_t when, std::string_view message);
}  // namespace logging
