// macOS cannot tie a child to its parent: there is no parent-death signal, and the ways to
// watch a parent (kqueue's NOTE_EXIT) need code of ours running in the child, which a program
// we start does not have.
#include <cerrno>

#include "platform.h"

namespace platform {

bool canEndWithParent() {
  return false;
}

bool endWithParent(pid_t) {
  errno = ENOSYS;
  return false;
}

}  // namespace platform
