// The commands started and not yet answered, kept in ~/.velmaron/started (0600) beside the
// executed record, so that a command whose daemon ended before its result was reported still gets
// a completion: at the next start each one left is reported failed (daemon.h, "After a crash").
// Before, a daemon killed while a command ran (SIGKILL, an out-of-memory kill, launchd's SIGKILL
// 20 s after SIGTERM, a power cut) left the control plane showing the command as started for
// ever: the next daemon knew from the executed record that it had run, the control plane no
// longer listed it, and nothing sent its completion.
//
// The file is a journal, one line per event, oldest first: "+<id> <digest>" when a command is
// started, "-<id>" when its completion got an answer, where <id> is the command's ID in lowercase
// hex, two digits a byte, and <digest> its digest as in the executed record. IDs are outside text
// (any bytes); in hex no ID can end a line early or pass for another line. A start line is
// appended and flushed to the disk (platform::syncFile) before the command's executed record is
// written, and the digest tells the next daemon whether that record was written: a command started
// here whose digest is not recorded never ran and is let go of unreported. The end of a line is its
// proof of being whole, so a line without it, or one that is not a sign, an even number of at most
// 2 × startedIDMaxBytes hex digits and (on a start line) a space and 64 hex digits, is damaged,
// skipped and counted. An answer line is not flushed. Bounds: the file is emptied when nothing is
// left open, rewritten atomically with the open commands at start and once it passes
// startedRewriteAt lines; at most startedKept are held open (the oldest one past them is closed in
// the same write as the new one: its command keeps "started" at the control plane, as it did
// before this file).
// The file is the daemon's own: opened with files::openOwn, so a symbolic link or a FIFO at the
// path is refused with a log line at start, never read, emptied or waited on (a link once had a
// user's file read as the journal and emptied), and commands then run without start lines, as
// when the line cannot be written; a mode wider than 0600 is narrowed to it.
//
// A SIGKILL between any two steps of a command (daemon.cc, executeCommand), and what it leaves:
// - before its start line is written: nothing; the control plane lists it again and it runs.
// - after the start line, before the executed record's line is written: the next start finds the
//   digest unrecorded and lets the command go; it is listed again and runs.
// - after the record's line is written (flushed or not: the page cache outlives a killed daemon),
//   before its acknowledgement, during the run, or before the completion's answer: the next start
//   reports it failed with the crash text, whether it ran or not; it is never run again, a listing
//   of it meanwhile is only acknowledged. Killed before the acknowledgement, the control plane gets
//   that completion without an acknowledgement or a start report.
// - after the completion's answer, before the answer line reaches the disk (only a power cut can
//   lose it): the command is reported a second time, failed, after its real result.
// A power cut before the record's flush has returned can lose the record's line; the command has
// not run then, and the next start lets it go as above. When the start line cannot be written
// while the record can, the command still runs, since at most once is the harder rule; the daemon
// logs that a crash would leave it unreported.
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
#include "executed.h"

// The longest ID a line may carry (the daemon takes no longer command IDs).
inline constexpr size_t startedIDMaxBytes = 128;
// How many IDs are held open at most; only completions that never got an
// answer while the daemon ran leave more than the five running commands.
inline constexpr size_t startedKept = 1000;
// The file is rewritten with the open IDs once it has more lines than this.
inline constexpr size_t startedRewriteAt = 4096;
// A longer file was not written by this record (startedRewriteAt lines of at
// most 323 bytes stay under 1.4 MB); it is emptied unread at start.
inline constexpr size_t startedFileLimit = 4u << 20;

// A command started and not answered.
struct startedCommand {
  std::string id;
  commandDigestBytes digest;  // as in the executed record
  bool operator==(const startedCommand&) const = default;
};

// What loading found: the commands left open and what was wrong with the
// file; none of it keeps the daemon from starting.
struct startedLoadReport {
  std::vector<startedCommand> open;  // started and never answered, oldest first
  std::optional<Error> error;        // the file could not be read or rewritten
  size_t damagedLines = 0;           // lines skipped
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
  // open commands, which it then holds.
  startedLoadReport load();

  // Opens the command: appends its start line and flushes it to the disk. On
  // an error the file is as before and the command is not held. An ID held
  // open already is not written again.
  Result<void> add(const std::string& id, const commandDigestBytes& digest);

  // Closes the ID: appends its answer line, or empties the file when it was
  // the last open one. The ID is let go of even when the file cannot be written.
  Result<void> close(const std::string& id);

  // The commands held open, oldest first.
  std::vector<startedCommand> open() const;

 private:
  std::vector<startedCommand>::iterator findOpen(std::string_view id);
  Result<void> ensureOpen();
  Result<void> append(const std::string& lines, bool flush);
  std::string damagedTailEnd() const;
  Result<void> rewrite();

  mutable std::mutex mu_;
  std::string path_;
  std::vector<startedCommand> open_;  // oldest first
  size_t fileLines_ = 0;              // lines in the file, damaged ones included
  int fd_ = -1;                       // the file opened for appending, once needed
  bool damagedTail_ = false;          // the file may end in a piece of a line
};

// A start line without its end: '+', the ID in hex, a space, the digest in hex.
std::string startLine(const startedCommand& command);
// An answer line without its end: '-' and the ID in hex.
std::string answerLine(std::string_view id);

// A line read back (without its end), else nothing: the sign, the ID and,
// on a start line, the digest.
struct startedEntry {
  char sign;
  startedCommand command;
};
std::optional<startedEntry> parseStartedLine(std::string_view line);
