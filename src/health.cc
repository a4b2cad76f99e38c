#include "health.h"

#include <cstdio>

int cmdHealth() {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

