// A child tied to its parent where the system allows it: Linux's parent-death signal, asked for
// by the child itself. Other systems built with this file have no such call and leave the child
// to end by itself.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace platform {

bool canEndWithParent() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

bool endWithParent(pid_t parent) {
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // A parent that died before the request left the child to a new parent, and the signal,
  // which watches the parent of the moment of the request, never comes.
  if (getppid() == parent) return true;
  errno = ESRCH;
  return false;
#else
  (void)parent;
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace platform
