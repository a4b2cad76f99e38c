// The commands started and not yet answered, kept in ~/.velmaron/started (0600) beside the
// executed record, so that a command whose daemon ended before its result was reported still gets
// a completion: at the next start each one left is reported failed (daemon.h, "After a crash").
// Before, a daemon killed while a command ran (SIGKILL, an out-of-memory kill, launchd's SIGKILL
// 20 s after SIGTERM, a power cut) left the control plane showing the command as started for
// ever: the next daemon knew from the executed record that it had run, the control plane no
// longer listed it, and nothing sent its completion.
//
// The file is a journal, one line per event, oldest first:
//   "@<enrolment>"                       the first line of a file that holds anything
//   "+<id> <digest>[ <starts> <since>]"  a command started, open
//   "=<id> <digest>[ <starts> <since>]"  the same line once its completion got an answer
//   "-<id>"                              an answer that closes the ID's open start line
// <id> is the command's ID in lowercase hex, two digits a byte; <digest> its digest as in the
// executed record; <enrolment> startedEnrolment of the server URL and device ID that the
// commands came from and their reports go to. <starts> and <since> are written when the file is
// rewritten at a start that found the command open: how many starts have owed its completion
// and when the first of them was, in seconds since 1970 (below). IDs are outside text (any
// bytes); in hex no ID can end a line early or pass for another line. A start line is written
// and flushed to the disk (platform::syncFile) before the command's executed record is written,
// and the digest tells the next daemon whether that record was written: a command started here
// whose digest is not recorded never ran and is let go of unreported. The end of a line is its
// proof of being whole, so a line without it, or one that does not keep the forms above with
// numbers of at most 9 and 12 digits and IDs of at most startedIDMaxBytes, is damaged, skipped
// and counted; so is an "@" line anywhere but first.
//
// Closing needs no new space. An answered command's start line gets its sign overwritten in
// place with "=" (one byte, verified to be that line's before it is written), or the file is
// emptied when nothing else is open; only when neither can be written is the answer line
// appended, then the file rewritten without the line. The append alone, which was all there
// was, failed on a full disk whenever another command was open, and the next start reported
// a command failed whose success the control plane had. When every way fails the daemon logs
// that the command will be reported failed again at the next start. Closing is not flushed.
//
// Enrolment. A command's reports belong to the control plane that sent it, under the device
// identity it was sent to: a file whose first line names another enrolment (or is an "@" line
// that cannot be read) is emptied at load and its commands let go of unreported, counted in one
// log line; `init` and `uninstall` remove the file (removeStarted). Before, `init --force` with
// another server left the file, and the next daemon sent the old plane's crash reports to the
// new one, failing the new plane's own command of the same ID before it ran. A file without an
// "@" line was written before there was one; its commands are taken as this enrolment's, since
// only `init` changes the enrolment and an update keeps it. The enrolment is a digest, so the
// file holds no outside text but IDs. The executed record stays across enrolments (executed.h).
//
// Bounds. The file is emptied when nothing is left open, rewritten atomically with the open
// commands at every start that finds any, and once it passes startedRewriteAt lines; at most
// startedKept are held open: past them the oldest is let go of (at load, the number is returned;
// at run time the oldest is closed in the same write as the new one and named), and its command
// keeps "started" at the control plane, as it did before this file. A command whose completion
// has been owed at crashReportStarts starts, or since crashReportPeriod, is let go of at load
// instead of reported once more: a control plane that refuses a report at every start would
// otherwise get it, and a slot would send it, at every start for ever.
//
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
//   that completion without an acknowledgement or a start report. Killed after the control plane
//   took the completion but before its answer came back, the command is reported twice.
// - after the completion's answer, before its line is closed on the disk (only a power cut can
//   lose the closing): the command is reported a second time, failed, after its real result.
// A power cut before the record's flush has returned can lose the record's line; the command has
// not run then, and the next start lets it go as above. When the start line cannot be written
// while the record can, the command still runs, since at most once is the harder rule; the daemon
// logs that a crash would leave it unreported.
// Cost: one write and flush per command beside the record's, one unflushed one-byte write or
// truncate when its completion is answered, and a rewrite at each start that finds any open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executed.h"

