// The stop signals of a command that must end its work in order rather than
// die where it stands: the daemon, which reports what its commands did, and
// `update`, which ends its trial run and removes the file it was writing.
// The signals are blocked in every thread and taken by one thread of their
// own with sigwait, which requests a proc::Stop: whoever waits on the stop's
// pipe wakes at once, and nothing runs in a signal handler. The record is
// the caller's, shared with that thread; there is no process-wide state.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>

#include "process.h"

namespace interrupt {

// What the signal thread reports.
struct Caught {
  proc::Stop stop;             // requested by the first signal taken
  std::atomic<int> signal{0};  // that signal, set before the stop; 0 while none has come
};

// Blocks `signals` in the calling thread and starts the thread that takes the
// first of them. Called before any other thread exists, so that every later
// thread inherits the mask and only that thread receives them. The thread
// keeps its own share of the record, so a signal that comes after the caller
// has let go of it harms nothing.
std::shared_ptr<const Caught> catchSignals(std::initializer_list<int> signals);

// The exit status of a command ended by `sig`: 128 + sig, as shells report a
// program killed by it (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int exitStatus(int sig);

}  // namespace interrupt
