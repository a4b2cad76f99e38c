// The quick health report.
#pragma once

#include <string>
#include <vector>

// velmaron health [--json]: resource figures, the services and what needs attention.
int cmdHealth(bool asJSON = false);