// The journal's name in ~/.velmaron.
inline constexpr std::string_view startedFileName = "started";
// The longest ID a line may carry (the daemon takes no longer command IDs).
inline constexpr size_t startedIDMaxBytes = 128;
// How many IDs are held open at most; only completions that never got an
// answer while the daemon ran leave more than the five running commands.
inline constexpr size_t startedKept = 1000;
// The file is rewritten with the open IDs once it has more lines than this.
inline constexpr size_t startedRewriteAt = 4096;
// A longer file was not written by this record (startedRewriteAt lines of at
// most 345 bytes stay under 1.5 MB); it is emptied unread at start.
inline constexpr size_t startedFileLimit = 4u << 20;
// A completion owed after a crash is given up at the start after the one that
// owed it for the crashReportStarts-th time, or at the first start
// crashReportPeriod or more after the first start that owed it.
inline constexpr uint32_t crashReportStarts = 20;
inline constexpr std::chrono::hours crashReportPeriod{24};

// A command started and not answered.
struct startedCommand {
  std::string id;
  commandDigestBytes digest;  // as in the executed record
  // Starts that have found it open and owed its completion, and the first of
  // them (seconds since 1970); 0 and 0 before any.
  uint32_t starts = 0;
  int64_t since = 0;
  bool operator==(const startedCommand&) const = default;
};

// What loading found: the commands left open and what was wrong with the
// file; none of it keeps the daemon from starting.
struct startedLoadReport {
  std::vector<startedCommand> open;     // started and never answered, oldest first
  std::vector<startedCommand> givenUp;  // past crashReportStarts or crashReportPeriod, let go of
  std::optional<Error> error;           // the file could not be read or rewritten
  size_t damagedLines = 0;              // lines skipped
  size_t otherEnrolment = 0;            // open commands of another enrolment, let go of
  size_t pastKept = 0;                  // the oldest open commands past startedKept, let go of
};

// The journal in memory (the open IDs) and the file it mirrors. Safe for
// concurrent use. Only one daemon writes it (daemon.lock).
class StartedRecord {
 public:
  // `enrolment` is startedEnrolment of the configuration the daemon runs with.
  StartedRecord(std::string path, std::string enrolment);
  ~StartedRecord();
  StartedRecord(const StartedRecord&) = delete;
  StartedRecord& operator=(const StartedRecord&) = delete;

  // Reads the file (a missing one is empty), lets go of what another
  // enrolment left and of what is past the bounds at `now`, counts this start
  // for each command still open, and rewrites the file with them, which it
  // then holds.
  startedLoadReport load(std::chrono::sys_seconds now);

  // Opens the command: appends its start line and flushes it to the disk. On
  // an error the file is as before and the command is not held. An ID held
  // open already is not written again. Holding startedKept already, it lets go
  // of the oldest and returns that one's ID.
  Result<std::optional<std::string>> add(const std::string& id, const commandDigestBytes& digest);

  // Closes the ID: empties the file when it was the last open one, or marks
  // its start line closed in place, or appends its answer line, or rewrites
  // the file without it, the first of these that works. The ID is let go of
  // even when none does; the error then names what each one met.
  Result<void> close(const std::string& id);

  // The commands held open, oldest first.
  std::vector<startedCommand> open() const;

 private:
  struct held {
    startedCommand command;
    off_t line = -1;  // where its start line begins in the file, when known
  };
  std::vector<held>::iterator findOpen(std::string_view id);
  Result<void> ensureOpen();
  Result<void> append(const std::string& lines, bool flush, off_t* end = nullptr);
  Result<void> markClosed(const held& entry);
  Result<void> empty();
  std::string damagedTailEnd() const;
  Result<void> rewrite();

  mutable std::mutex mu_;
  std::string path_;
  std::string enrolment_;
  std::vector<held> open_;    // oldest first
  size_t fileLines_ = 0;      // lines in the file, the header and damaged ones included
  int fd_ = -1;               // the file opened for reading and writing, once needed
  bool damagedTail_ = false;  // the file may end in a piece of a line
};

// The enrolment as the journal names it: the SHA-256 digest, in lowercase
// hex, of the server URL and the device ID, each preceded by its length as a
// 4-byte big-endian integer.
std::string startedEnrolment(std::string_view serverURL, std::string_view deviceID);

// Removes the journal at `path`, so that no later enrolment sends the reports
// it holds; a missing file is no error.
Result<void> removeStarted(const std::string& path);

// The header line without its end.
std::string headerLine(std::string_view enrolment);
// A start line without its end: '+', the ID in hex, a space, the digest in
// hex, and the starts and their first when there are any.
std::string startLine(const startedCommand& command);
// An answer line without its end: '-' and the ID in hex.
std::string answerLine(std::string_view id);

// A line read back (without its end), else nothing: the sign ('+', '=' or
// '-'), the ID and, on a start line, the digest and the starts.
struct startedEntry {
  char sign;
  startedCommand command;
};
std::optional<startedEntry> parseStartedLine(std::string_view line);
