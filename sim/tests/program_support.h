// The built tq8240r-sim program as its tests start it: its output on pipes, its exit status, and
// the temporary files it is given.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "test_support.h"

namespace tqsim_test {

// The program, started with its stdout and stderr on pipes. Killed if still running at the end.
class Program : public testing_support::ChildProcess {
 public:
  explicit Program(const std::vector<std::string>& args) : ChildProcess(command(args)) {}

  // The next line on stdout, without its newline; nullopt when none comes in time.
  std::optional<std::string> stdout_line(int timeout_ms = kReadTimeoutMs) {
    return next_line(std::chrono::milliseconds(timeout_ms));
  }

  // Everything left on a stream up to its end (the program's exit).
  std::string rest_of_stdout() {
    read_to_end(std::chrono::milliseconds(kReadTimeoutMs));
    return untaken_out();
  }
  std::string rest_of_stderr() {
    read_to_end(std::chrono::milliseconds(kReadTimeoutMs));
    return err();
  }

  // The wait status once the program has exited; nullopt when it is still running in time.
  std::optional<int> wait(int timeout_ms = kReadTimeoutMs) {
    return ChildProcess::wait(std::chrono::milliseconds(timeout_ms));
  }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all = {TQSIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// The port of a "listening on 127.0.0.1:PORT" line, 0 when the line is not one.
inline uint16_t listening_port(const std::optional<std::string>& line) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoul(m[1]));
}

inline bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class ProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& f : files_) {
      std::remove(f.c_str());
    }
  }
  std::string file(const std::string& text) {
    const std::string path = ::testing::TempDir() + "tq8240r_sim_" + std::to_string(getpid()) +
                             "_" + std::to_string(files_.size()) + ".json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    files_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> files_;
};

}  // namespace tqsim_test
