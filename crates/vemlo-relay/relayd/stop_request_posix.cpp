/*
 * Blocks SIGINT and SIGTERM so that one arriving before wait() stays pending, and sigwait then
 * returns at once.
 */
#include "stop_request.h"

#include <pthread.h>

namespace vemlo::relayd {

StopRequest::StopRequest() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

StopRequest::~StopRequest() = default;

void StopRequest::wait() {
  int signal_number = 0;
  sigwait(&signals_, &signal_number);
}

}  // namespace vemlo::relayd
