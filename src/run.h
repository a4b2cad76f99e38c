// App deployment from the control plane's catalogue.
#pragma once

#include <string>
#include <vector>

// velmaron run [-p port] [app]
int cmdRun(const std::vector<std::string>& args);
