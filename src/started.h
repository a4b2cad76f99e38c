// The commands started and not yet answered, kept in ~/.velmaron/started (0600) beside the
// executed record, so that a command whose daemon ended before its result was reported still gets
// a completion: at the next start each one left is reported failed (daemon.h, "After a crash").
// Before, a daemon killed while a command ran (SIGKILL, an out-of-memory kill, launchd's SIGKILL
// 20 s after SIGTERM, a power cut) left the control plane showing the command as started for
// ever: the next daemon knew from the executed record that it had run, the control plane no
// longer listed it, and nothing sent its completion.
//
// The file is a journal, one line per event, oldest first: "+<hex>" when a command is started,
// "-<hex>" when its completion got an answer, where <hex> is the command's ID in lowercase hex, two
// digits a byte. IDs are outside text (any bytes); in hex no ID can end a line early or pass for
// another line. A start line is appended and flushed to the disk (platform::syncFile) before the
// command is acknowledged; the end of a line is its proof of being whole, so a line without it, or
// one that is not a sign and an even number of at most 2 × startedIDMaxBytes hex digits, is
// damaged, skipped and counted. An answer line is not flushed. Bounds: the file is emptied when
// nothing is left open, rewritten atomically with the open IDs at start and once it passes
// startedRewriteAt lines; at most startedKept IDs are held open (the oldest one past them is
// closed in the same write as the new one: its command keeps "started" at the control plane, as
// it did before this file).
//
// A SIGKILL between any two steps of a command (daemon.cc, executeCommand), and what it leaves:
// - before the executed record's line is flushed: nothing; the command is listed again and runs.
// - after the record, before the start line: the command is never run again (its digest is
//   recorded) and never reported; it stays acknowledged or listed, but not started. The window
//   is one flush long.
// - after the start line, before or during the run, or before the completion's answer: the next
//   start reports it failed with the crash text; a listing of it meanwhile is only acknowledged.
// - after the completion's answer, before the answer line reaches the disk (a power cut; the
//   page cache outlives a killed daemon): the command is reported a second time, failed, after
//   its real result.
// When the start line cannot be written (the record could), the command still runs, since at
// most once is the harder rule; the daemon logs that a crash would leave it unreported.
// Cost: one write and flush per command beside the record's, and one unflushed write or truncate
// when its completion is answered.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The longest ID a line may carry (the daemon takes no longer command IDs).
inline constexpr size_t startedIDMaxBytes = 128;
// How many IDs are held open at most; only completions that never got an
// answer while the daemon ran leave more than the five running commands.
inline constexpr size_t startedKept = 1000;
// The file is rewritten with the open IDs once it has more lines than this.
inline constexpr size_t startedRewriteAt = 4096;

// What loading found: the IDs left open and what was wrong with the file;
// none of it keeps the daemon from starting.
struct startedLoadReport {
  std::vector<std::string> open;  // started and never answered, oldest first
  std::optional<Error> error;     // the file could not be read or rewritten
  size_t damagedLines = 0;        // lines skipped
};

// The journal in memory (the open IDs) and the file it mirrors. Safe for
// concurrent use.
class StartedRecord {
 public:
  explicit StartedRecord(std::string path);
  ~StartedRecord();
  StartedRecord(const StartedRecord&) = delete;
  StartedRecord& operator=(const StartedRecord&) = delete;

  // Reads the file (a missing one is empty) and rewrites it with only the
  // open IDs, which it then holds.
  startedLoadReport load();

  // Opens the ID: appends its start line and flushes it to the disk. On an
  // error the file is as before and the ID is not held.
  Result<void> add(const std::string& id);

  // Closes the ID: appends its answer line, or empties the file when it was
  // the last open one. The ID is let go of even when the file cannot be written.
  Result<void> close(const std::string& id);

  // The IDs held open, oldest first.
  std::vector<std::string> open() const;

 private:
  Result<void> ensureOpen();
  Result<void> append(const std::string& lines, bool flush);
  std::string damagedTailEnd() const;
  Result<void> rewrite();

  mutable std::mutex mu_;
  std::string path_;
  std::vector<std::string> open_;  // oldest first
  size_t fileLines_ = 0;           // lines in the file, damaged ones included
  int fd_ = -1;                    // the file opened for appending, once needed
  bool damagedTail_ = false;       // the file may end in a piece of a line
};

// One journal line without its end: '+' or '-' and the ID in hex.
std::string startedLine(char sign, std::string_view id);

// A line read back (without its end): the sign and the ID, else nothing.
struct startedEntry {
  char sign;
  std::string id;
};
std::optional<startedEntry> parseStartedLine(std::string_view line);
