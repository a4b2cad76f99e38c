// The daemon's standard logger: "2025/03/07 09:05:01 message\n" on standard
// error in local time. Each line is written with one write so that lines from
// concurrent tasks never interleave. Control characters in the message are
// written escaped, so one message is always one line. Every text or error
// given to logf is cut to maxPieceBytes, so no line grows with what it quotes.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "error.h"

void logLine(std::string_view message);

namespace logging {

// The most a log line shows of one text it quotes (an ID, a type, a server's
// error or reason phrase), counted in its escaped form. One command ID of
// 15 MB wrote two 60 MB lines, and three polls pushed the log's history out of
// both files: the rotation bounds files, not lines. Cost: a long text of our
// own (a path, a long URL in the clear-text warning) is cut as well.
inline constexpr size_t maxPieceBytes = 256;

// `s` escaped and cut to maxPieceBytes with "…(N bytes)" giving its length.
std::string piece(std::string_view s);

// A logf argument as the line shows it: texts and errors as their piece,
// numbers and flags as they are.
template <typename T>
auto bounded(const T& arg) {
  if constexpr (std::is_same_v<T, Error>) {
    return piece(arg.message);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return piece(arg);
  } else {
    static_assert(std::is_arithmetic_v<T>, "logf shows texts, errors and numbers");
    return arg;
  }
}

// The checked format's text. fmt 10 gave format_string get(); fmt 12.2
// deprecates the conversion that older fmt (Debian's 9.1) offers alone.
template <typename Format>
fmt::string_view text(const Format& format) {
#if FMT_VERSION >= 100000
  return format.get();
#else
  return fmt::string_view(format);
#endif
}

}  // namespace logging

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  auto shown = std::make_tuple(logging::bounded(args)...);
  logLine(std::apply(
      [&](auto&... pieces) {
        return fmt::vformat(logging::text(format), fmt::make_format_args(pieces...));
      },
      shown));
}

namespace logging {
// The line as written for a given moment, without the trailing newline (for tests).
std::string formatLine(std::time_t when, std::string_view message);

// The lines of one kind that one batch of outside input (a poll answer) can
// ask for by the thousand: the first `named` get a line of their own, the rest
// are only counted, for one line that sums them up. Rotation bounds files, not
// how fast they fill: a control plane listing the same 10,000 commands on
// every poll wrote a line for each, 1.7 MB per poll, and pushed the history
// out of both files within 70 s. Counted from any thread.
class Tally {
 public:
  explicit Tally(size_t named) : named_(named) {}
  // Counts one more; true while it is among the first `named`.
  bool named() { return count_.fetch_add(1) < named_; }
  // How many were counted beyond the named ones.
  size_t rest() const {
    const size_t n = count_.load();
    return n > named_ ? n - named_ : 0;
  }

 private:
  const size_t named_;
  std::atomic<size_t> count_{0};
};
}  // namespace logging
