// Every digest costs 32 bytes in the list and 4 to 8 in the index: 20,000 to
// 25,000 of them stay well under a megabyte, where a set of strings would take
// three times that. Appends are single writes on a descriptor kept open, each
// flushed to the disk before the command may run, and undone when either
// fails: a digest is held in memory only once its line is on the disk.
#include "executed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "files.h"

namespace {

constexpr size_t digestHexLength = 64;
constexpr size_t smallestIndex = 1024;
constexpr size_t readChunk = 64 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digests are uniformly distributed, so their first bytes serve as the hash.
size_t slotOf(const commandDigestBytes& digest, size_t mask) {
  uint64_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return static_cast<size_t>(h) & mask;
}

}  // namespace

std::string digestHex(const commandDigestBytes& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digestHexLength);
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<commandDigestBytes> parseDigestHex(std::string_view line) {
  if (line.size() != digestHexLength) return std::nullopt;
  commandDigestBytes digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(line[2 * i]);
    const int low = hexValue(line[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

ExecutedRecord::ExecutedRecord(std::string path) : path_(std::move(path)) {}

ExecutedRecord::~ExecutedRecord() {
  if (fd_ >= 0) ::close(fd_);
}

bool ExecutedRecord::find(const commandDigestBytes& digest) const {
  if (index_.empty()) return false;
  const size_t mask = index_.size() - 1;
  for (size_t i = slotOf(digest, mask); index_[i] != 0; i = (i + 1) & mask) {
    if (digests_[index_[i] - 1] == digest) return true;
  }
  return false;
}

void ExecutedRecord::insert(uint32_t position) {
  const size_t mask = index_.size() - 1;
  size_t i = slotOf(digests_[position], mask);
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = position + 1;
}

void ExecutedRecord::rebuildIndex() {
  // At most half full, so that a probe for an absent digest ends soon.
  size_t slots = smallestIndex;
  while (slots < 2 * digests_.size()) slots *= 2;
  std::vector<uint32_t>(slots, 0).swap(index_);
  for (size_t i = 0; i < digests_.size(); ++i) insert(static_cast<uint32_t>(i));
}

executedLoadReport ExecutedRecord::load() {
  std::lock_guard lock(mu_);
  executedLoadReport report;
  digests_.clear();
  fileLines_ = 0;
  needNewline_ = false;
  digests_.reserve(executedRewriteAt + 1);

  // A link planted at the path is not read as the record, and a FIFO would
  // hold the daemon before its first heartbeat.
  auto file = files::openOwn(path_, O_RDONLY, 0600);
  if (!file || !file->open()) {
    if (!file) report.error = file.error();
    rebuildIndex();
    return report;
  }
  const int fd = file->fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    report.error = sysError("fstat " + path_, errno);
    rebuildIndex();
    return report;
  }
  // Only the end of a longer file is read: it holds the newest digests, the
  // ones the record keeps, and a file of a gigabyte without a line end once
  // took seconds at every start.
  bool cutLine = false;  // the read starts inside a line: its rest is damaged
  size_t cutBytes = 0;   // of that rest, before its line end
  if (st.st_size > static_cast<off_t>(executedFileLimit)) {
    report.unreadBytes = static_cast<uint64_t>(st.st_size) - executedFileLimit;
    // From one byte earlier: when that byte ends a line, the part read
    // starts with a whole line.
    if (::lseek(fd, static_cast<off_t>(report.unreadBytes - 1), SEEK_SET) < 0) {
      report.error = sysError("seek " + path_, errno);
      rebuildIndex();
      return report;
    }
    cutLine = true;
  }
  auto takeLine = [&](std::string_view line) {
    ++fileLines_;
    if (auto digest = parseDigestHex(line)) {
      digests_.push_back(*digest);
      // A file far longer than the record ever writes costs no more memory.
      if (digests_.size() >= 2 * executedRewriteAt) {
        digests_.erase(digests_.begin(), digests_.end() - executedKept);
      }
    } else {
      ++report.damagedLines;
    }
  };
  std::string pending;
  char buf[readChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // What was read so far stays; the rest of the file counts as unreadable.
      report.error = sysError("read " + path_, errno);
      pending.clear();
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (cutLine) {
      // However long, the piece of a line up to the first line end counts
      // as one damaged line.
      const size_t nl = chunk.find('\n');
      cutBytes += nl == std::string_view::npos ? chunk.size() : nl;
      if (nl == std::string_view::npos) continue;
      chunk.remove_prefix(nl + 1);
      if (cutBytes > 0) takeLine({});
      cutLine = false;
    }
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (pending.empty()) {
        takeLine(chunk.substr(0, nl));
      } else {
        // A hostile file with no line ends must not grow this without bound.
        pending.append(chunk.substr(0, std::min(nl, digestHexLength + 1)));
        takeLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() <= digestHexLength) {
      pending.append(chunk.substr(0, digestHexLength + 1 - pending.size()));
    }
  }
  if (!pending.empty() || (cutLine && cutBytes > 0)) {
    // The last line lacks its end: the next append starts a line of its own.
    takeLine(pending);
    needNewline_ = true;
  }
  // Damage is rewritten away once, not read and counted at every start. A
  // file not read to its end keeps what could not be read.
  if (!report.error &&
      (fileLines_ > executedRewriteAt || report.damagedLines > 0 || report.unreadBytes > 0)) {
    if (auto rewritten = rewrite(); !rewritten) {
      report.rewriteError = rewritten.error();
    } else {
      report.rewritten = true;
    }
  }
  rebuildIndex();
  return report;
}

bool ExecutedRecord::contains(const commandDigestBytes& digest) const {
  std::lock_guard lock(mu_);
  return find(digest);
}

size_t ExecutedRecord::size() const {
  std::lock_guard lock(mu_);
  return digests_.size();
}

Result<executedAdded> ExecutedRecord::add(const commandDigestBytes& digest) {
  std::lock_guard lock(mu_);
  executedAdded added;
  if (find(digest)) return added;
  if (auto appended = append(digest); !appended) return std::unexpected(appended.error());
  if (digests_.capacity() == 0) digests_.reserve(executedRewriteAt + 1);
  digests_.push_back(digest);
  if (fileLines_ > executedRewriteAt) {
    // The line is on the disk whatever the rewrite does; a rewrite that fails
    // leaves the file as it was, the new line included.
    if (auto rewritten = rewrite(); !rewritten) added.rewriteError = rewritten.error();
    rebuildIndex();
  } else if (2 * digests_.size() > index_.size()) {
    rebuildIndex();
  } else {
    insert(static_cast<uint32_t>(digests_.size() - 1));
  }
  return added;
}

void ExecutedRecord::keepNewest() {
  if (digests_.size() > executedKept) {
    digests_.erase(digests_.begin(), digests_.end() - executedKept);
  }
}

Result<void> ExecutedRecord::append(const commandDigestBytes& digest) {
  if (fd_ < 0) {
    auto opened = files::openOwn(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return std::unexpected(opened.error());
    fd_ = opened->release();
  }
  std::string line = needNewline_ ? "\n" : "";
  line += digestHex(digest);
  line += '\n';
  bool cutShort = false;
  if (auto appended = files::appendWhole(fd_, line, path_, true, &cutShort); !appended) {
    if (cutShort) {
      // What stayed of the line is damaged and skipped at load; the next line
      // must not be glued to it.
      needNewline_ = true;
      ++fileLines_;
    }
    return appended;
  }
  // A leading line end only closes a line that is counted already.
  needNewline_ = false;
  ++fileLines_;
  return {};
}

Result<void> ExecutedRecord::rewrite() {
  keepNewest();
  std::string text;
  text.reserve(digests_.size() * (digestHexLength + 1));
  for (const auto& digest : digests_) {
    text += digestHex(digest);
    text += '\n';
  }
  // Counted as rewritten even when the rewrite fails, so that a file that
  // cannot be replaced is tried again after the next few thousand commands,
  // not after every one.
  fileLines_ = digests_.size();
  auto replaced = files::replaceOwn(path_, text, 0600);
  if (!replaced) return replaced;
  needNewline_ = false;
  // The descriptor still points at the file that was replaced.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return {};
}
