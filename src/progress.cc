// The line is redrawn with a carriage return and blanked with spaces rather
// than terminal control sequences, so it needs nothing from the terminal but
// that it returns to the start of the line.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "text.h"

namespace {

constexpr std::chrono::milliseconds redrawInterval{100};

std::string bytesText(double bytes) {
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", bytes);
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

}  // namespace

std::string progressText(uint64_t received, uint64_t total, std::chrono::nanoseconds elapsed) {
  std::string line = bytesText(static_cast<double>(received));
  if (total > 0) {
    const uint64_t percent = received >= total ? 100 : received * 100 / total;
    line += fmt::format(" of {}  {}%", bytesText(static_cast<double>(total)), percent);
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds >= 0.1)
    line += fmt::format("  {}/s", bytesText(static_cast<double>(received) / seconds));
  return line;
}

TransferProgress::TransferProgress() : shown(::isatty(STDERR_FILENO) == 1) {}

void TransferProgress::update(uint64_t received, uint64_t total) {
  // Until the body starts there is nothing to tell, and the total is not known yet.
  if (!shown || received == 0) return;
  const auto now = Clock::now();
  if (width > 0 && now - drawn < redrawInterval) return;
  drawn = now;
  const std::string line = "  " + progressText(received, total, now - started);
  const size_t lineWidth = text::codePoints(line);
  // A shorter line than the last leaves its tail behind unless it is blanked.
  const size_t blank = width > lineWidth ? width - lineWidth : 0;
  fmt::print(stderr, "\r{}{}", line, std::string(blank, ' '));
  std::fflush(stderr);
  width = std::max(width, lineWidth);
}

void TransferProgress::clear() {
  if (!shown || width == 0) return;
  fmt::print(stderr, "\r{}\r", std::string(width, ' '));
  std::fflush(stderr);
  width = 0;
}
