// zne-host: loads a device-driver plug-in as the monitoring controller does and drives it
// against a real port, the built-in simulator, or several units at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/cli.h"
#include "loop/host.h"
#include "output/log.h"

namespace {

// Standard input, output and error that were closed at start are opened on /dev/null, before
// anything else is opened: otherwise the first descriptor the host opens (its stop pipe, a
// port, the history database) would take the place of one, and what is written to standard
// output would go into it.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor: `fd` itself.
      [[maybe_unused]] const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  znehost::CliEnvironment env;
  env.err_journal = znehost::is_journal_stream(2);
  try {
    env.stop_fd = znehost::install_stop_signals();
    env.reload_fd = znehost::reload_signal_fd();
    env.out_fd = 1;
    env.in = &std::cin;
    env.in_is_terminal = isatty(0) == 1;
  } catch (const znehost::HostError& e) {
    znehost::Log(std::cerr, env.err_journal).error(e.what());
    return e.exit_code();
  }
  return znehost::run_cli(args, std::cout, std::cerr, env);
}
