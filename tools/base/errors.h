// The one error type of zne-host: a one-line message and the exit status it ends the command
// with.
#pragma once

#include <stdexcept>
#include <string>

namespace znehost {

// Exit statuses, as documented in the usage text.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;  // a plug-in, port, database or file that fails at run time
constexpr int kExitUsage = 2;    // bad command line, or an input file that is not valid
// Outcomes of a run that went to its end: the highest that applies is the exit status.
constexpr int kExitNoRecord = 3;  // a device published no record
constexpr int kExitLost = 4;      // a record was not stored in the history database
constexpr int kExitOutput = 5;    // standard output could not be written

class HostError : public std::runtime_error {
 public:
  HostError(int exit_code, const std::string& message)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Shorthands for the two kinds of HostError: a bad command line or input file, and a failure at
// run time (exit status 1).
inline HostError usage_error(const std::string& message) {
  return HostError(kExitUsage, message);
}
inline HostError runtime_failure(const std::string& message) {
  return HostError(kExitRuntime, message);
}

}  // namespace znehost
