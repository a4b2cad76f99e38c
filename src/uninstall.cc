#include "uninstall.h"

#include <cstdio>

int cmdUninstall(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

