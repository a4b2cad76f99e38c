// Enrolment: piped configuration, setup token or browser authorisation.
#pragma once

#include <string>
#include <vector>

// velmaron init: chooses the enrolment way and runs it. Returns the exit status.
int cmdInit(const std::vector<std::string>& args);
