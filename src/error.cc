#include "error.h"

#include <cstring>

Error sysError(std::string_view what, int errnum) {
  return errorf("{}: {}", what, std::strerror(errnum));
}
