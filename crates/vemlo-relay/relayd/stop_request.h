// How the operator asks vemlo-relayd to stop: SIGINT or SIGTERM on POSIX
// systems; Ctrl+C, Ctrl+Break or closing the console window on Windows.
//
// Threads: construct on the main thread before any other thread starts (on
// POSIX the signals are blocked for every thread created after it and taken
// synchronously by wait(), so the stop runs as ordinary code, not in a
// signal handler); then wait() from that thread. One instance per process.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace vemlo::relayd {

class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Blocks until a stop is asked for.
  void wait();

 private:
#ifdef _WIN32
  HANDLE asked_;  // a manual-reset event the console handler sets
#else
  sigset_t signals_;
#endif
};

}  // namespace vemlo::relayd
