// The metrics report.
#pragma once

#include <string>
#include <vector>

int cmdMetrics();
