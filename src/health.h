// The quick health report.
#pragma once

#include <string>
#include <vector>

int cmdHealth();
