// Returning free memory on macOS: every malloc zone is asked to give back the
// free pages it holds, whichever thread's magazine holds them, so the threads
// need no single heap; large blocks are mapped on their own already.
#include <malloc/malloc.h>

#include "platform.h"

namespace platform {

void releaseFreeMemory() {
  malloc_zone_pressure_relief(nullptr, 0);
}

void tuneHeapForLongRun() {}

}  // namespace platform
