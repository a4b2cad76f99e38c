#include "status.h"

#include <cstdio>

int cmdStatus() {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

