#include <atomic>

#include "stop_request.h"

namespace vemlo::relayd {
namespace {

// The console calls its handler on a thread of its own with no argument, so
// the event it sets has to be reachable from a plain function: this is the
// one process-wide value, written before the handler is installed.
std::atomic<HANDLE> stop_event{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_event.load());
      // For a close, logoff or shutdown Windows ends the process once this
      // returns; wait() has then been woken and the stop is under way.
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopRequest::StopRequest() : asked_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  stop_event.store(asked_);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest::~StopRequest() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  stop_event.store(nullptr);
  ::CloseHandle(asked_);
}

void StopRequest::wait() { ::WaitForSingleObject(asked_, INFINITE); }

}  // namespace vemlo::relayd
