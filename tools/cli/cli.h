// zne-host's command line: `run`, `history` and `decode`, their options and usage text.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/run_command.h"

namespace znehost {

// What the caller of run_cli() provides beyond the arguments.
struct CliEnvironment {
  int stop_fd = -1;  // ends `run` when readable (the command line's SIGINT/SIGTERM pipe)
  // Reloads the config of a `run --config` when readable (the command line's SIGHUP pipe); -1:
  // no reload.
  int reload_fd = -1;
  int out_fd = -1;  // `run` writes its reports here with write(2) instead of to `out`
  // `err` is the journal's stream: each line starts with its priority (output/log.h).
  bool err_journal = false;
  // Where `hash-password` reads the password (standard input); none: it has no password.
  std::istream* in = nullptr;
  bool in_is_terminal = false;  // then the password is read without echo
};

// Runs the command in `args` (the arguments after the program name) and returns the exit
// status. Reports go to `out`; an error is one line on `err`, "zne-host: ..." (with its
// priority first when env.err_journal).
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env = CliEnvironment());

// A history limit, as --history-keep (and a config's "history_keep") takes it: a whole number
// and s, m, h or d ("90d", "12h", "30m", "45s"), at most ten years. Milliseconds; throws HostError
// (usage) "OPTION: ..." when it is not one.
uint64_t parse_history_keep(const std::string& option, const std::string& text);

// The usage text, ending with a newline.
std::string usage_text();

}  // namespace znehost
