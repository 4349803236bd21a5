#include "thread_name.h"

#include <pthread.h>

namespace vemlo::platform {

void name_this_thread(const std::string& name) noexcept {
  // The kernel keeps 15 bytes and a terminator; a longer name is refused.
  (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vemlo::platform
