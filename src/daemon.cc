#include "daemon.h"

#include <cstdio>

int cmdDaemon() {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

