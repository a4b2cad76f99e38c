#include "metrics.h"

#include <cstdio>

int cmdMetrics() {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

