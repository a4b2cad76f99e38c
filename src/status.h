// The status report.
#pragma once

#include <string>
#include <vector>

// velmaron status [--json]: the configuration, the daemon and the services.
int cmdStatus(bool asJSON = false);
