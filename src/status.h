// The status report.
#pragma once

#include <string>
#include <vector>

int cmdStatus();
