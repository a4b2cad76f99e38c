// The open commands are few (the running ones, and those whose completions got
// no answer), so a list searched in order does; the file stays small
// because it is emptied whenever the last open ID closes.
#include "started.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "files.h"

namespace {

constexpr size_t maxStartsDigits = 9;
constexpr size_t maxSinceDigits = 12;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

// Decimal digits only, at most `maxDigits` of them.
template <typename T>
std::optional<T> parseNumber(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  T value{};
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// What a start line begins with, whatever its sign and starts: the ID and the
// digest, as a line closed in place is checked against.
std::string startPrefix(const startedCommand& command) {
  std::string out = "+";
  appendHex(out, command.id);
  out += ' ';
  out += digestHex(command.digest);
  return out;
}

}  // namespace

std::string startedEnrolment(std::string_view serverURL, std::string_view deviceID) {
  std::string fields;
  for (std::string_view field : {serverURL, deviceID}) {
    const auto n = static_cast<uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) fields += static_cast<char>(n >> shift & 0xFF);
    fields += field;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), digest);
  std::string out;
  appendHex(out, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return out;
}

Result<void> removeStarted(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(sysError("remove " + path, errno));
  }
  return {};
}

std::string headerLine(std::string_view enrolment) {
  return "@" + std::string(enrolment);
}

std::string startLine(const startedCommand& command) {
  std::string out = startPrefix(command);
  if (command.starts > 0) out += fmt::format(" {} {}", command.starts, command.since);
  return out;
}

std::string answerLine(std::string_view id) {
  std::string out = "-";
  appendHex(out, id);
  return out;
}

std::optional<startedEntry> parseStartedLine(std::string_view line) {
  if (line.empty() || (line[0] != '+' && line[0] != '=' && line[0] != '-')) return std::nullopt;
  startedEntry entry{line[0], {}};
  std::string_view hexID = line.substr(1);
  if (entry.sign != '-') {
    const size_t space = hexID.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = hexID.substr(space + 1);
    hexID = hexID.substr(0, space);
    auto digest = parseDigestHex(rest.substr(0, rest.find(' ')));
    if (!digest) return std::nullopt;
    entry.command.digest = *digest;
    if (const size_t counts = rest.find(' '); counts != std::string_view::npos) {
      rest.remove_prefix(counts + 1);
      const size_t space2 = rest.find(' ');
      if (space2 == std::string_view::npos) return std::nullopt;
      auto starts = parseNumber<uint32_t>(rest.substr(0, space2), maxStartsDigits);
      auto since = parseNumber<int64_t>(rest.substr(space2 + 1), maxSinceDigits);
      if (!starts || !since) return std::nullopt;
      entry.command.starts = *starts;
      entry.command.since = *since;
    }
  }
  if (hexID.size() > 2 * startedIDMaxBytes) return std::nullopt;
  auto id = fromHex(hexID);
  if (!id) return std::nullopt;
  entry.command.id = std::move(*id);
  return entry;
}

StartedRecord::StartedRecord(std::string path, std::string enrolment)
    : path_(std::move(path)), enrolment_(std::move(enrolment)) {}

StartedRecord::~StartedRecord() {
  if (fd_ >= 0) ::close(fd_);
}

