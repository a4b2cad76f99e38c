#include "exec.h"

#include <cstdio>

int cmdExec(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

