#include "services.h"

#include <cstdio>

int cmdServices(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

int servicesLogs(const std::vector<std::string>&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

int servicesStop(const std::string&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

int servicesStart(const std::string&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

int servicesRestart(const std::string&) {
  std::fputs("error: not implemented\n", stderr);
  return 1;
}