startedLoadReport StartedRecord::load(std::chrono::sys_seconds now) {
  std::lock_guard lock(mu_);
  startedLoadReport report;
  open_.clear();
  fileLines_ = 0;
  // A link planted at the path is not read as the journal, nor its target
  // emptied; a FIFO would hold the daemon before its first heartbeat.
  auto file = files::openOwn(path_, O_RDONLY, 0600);
  if (!file || !file->open()) {
    if (!file) report.error = file.error();
    return report;
  }
  struct stat st;
  if (::fstat(file->fd, &st) != 0) {
    report.error = sysError("fstat " + path_, errno);
    return report;
  }
  if (st.st_size > static_cast<off_t>(startedFileLimit)) {
    // Not a file this record wrote; read, it could take any memory.
    report.error = errorf("{}: {} bytes, more than this record ever holds; emptied", path_,
                          static_cast<long long>(st.st_size));
    if (auto emptied = rewrite(); !emptied) report.error = emptied.error();
    return report;
  }
  auto text = files::readAll(file->fd, path_);
  if (!text) {
    report.error = text.error();
    return report;
  }
  const size_t wholeLines = text->rfind('\n') + 1;  // npos + 1 is 0
  bool otherEnrolment = false;
  for (size_t at = 0; at < text->size();) {
    const size_t nl = text->find('\n', at);
    const std::string_view line(text->data() + at,
                                (nl == std::string::npos ? text->size() : nl) - at);
    const auto lineAt = static_cast<off_t>(at);
    at = nl == std::string::npos ? text->size() : nl + 1;
    ++fileLines_;
    if (lineAt == 0 && line[0] == '@') {
      // Cut short or unreadable, it names no enrolment this daemon can be sure of.
      otherEnrolment = nl == std::string::npos || line != headerLine(enrolment_);
      continue;
    }
    // A line without its end was cut by a crash or a full disk.
    auto entry = nl == std::string::npos ? std::nullopt : parseStartedLine(line);
    if (!entry) {
      ++report.damagedLines;
      continue;
    }
    const auto found = findOpen(entry->command.id);
    if (entry->sign == '-') {
      if (found != open_.end()) open_.erase(found);
    } else if (entry->sign == '+' && found == open_.end()) {
      open_.push_back({std::move(entry->command), lineAt});
    }
  }
  if (otherEnrolment) {
    report.otherEnrolment = open_.size();
    open_.clear();
  }
  if (open_.size() > startedKept) {
    report.pastKept = open_.size() - startedKept;
    open_.erase(open_.begin(), open_.end() - startedKept);
  }
  // This start owes each open command's completion once more, unless it has
  // been owed long enough.
  const int64_t nowSeconds = now.time_since_epoch().count();
  std::erase_if(open_, [&](held& h) {
    startedCommand& c = h.command;
    if (c.starts >= crashReportStarts ||
        (c.starts > 0 && nowSeconds - c.since >= crashReportPeriod / std::chrono::seconds(1))) {
      report.givenUp.push_back(c);
      return true;
    }
    if (c.starts++ == 0) c.since = nowSeconds;
    return false;
  });
  if (fileLines_ > 0) {
    if (auto rewritten = rewrite(); !rewritten) {
      report.error = rewritten.error();
      // Kept as it is, a cut last line must not take the next line with it.
      if (wholeLines < text->size() &&
          (!ensureOpen() || ::ftruncate(fd_, static_cast<off_t>(wholeLines)) != 0)) {
        damagedTail_ = true;
      }
    }
  }
  for (const auto& h : open_) report.open.push_back(h.command);
  return report;
}

Result<void> StartedRecord::ensureOpen() {
  if (fd_ >= 0) return {};
  // Read and written, not opened for appending: on Linux pwrite writes at the
  // end of a file opened so, whatever offset it is given.
  auto opened = files::openOwn(path_, O_RDWR | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  fd_ = opened->release();
  // Removed meanwhile (`init`), the file starts again with its header.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size == 0) {
    fileLines_ = 0;
    damagedTail_ = false;
  }
  return {};
}

std::vector<StartedRecord::held>::iterator StartedRecord::findOpen(std::string_view id) {
  return std::find_if(open_.begin(), open_.end(),
                      [id](const held& h) { return h.command.id == id; });
}

Result<std::optional<std::string>> StartedRecord::add(const std::string& id,
                                                      const commandDigestBytes& digest) {
  std::lock_guard lock(mu_);
  std::optional<std::string> letGo;
  if (findOpen(id) != open_.end()) return letGo;
  if (auto opened = ensureOpen(); !opened) return std::unexpected(opened.error());
  std::string lines = fileLines_ == 0 ? headerLine(enrolment_) + '\n' : damagedTailEnd();
  const bool full = open_.size() >= startedKept;
  if (full) lines += answerLine(open_.front().command.id) + '\n';
  held command{{id, digest}};
  const std::string line = startLine(command.command) + '\n';
  lines += line;
  off_t end = -1;
  if (auto appended = append(lines, true, &end); !appended) {
    return std::unexpected(appended.error());
  }
  if (full) {
    letGo = std::move(open_.front().command.id);
    open_.erase(open_.begin());
  }
  if (end >= 0) command.line = end - static_cast<off_t>(line.size());
  open_.push_back(std::move(command));
  // The line is on the disk; a rewrite that fails is tried again at the next line.
  if (fileLines_ > startedRewriteAt) (void)rewrite();
  return letGo;
}

