// The record of commands this device has run: the SHA-256 digest of the signed fields of every
// verified command, added when it is about to be acknowledged and kept in ~/.velmaron/executed
// (0600) across restarts. A control plane lists a command until it is acknowledged, and anyone who
// has seen a signed command can serve it again with a fresh issue time (the issue time is not
// signed); the record is what keeps either from running a command twice. A command whose digest is
// recorded is only acknowledged again (daemon.h); refused commands are never recorded, so a forger
// cannot fill the record (docs/security.md, "Commands: what the signature covers").
//
// The record first: a command is acknowledged and run only once its line is appended and flushed
// to the disk (platform::syncFile: fsync, F_FULLFSYNC on macOS). When either fails the line is cut
// back off the file, the digest is not held in memory and `add` says why; the daemon then neither
// acknowledges nor runs the command, which the control plane lists again until the line can be
// written. Run without its line, as it used to be, a command listed again after a restart ran
// again (3 runs over 4 starts with ~/.velmaron on a full disk); held in memory without its line
// and not run, one listed again in the same run would be acknowledged and never run. Unflushed,
// a power cut could lose the line of a command that had run.
//
// The file holds one lowercase hex digest per line, oldest first, and is only ever appended to,
// one write per line, or replaced whole, atomically. At start a missing file is an empty record;
// damaged lines are skipped and counted (the daemon logs one line for them), and the file is then
// rewritten with its valid digests (the newest executedKept of them), so that damage is read once,
// not at every start. A file longer than executedFileLimit is read from its last executedFileLimit
// bytes only: they hold the newest lines, more than the record keeps, so a digest it would keep is
// lost only when most of those lines are damaged; the rest is logged as not read and the file
// rewritten the same way. Before, a sparse 1 GiB file without a line end was read whole at every
// start (3.4 s) and never trimmed. A file that cannot be read, or is not a regular file of its
// own (a symbolic link, a FIFO: files::openOwn), is logged and leaves the daemon running with an
// empty record that cannot be written either: no command runs until the path holds the record
// again, as on a full disk, and nothing outside the folder is read or appended to. A file wider
// than 0600 is narrowed to it. A line that could not be cut back (a failed truncate after a short
// write) makes the next append start on a line of its own, unless the rewrite at start removes it.
// Cost: one write of 65 bytes and one flush per command, under the record's lock, so commands
// finishing their record at once wait for each other's flush (figures: docs/performance.md, "The
// record's flush"); a disk that cannot be written stops every new command, not only its record.
// What remains: a flush that fails after the line reached the file and a truncate that then fails
// too leave a line whose command did not run; after a restart it is acknowledged, never run or
// reported.
// Horizon: a replay of a command older than the newest executedKept is not caught; the sound fix,
// signing the issue time, is in docs/security.md.
// A new enrolment (`init`) keeps the record, unlike the started record: a digest covers the
// device ID, so no command signed for another device matches one, and kept, it still stops a
// replay of the old plane's commands when the new enrolment has the same device ID and key (a
// configuration piped again). `uninstall --remove-config` removes it with the folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// A command's SHA-256 digest: the message its signature covers.
using commandDigestBytes = std::array<unsigned char, 32>;

// How many digests the record keeps: the newest executedKept. The file is
// rewritten with them once it passes executedRewriteAt lines, so that it is
// replaced once every 5,000 commands rather than on each. Memory holds only
// digests whose lines were written, so never more than executedRewriteAt.
inline constexpr size_t executedKept = 20000;
inline constexpr size_t executedRewriteAt = 25000;
// A longer file is read from its last executedFileLimit bytes only. A file this
// record writes stays under 1.7 MB (executedRewriteAt lines of 65 bytes) while
// its rewrites succeed; the limit holds 64,527 lines, over three times executedKept.
inline constexpr size_t executedFileLimit = 4u << 20;

// What add did beside recording the digest: the rewrite of the file that was
// due and failed (the digest's own line is on the disk all the same).
struct executedAdded {
  std::optional<Error> rewriteError;
};

// What loading found wrong; none of it keeps the daemon from starting.
struct executedLoadReport {
  std::optional<Error> error;         // the file could not be read (or not to its end)
  std::optional<Error> rewriteError;  // the rewrite that was due failed; the file is as it was
  size_t damagedLines = 0;            // lines that are not one lowercase hex digest, skipped
  uint64_t unreadBytes = 0;           // the start of a file past executedFileLimit, not read
  bool rewritten = false;             // the file was rewritten with the digests held
};

// The digests in memory, 32 bytes each in file order with an open-addressing
// index of 4 to 8 bytes a digest beside them (under 1 MiB at executedRewriteAt),
// and the file they mirror. Safe for concurrent use.
class ExecutedRecord {
 public:
  explicit ExecutedRecord(std::string path);
  ~ExecutedRecord();
  ExecutedRecord(const ExecutedRecord&) = delete;
  ExecutedRecord& operator=(const ExecutedRecord&) = delete;

  // Takes the file's digests as the record; a missing file is an empty record.
  executedLoadReport load();

  // Whether the digest is recorded.
  bool contains(const commandDigestBytes& digest) const;

  // Appends the digest's line, flushes it to the disk and then holds the
  // digest; a digest already held is not written again. On an error nothing
  // is held and the file is as before.
  Result<executedAdded> add(const commandDigestBytes& digest);

  // Digests held.
  size_t size() const;

 private:
  bool find(const commandDigestBytes& digest) const;
  void insert(uint32_t position);
  void rebuildIndex();
  void keepNewest();  // drops all but the newest executedKept digests
  Result<void> append(const commandDigestBytes& digest);
  Result<void> rewrite();

  mutable std::mutex mu_;
  std::string path_;
  std::vector<commandDigestBytes> digests_;  // oldest first, as in the file
  std::vector<uint32_t> index_;              // position + 1 in digests_, 0 for a free slot
  size_t fileLines_ = 0;                     // lines in the file, damaged ones included
  bool needNewline_ = false;                 // the file ends inside a line
  int fd_ = -1;                              // the file opened for appending, once needed
};

// The digest as 64 lowercase hex digits.
std::string digestHex(const commandDigestBytes& digest);

// A line of the file read back: exactly 64 lowercase hex digits, else nothing.
std::optional<commandDigestBytes> parseDigestHex(std::string_view line);
