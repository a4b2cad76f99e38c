#include "init.h"

#include <cstdio>

int cmdInit(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

