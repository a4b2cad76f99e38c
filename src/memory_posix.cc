// Returning free memory on systems other than macOS. glibc keeps freed memory
// in its arenas and returns only the top of the main heap by itself;
// malloc_trim also gives back the free pages inside every arena. Other C
// libraries return memory on their own and need nothing here.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "platform.h"

namespace platform {

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace platform
