#include "update.h"

#include <cstdio>

int cmdUpdate() {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

