// The record of commands this device has run: the SHA-256 digest of the signed fields of every
// verified command, added when it is about to be acknowledged and kept in ~/.velmaron/executed
// (0600) across restarts. A control plane lists a command until it is acknowledged, and anyone who
// has seen a signed command can serve it again with a fresh issue time (the issue time is not
// signed); the record is what keeps either from running a command twice. A command whose digest is
// recorded is only acknowledged again (daemon.h); refused commands are never recorded, so a forger
// cannot fill the record (docs/security.md, "Commands: what the signature covers").
//
// The file holds one lowercase hex digest per line, oldest first, and is only ever appended to,
// one write per line and no sync, or replaced whole, atomically. At start a missing file is an
// empty record and damaged lines are skipped (the daemon logs one line for them); a file that
// cannot be read or written is logged and leaves the daemon running with what the run itself
// records. Cost: one write of 65 bytes per command, within the noise of the burst benchmark
// (docs/performance.md); a crash of the machine, not of the daemon, can lose the last lines.
// Horizon: a replay of a command older than the newest executedKept is not caught; the sound fix,
// signing the issue time, is in docs/security.md.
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
// replaced once every 5,000 commands rather than on each. Memory never holds
// more than executedRewriteAt, whether or not the file can be written: it used
// to be trimmed only when the file was rewritten, which failing appends never
// reach, so on a full disk it grew without bound.
inline constexpr size_t executedKept = 20000;
inline constexpr size_t executedRewriteAt = 25000;

// What loading found wrong; none of it keeps the daemon from starting.
struct executedLoadReport {
  std::optional<Error> error;  // the file could not be read (or rewritten)
  size_t damagedLines = 0;     // lines that are not one lowercase hex digest, skipped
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

  // Records the digest and appends its line. The digest is held in memory
  // even when the file cannot be written; the error says why it could not.
  Result<void> add(const commandDigestBytes& digest);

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
