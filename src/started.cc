// The open commands are few (the running ones, and those whose completions got
// no answer), so a list searched in order does; the file stays small
// because it is emptied whenever the last open ID closes.
#include "started.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.h"

namespace {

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

}  // namespace

std::string startLine(const startedCommand& command) {
  std::string out = "+";
  appendHex(out, command.id);
  out += ' ';
  out += digestHex(command.digest);
  return out;
}

std::string answerLine(std::string_view id) {
  std::string out = "-";
  appendHex(out, id);
  return out;
}

std::optional<startedEntry> parseStartedLine(std::string_view line) {
  if (line.empty() || (line[0] != '+' && line[0] != '-')) return std::nullopt;
  startedEntry entry{line[0], {}};
  std::string_view hexID = line.substr(1);
  if (entry.sign == '+') {
    const size_t space = hexID.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto digest = parseDigestHex(hexID.substr(space + 1));
    if (!digest) return std::nullopt;
    entry.command.digest = *digest;
    hexID = hexID.substr(0, space);
  }
  if (hexID.size() > 2 * startedIDMaxBytes) return std::nullopt;
  auto id = fromHex(hexID);
  if (!id) return std::nullopt;
  entry.command.id = std::move(*id);
  return entry;
}

StartedRecord::StartedRecord(std::string path) : path_(std::move(path)) {}

StartedRecord::~StartedRecord() {
  if (fd_ >= 0) ::close(fd_);
}

startedLoadReport StartedRecord::load() {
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
  std::string_view rest = *text;
  const size_t wholeLines = text->rfind('\n') + 1;  // npos + 1 is 0
  for (size_t nl; !rest.empty();
       rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1)) {
    nl = rest.find('\n');
    ++fileLines_;
    // A line without its end was cut by a crash or a full disk.
    auto entry = nl == std::string_view::npos ? std::nullopt : parseStartedLine(rest.substr(0, nl));
    if (!entry) {
      ++report.damagedLines;
      continue;
    }
    const auto found = findOpen(entry->command.id);
    if (entry->sign == '-') {
      if (found != open_.end()) open_.erase(found);
    } else if (found == open_.end()) {
      open_.push_back(std::move(entry->command));
    }
  }
  if (open_.size() > startedKept) open_.erase(open_.begin(), open_.end() - startedKept);
  if (fileLines_ != open_.size() || report.damagedLines > 0) {
    if (auto rewritten = rewrite(); !rewritten) {
      report.error = rewritten.error();
      // Kept as it is, a cut last line must not take the next line with it.
      if (wholeLines < text->size() &&
          (!ensureOpen() || ::ftruncate(fd_, static_cast<off_t>(wholeLines)) != 0)) {
        damagedTail_ = true;
      }
    }
  }
  report.open = open_;
  return report;
}

Result<void> StartedRecord::ensureOpen() {
  if (fd_ >= 0) return {};
  auto opened = files::openOwn(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return std::unexpected(opened.error());
  fd_ = opened->release();
  return {};
}

std::vector<startedCommand>::iterator StartedRecord::findOpen(std::string_view id) {
  return std::find_if(open_.begin(), open_.end(),
                      [id](const startedCommand& c) { return c.id == id; });
}

Result<void> StartedRecord::add(const std::string& id, const commandDigestBytes& digest) {
  std::lock_guard lock(mu_);
  if (findOpen(id) != open_.end()) return {};
  if (auto opened = ensureOpen(); !opened) return opened;
  std::string lines = damagedTailEnd();
  if (open_.size() >= startedKept) lines += answerLine(open_.front().id) + '\n';
  startedCommand command{id, digest};
  lines += startLine(command) + '\n';
  if (auto appended = append(lines, true); !appended) return appended;
  if (open_.size() >= startedKept) open_.erase(open_.begin());
  open_.push_back(std::move(command));
  // The line is on the disk; a rewrite that fails is tried again at the next line.
  if (fileLines_ > startedRewriteAt) (void)rewrite();
  return {};
}

Result<void> StartedRecord::close(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto found = findOpen(id);
  if (found == open_.end()) return {};
  open_.erase(found);
  if (auto opened = ensureOpen(); !opened) return opened;
  if (open_.empty()) {
    // Every start in the file has its answer then, so an emptied file means
    // the same; and a truncate needs no space on a full disk.
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(sysError("truncate " + path_, errno));
    fileLines_ = 0;
    damagedTail_ = false;
    return {};
  }
  // Not flushed: lost to a power cut, it costs a second report, not a second run.
  if (auto appended = append(damagedTailEnd() + answerLine(id) + '\n', false); !appended) {
    return appended;
  }
  if (fileLines_ > startedRewriteAt) return rewrite();
  return {};
}

std::vector<startedCommand> StartedRecord::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string StartedRecord::damagedTailEnd() const {
  // A piece of a line that could not be cut back off the file is closed with
  // a character no line holds, so that it is skipped, never read as an ID.
  return damagedTail_ ? "~\n" : "";
}

Result<void> StartedRecord::append(const std::string& lines, bool flush) {
  bool cutShort = false;
  auto appended = files::appendWhole(fd_, lines, path_, flush, &cutShort);
  if (appended) {
    damagedTail_ = false;
    fileLines_ += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  } else if (cutShort) {
    damagedTail_ = true;
    fileLines_ += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  return appended;
}

Result<void> StartedRecord::rewrite() {
  if (open_.empty()) {
    // No space is needed to empty a file, also on a full disk. Emptied through
    // its own descriptor, never by path, which could lead out of the folder.
    if (auto opened = ensureOpen(); !opened) return opened;
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(sysError("truncate " + path_, errno));
    fileLines_ = 0;
    damagedTail_ = false;
    return {};
  }
  std::string text;
  for (const auto& command : open_) text += startLine(command) + '\n';
  if (auto replaced = files::replaceOwn(path_, text, 0600); !replaced) return replaced;
  fileLines_ = open_.size();
  damagedTail_ = false;
  // The descriptor still points at the file that was replaced.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return {};
}
