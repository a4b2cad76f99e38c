// Returning free memory on systems other than macOS. glibc keeps freed memory
// in its arenas and returns only the top of the main heap by itself;
// malloc_trim also gives back the free pages inside every arena, but not the
// free top of the heaps that glibc gives threads of their own, and those keep
// up to twice the largest block ever freed (a command's captured output). With
// one arena for all threads nothing escapes the trim; the daemon's few threads
// spend their time waiting for children, not in the allocator. Other C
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

void tuneHeapForLongRun() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
  // A fixed threshold. Left to itself glibc raises it to the largest mapped
  // block freed so far (up to 32 MiB), and from then on blocks that size come
  // from the heap, where a small block above them keeps them resident: one
  // answer cut at the poll limit left 33 MiB behind for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace platform
