// Self-update.
#pragma once

#include <string>
#include <vector>

int cmdUpdate();
