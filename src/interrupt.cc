#include "interrupt.h"

#include <signal.h>

namespace interrupt {
namespace {

volatile sig_atomic_t first = 0;

// Built on first use, before a handler can ask for it, and never destroyed
// while a handler may still run.
proc::Stop& theStop() {
  static auto* stop = new proc::Stop;
  return *stop;
}

void onSignal(int sig) {
  if (first == 0) first = sig;
  theStop().request();  // async-signal-safe: a flag and one byte into a pipe
}

}  // namespace

void catchSignals() {
  (void)theStop();
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  // Interrupted calls resume: the command notices the signal through stop()
  // and caught(), not through calls failing with EINTR anywhere.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

int caught() {
  return first;
}

const proc::Stop& stop() {
  return theStop();
}

int exitStatus(int sig) {
  return 128 + sig;
}

}  // namespace interrupt
