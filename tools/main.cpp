// zne-host: loads a device-driver plug-in as the monitoring controller does and drives it
// against a real port, the built-in simulator, or several units at once.
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/cli.h"
#include "loop/host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  znehost::CliEnvironment env;
  try {
    env.stop_fd = znehost::install_stop_signals();
    env.out_fd = 1;
  } catch (const znehost::HostError& e) {
    std::cerr << "zne-host: " << e.what() << '\n';
    return e.exit_code();
  }
  return znehost::run_cli(args, std::cout, std::cerr, env);
}
