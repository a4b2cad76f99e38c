// Taking the launch agent (and optionally the configuration) off the machine.
#pragma once

#include <string>
#include <vector>

int cmdUninstall(const std::vector<std::string>& args);
