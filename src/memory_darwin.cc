// Returning free memory on macOS: every malloc zone is asked to give back the
// free pages it holds.
#include <malloc/malloc.h>

#include "platform.h"

namespace platform {

void releaseFreeMemory() {
  malloc_zone_pressure_relief(nullptr, 0);
}

}  // namespace platform
