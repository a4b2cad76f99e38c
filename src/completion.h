// Shell completion scripts for bash, zsh and fish.
#pragma once

#include <string>
#include <vector>

// velmaron completion <bash|zsh|fish>: prints the script. Returns the exit status.
int cmdCompletion(const std::vector<std::string>& args);
