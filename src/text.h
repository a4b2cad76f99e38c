// Text rules shared by every report: quoting, widths in code points, column
// alignment, compact durations and the lenient number reading of tool output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// What decodeRune gives for a byte that does not begin a valid sequence.
inline constexpr char32_t invalidRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; sets `size` to its length. Invalid or
// overlong sequences and surrogates give invalidRune with size 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& size);

// The text in double quotes with backslash escapes for double quote, backslash
// and non-printable characters (\n, \t, \x00, \u00a0, ...), invalid UTF-8
// bytes as \xNN. Used for %q.
std::string quote(std::string_view s);

// Number of Unicode code points (invalid bytes count one each).
size_t codePoints(std::string_view s);

// Code points that show on a terminal: ANSI colour sequences (ESC [ ... m) count nothing.
size_t visibleWidth(std::string_view s);

// `s` followed by spaces up to `width` visible characters (never cut).
std::string padRight(std::string_view s, size_t width);

// Spaces up to `width` visible characters, then `s` (never cut).
std::string padLeft(std::string_view s, size_t width);

// Aligns tab-separated rows: every cell that a tab ends is padded to the width
// of the widest cell of its column plus `padding`; the last cell of a row is
// written as it is. Rows are joined with "\n" and each ends with "\n".
std::string alignColumns(const std::vector<std::string>& rows, size_t padding = 2);

// `piece` written `times` times (nothing for zero or less).
std::string repeat(std::string_view piece, int times);

// A bar `cells` characters wide: the share `percent` of 100 in full blocks
// (truncated; negative or non-numeric shares give none, more than 100 all),
// the rest in light shade.
std::string bar(double percent, int cells);

// A duration in compact hour-minute-second form: 0s, 1.5ms, 5s, 1m0s, 5m0.5s,
// -1m30s, 26h3m4.567s (up to nine fractional digits of the second).
std::string compactDuration(std::chrono::nanoseconds d);

// White space (ASCII and the Unicode spaces) removed from both ends.
std::string_view trimSpace(std::string_view s);

// Splits at every occurrence of `sep` (an empty text gives one empty piece).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Splits into at most `n` pieces; the last keeps any further separators.
std::vector<std::string_view> splitN(std::string_view s, std::string_view sep, size_t n);

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view s);

// Reads an integer: skips leading white space, an optional sign, a run of
// digits, ignores the rest. Leaves `dest` as it was when nothing reads or the
// number does not fit. Returns whether a number was read.
bool readInt(std::string_view s, int64_t& dest);

// As readInt for a decimal fraction (digits with an optional point and fraction).
bool readFloat(std::string_view s, double& dest);

// The number readInt (fraction false) or readFloat (true) would read, as a
// view into `s` after the leading white space; empty when none reads. Its end
// tells a scanner where the text after the number begins.
std::string_view leadingNumber(std::string_view s, bool fraction);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);

// --- ASCII ---------------------------------------------------------------------
// Names on the wire (URL schemes and hosts, header names, JSON keys) are
// compared and lowered by ASCII alone, whatever the locale.

inline constexpr bool isAlphaASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline constexpr bool isAlnumASCII(char c) {
  return isAlphaASCII(c) || (c >= '0' && c <= '9');
}

// `s` with the ASCII capitals A-Z lowered; every other byte as it is.
std::string lowerASCII(std::string_view s);

// Whether `a` and `b` are the same text when the ASCII letters are compared
// without case (other bytes must match exactly).
bool equalFoldASCII(std::string_view a, std::string_view b);

// --- colours -------------------------------------------------------------------

// The terminal styles the reports use.
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view grey = "\033[90m";
inline constexpr std::string_view bold = "\033[1m";
inline constexpr std::string_view reset = "\033[0m";

// Whether styles are shown: not when the environment variable NO_COLOR is set
// and not empty (read once per process).
bool coloursEnabled();

// `s` between the style and a reset, or `s` alone when colours are off.
std::string paint(std::string_view sequence, std::string_view s);

}  // namespace text
