// The built zne-host program as its tests start it: a child process whose standard output and
// error are pipes the test reads with bounded waits (see support/child_process.h).
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace host_testing {

using Clock = std::chrono::steady_clock;

// zne-host's command line: the emulator first, in a cross build (its words joined with '|').
inline std::vector<std::string> host_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  std::istringstream launcher(ZNE_HOST_LAUNCHER);
  for (std::string word; std::getline(launcher, word, '|');) {
    if (!word.empty()) {
      argv.push_back(word);
    }
  }
  argv.push_back(ZNE_HOST_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A started zne-host. With `stdout_fd`, that descriptor is its standard output instead of a pipe;
// kClosed: it starts with standard input and output closed.
class Process : public testing_support::ChildProcess {
 public:
  static constexpr int kClosed = -2;
  explicit Process(const std::vector<std::string>& args, int stdout_fd = -1)
      : ChildProcess(host_command(args), with_stdout(stdout_fd)) {}

  void kill_now(int sig) { signal(sig); }

 private:
  static Options with_stdout(int fd) {
    Options o;
    o.stdout_fd = fd == kClosed ? -1 : fd;
    o.closed_stdin_stdout = fd == kClosed;
    return o;
  }
};

}  // namespace host_testing
