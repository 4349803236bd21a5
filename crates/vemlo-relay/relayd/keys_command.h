// `vemlo-relayd keys`: runs one parsed key-management action on the token
// database and prints its outcome.
//
// Output: a new secret alone on `out` (so a script can capture it), every
// other outcome and every error on `err` or `out` as the action's result; no
// secret is printed by anything but the add action that made it. Blocking,
// one call at a time per thread, no state kept. Returns an exit status from
// command_line.h (EXIT_OK or EXIT_FAILED).
#pragma once

#include <cstdint>
#include <cstdio>

#include "command_line.h"

namespace vemlo::relayd {

// `now`: Unix seconds, for a new key's expiry and to mark expired keys in list.
int run_keys(const KeysArgs& args, std::int64_t now, std::FILE* out, std::FILE* err);

}  // namespace vemlo::relayd