Result<void> StartedRecord::close(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto found = findOpen(id);
  if (found == open_.end()) return {};
  const held entry = std::move(*found);
  open_.erase(found);
  // Each way is tried in turn; neither of the first two needs a byte of new space.
  std::string failures;
  auto failed = [&](const Error& e) {
    if (!failures.empty()) failures += "; ";
    failures += e.message;
  };
  if (open_.empty()) {
    // Every start in the file has its answer then, so an emptied file means the same.
    auto emptied = empty();
    if (emptied) return {};
    failed(emptied.error());
  }
  auto marked = markClosed(entry);
  if (marked) return {};
  failed(marked.error());
  // Not flushed: lost to a power cut, it costs a second report, not a second run.
  auto appended = ensureOpen();
  if (appended) appended = append(damagedTailEnd() + answerLine(id) + '\n', false);
  if (appended) {
    if (fileLines_ > startedRewriteAt) (void)rewrite();
    return {};
  }
  failed(appended.error());
  auto rewritten = rewrite();
  if (rewritten) return {};
  failed(rewritten.error());
  return std::unexpected(errorf("{}", failures));
}

std::vector<startedCommand> StartedRecord::open() const {
  std::lock_guard lock(mu_);
  std::vector<startedCommand> out;
  out.reserve(open_.size());
  for (const auto& h : open_) out.push_back(h.command);
  return out;
}

std::string StartedRecord::damagedTailEnd() const {
  // A piece of a line that could not be cut back off the file is closed with
  // a character no line holds, so that it is skipped, never read as an ID.
  return damagedTail_ ? "~\n" : "";
}

Result<void> StartedRecord::append(const std::string& lines, bool flush, off_t* end) {
  // The descriptor is not append-only (ensureOpen); only this daemon writes the file.
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return std::unexpected(sysError("seek " + path_, errno));
  bool cutShort = false;
  auto appended = files::appendWhole(fd_, lines, path_, flush, &cutShort);
  const auto count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  if (appended) {
    damagedTail_ = false;
    fileLines_ += count;
    if (end != nullptr) *end = at + static_cast<off_t>(lines.size());
  } else if (cutShort) {
    damagedTail_ = true;
    fileLines_ += count;
  }
  return appended;
}

Result<void> StartedRecord::markClosed(const held& entry) {
  if (entry.line < 0) return std::unexpected(errorf("{}: the line's place is not known", path_));
  if (auto opened = ensureOpen(); !opened) return opened;
  // The line must still be there: the file may have been rewritten by hand.
  const std::string expected = startPrefix(entry.command);
  std::string found(expected.size() + 1, '\0');
  ssize_t n;
  do {
    n = ::pread(fd_, found.data(), found.size(), entry.line);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(sysError("read " + path_, errno));
  if (static_cast<size_t>(n) != found.size() || found.compare(0, expected.size(), expected) != 0 ||
      (found.back() != ' ' && found.back() != '\n')) {
    return std::unexpected(
        errorf("{}: the line at byte {} is not the command's", path_, entry.line));
  }
  do {
    n = ::pwrite(fd_, "=", 1, entry.line);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::unexpected(sysError("write " + path_, n < 0 ? errno : ENOSPC));
  return {};
}

Result<void> StartedRecord::empty() {
  // No space is needed to empty a file, also on a full disk. Emptied through
  // its own descriptor, never by path, which could lead out of the folder; a
  // missing file is already empty.
  files::Fd opened;
  int fd = fd_;
  if (fd < 0) {
    auto own = files::openOwn(path_, O_RDWR, 0600);
    if (!own) return std::unexpected(own.error());
    opened = std::move(*own);
    fd = opened.fd;
  }
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    return std::unexpected(sysError("truncate " + path_, errno));
  }
  fileLines_ = 0;
  damagedTail_ = false;
  return {};
}

Result<void> StartedRecord::rewrite() {
  if (open_.empty()) return empty();
  std::string text = headerLine(enrolment_) + '\n';
  std::vector<off_t> lines;
  lines.reserve(open_.size());
  for (const auto& h : open_) {
    lines.push_back(static_cast<off_t>(text.size()));
    text += startLine(h.command) + '\n';
  }
  if (auto replaced = files::replaceOwn(path_, text, 0600); !replaced) return replaced;
  for (size_t i = 0; i < open_.size(); ++i) open_[i].line = lines[i];
  fileLines_ = open_.size() + 1;
  damagedTail_ = false;
  // The descriptor still points at the file that was replaced.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return {};
}
