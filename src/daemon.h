// The long-running agent: heartbeats, command polling and execution.
#pragma once

#include <string>
#include <vector>

struct Config;

// velmaron daemon: runs until SIGINT or SIGTERM. Returns the exit status.
int cmdDaemon();

// Posts a fresh snapshot as a heartbeat; true only on status 200. Failures are
// logged, one line each, never returned.
bool sendHeartbeatWithStatus(const Config& cfg);
