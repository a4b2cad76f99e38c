// The metrics report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// velmaron metrics [--json]: the snapshot laid out for reading, or as JSON;
// always returns 0.
int cmdMetrics(bool asJSON = false);

// A byte count with a binary unit: "0 B", "1023 B", "2 KB", "1.0 MB", up to TB.
std::string humanBytes(int64_t bytes);

// Seconds as "%dd %dh %dm", "%dh %dm" or "%dm"; leftover seconds are dropped.
std::string humanUptime(int64_t seconds);
