#include "thread_name.h"

namespace vemlo::platform {

// SetThreadDescription exists only from Windows 10 1607 on, and a static
// import of it would keep the program from starting on older systems and
// under some Wine versions; the Windows relay runs one packet thread, so a
// name tells nobody anything there.
void name_this_thread(const std::string&) noexcept {}

}  // namespace vemlo::platform
