// Failures as values: an error carries its message and, when it wraps another
// error, that cause. Messages already include the cause's text where the format
// asks for it, so printing an error is printing its message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

struct Error {
  std::string message;                 // the whole text, as shown after "error: "
  std::shared_ptr<const Error> cause;  // the wrapped error, if any
};

// An operation's result: a value of T, or the error that prevented it.
template <typename T = void>
using Result = std::expected<T, Error>;

// A new error with a formatted message.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), nullptr};
}

// A new error whose message is formatted (usually embedding the cause's
// message) and which keeps `cause` as its wrapped error.
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...),
               std::make_shared<const Error>(cause)};
}

// The error of a failed system call: "<what>: <the system's reason>", from errno.
Error sysError(std::string_view what, int errnum);

// Lets an Error stand in format arguments as its message (%v and %w).
template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
  auto format(const Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
