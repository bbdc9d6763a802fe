// zne-host's command line: `run`, `history` and `decode`, their options and usage text.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/run_command.h"

namespace znehost {

// What the caller of run_cli() provides beyond the arguments.
struct CliEnvironment {
  int stop_fd = -1;  // ends `run` when readable (the command line's SIGINT/SIGTERM pipe)
  int out_fd = -1;   // `run` writes its reports here with write(2) instead of to `out`
};

// Runs the command in `args` (the arguments after the program name) and returns the exit
// status. Reports go to `out`; an error is one line on `err`, "zne-host: ...".
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env = CliEnvironment());

// The usage text, ending with a newline.
std::string usage_text();

}  // namespace znehost
