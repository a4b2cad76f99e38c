// The stop signals of a local command that must clean up before it ends:
// SIGINT (Ctrl-C at the terminal), SIGTERM and SIGHUP (the terminal closed)
// are caught instead of ending the process at once, so that the command can
// end the children it started and remove the files it was writing, then exit
// as a shell expects of a command ended by that signal.
#pragma once

#include "process.h"

namespace interrupt {

// Catches the three signals from now on. The handler only records the first
// signal and requests stop(); everything else happens where the command
// notices (its runs given stop(), its requests asking caught()).
void catchSignals();

// The first signal caught, 0 while none has come.
int caught();

// Requested by the first signal caught.
const proc::Stop& stop();

// The exit status of a command ended by `sig`: 128 + sig, as shells report a
// program killed by it (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int exitStatus(int sig);

}  // namespace interrupt
