// `zne-host check`: a unit's state for Nagios, Icinga and other monitoring plugin runners.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace znehost {

// Runs `check` (`args[0]` is "check"): writes the plugin's one line to `out` and returns its
// status, 0 OK, 1 WARNING, 2 CRITICAL or 3 UNKNOWN (a bad option included).
int command_check(const std::vector<std::string>& args, std::ostream& out,
                  const CliEnvironment& env);

}  // namespace znehost
