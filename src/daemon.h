// The long-running agent: heartbeats, command polling and execution.
#pragma once

#include <string>
#include <vector>

// velmaron daemon: runs until SIGINT or SIGTERM. Returns the exit status.
int cmdDaemon();
