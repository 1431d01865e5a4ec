// Placeholder until the HTTP front lands: waits for SIGINT or SIGTERM.
#include "ui-server/serve.h"

#include <csignal>

namespace uiserver {

base::Result<> serve(certStore&) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return {};
}

}  // namespace uiserver
