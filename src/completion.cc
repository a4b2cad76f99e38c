#include "completion.h"

#include <cstdio>

int cmdCompletion(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

