#include "run.h"

#include <cstdio>

int cmdRun(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

