#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace interrupt {

std::shared_ptr<const Caught> catchSignals(std::initializer_list<int> signals) {
  auto caught = std::make_shared<Caught>();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) {
    sigaddset(&set, sig);
    // macOS drops a signal whose action is "ignore" even while sigwait waits
    // for it: a program started with SIGINT ignored would never stop on it.
    ::signal(sig, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, caught] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    caught->signal.store(sig);
    caught->stop.request();
  }).detach();
  return caught;
}

int exitStatus(int sig) {
  return 128 + sig;
}

}  // namespace interrupt
