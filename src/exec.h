// Local shell commands attached to the terminal.
#pragma once

#include <string>
#include <vector>

// velmaron exec <words...>: runs the words as one sh -c line; returns its status.
int cmdExec(const std::vector<std::string>& args);
