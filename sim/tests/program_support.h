// The built tq8240r-sim program as its tests start it: its output on pipes, its exit status, and
// the temporary files it is given.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "test_support.h"

extern char** environ;

namespace tqsim_test {

// The program, started with its stdout and stderr on pipes. Killed if still running at the end.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    out_ = Fd(out[0]);
    err_ = Fd(err[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> all = {TQSIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TQSIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << TQSIM_PROGRAM;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The next line on stdout, without its newline; nullopt when none comes in time.
  std::optional<std::string> stdout_line(int timeout_ms = kReadTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::size_t nl = out_text_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_text_.substr(0, nl);
        out_text_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return std::nullopt;
      }
      const Bytes more = read_some(out_.get(), static_cast<int>(left));
      if (more.empty()) {
        return std::nullopt;
      }
      out_text_.append(more.begin(), more.end());
    }
  }

  // Everything left on a stream up to its end (the program's exit).
  std::string rest_of_stdout() { return out_text_ + drain(out_.get()); }
  std::string rest_of_stderr() { return drain(err_.get()); }

  // The wait status once the program has exited; nullopt when it is still running in time.
  std::optional<int> wait(int timeout_ms = kReadTimeoutMs) {
    const bool exited = eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
          }
          return status_.has_value();
        },
        timeout_ms);
    return exited ? status_ : std::nullopt;
  }

 private:
  static std::string drain(int fd) {
    bool eof = false;
    const Bytes bytes = read_for(fd, kReadTimeoutMs, &eof);
    return std::string(bytes.begin(), bytes.end());
  }

  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::string out_text_;
  std::optional<int> status_;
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
