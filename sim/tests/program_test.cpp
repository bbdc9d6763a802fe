// The built tq8240r-sim program: what it prints, what it serves, how it stops and fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tqsim/simulator.h"

extern char** environ;

namespace {

using namespace tqsim_test;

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
uint16_t listening_port(const std::optional<std::string>& line) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoul(m[1]));
}

bool exited_with(const std::optional<int>& status, int code) {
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

class ProgramStops : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramStops, ServesThePortItPrintsThenExitsZeroOnTheSignal) {
  const std::string registers = file(R"({"registers": {"22": 1, "71": 1, "160": 258}})");
  Program sim({"--port", "0", "--registers", registers, "--set", "22=0xABCD", "--set=5=7"});
  const std::optional<std::string> line = sim.stdout_line();
  const uint16_t port = listening_port(line);
  ASSERT_NE(port, 0) << "first line: " << line.value_or("(none)");

  tqsim::Options opts;
  opts.registers[22] = 0xABCD;  // --set after the file
  opts.registers[71] = 1;
  opts.registers[160] = 258;
  opts.registers[5] = 7;
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  const Bytes req = request(0x4242, 9, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), req));
  EXPECT_EQ(read_n(c.get(), 331), expected(opts, req));

  ASSERT_EQ(kill(sim.pid(), GetParam()), 0);
  const std::optional<int> status = sim.wait();
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1);
  EXPECT_EQ(sim.rest_of_stdout(), "");
  EXPECT_EQ(sim.rest_of_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStops, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param == SIGTERM ? std::string("SIGTERM")
                                                              : std::string("SIGINT");
                         });

TEST_F(ProgramTest, AppliesChunkAndFaultOptions) {
  Program sim({"--port", "0", "--chunk", "100", "--delay-ms", "20", "--fault", "exception",
               "--fault-every", "2"});
  const uint16_t port = listening_port(sim.stdout_line());
  ASSERT_NE(port, 0);
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  const tqsim::Options zeros;
  const Bytes first = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), first));
  const std::vector<Bytes> pieces = read_pieces(c.get(), 331);
  Bytes all;
  for (const Bytes& p : pieces) {
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(all, expected(zeros, first));
  EXPECT_GE(pieces.size(), 2u);
  ASSERT_TRUE(send_bytes(c.get(), request(2, 1, 0, 161)));
  EXPECT_EQ(read_for(c.get(), kQuietMs), (Bytes{0, 2, 0, 0, 0, 3, 1, 0x83, 0x04}));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

TEST_F(ProgramTest, PtyModePrintsThePathAndServesIt) {
  Program sim({"--pty", "--set", "0=0x0102"});
  const std::optional<std::string> line = sim.stdout_line();
  ASSERT_TRUE(line && line->rfind("pty /dev/pts/", 0) == 0) << line.value_or("(none)");
  Fd slave = open_terminal(line->substr(4));
  ASSERT_GE(slave.get(), 0);
  tqsim::Options opts;
  opts.registers[0] = 0x0102;
  const Bytes req = request(3, 1, 0, 161);
  ASSERT_TRUE(send_bytes(slave.get(), req));
  EXPECT_EQ(read_n(slave.get(), 331), expected(opts, req));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

TEST_F(ProgramTest, HelpPrintsUsageAndExitsZero) {
  Program sim({"--help"});
  EXPECT_TRUE(exited_with(sim.wait(), 0));
  const std::string out = sim.rest_of_stdout();
  EXPECT_EQ(out.rfind("Usage: tq8240r-sim", 0), 0u) << out;
  for (const char* option : {"--registers", "--set", "--port", "--bind", "--pty", "--chunk",
                             "--delay-ms", "--fault", "--fault-every"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  // Every fault the program takes is named in the help.
  for (const char* fault : {"exception", "short", "silent", "garbage", "close", "flood"}) {
    tqsim::Fault parsed = tqsim::Fault::none;
    EXPECT_TRUE(tqsim::parse_fault(fault, parsed)) << fault;
    EXPECT_NE(out.find(std::string(" ") + fault + " ("), std::string::npos) << fault;
  }
  EXPECT_EQ(sim.rest_of_stderr(), "");
}

struct BadStart {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // the whole stderr line after "tq8240r-sim: "
};

class ProgramRefuses : public ProgramTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(ProgramRefuses, WithOneLineOnStderrAndNonZeroExit) {
  const BadStart& c = GetParam();
  Program sim(c.args);
  const std::optional<int> status = sim.wait();
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "wait status " << *status;
  EXPECT_EQ(sim.rest_of_stderr(), "tq8240r-sim: " + c.error + "\n");
  EXPECT_EQ(sim.rest_of_stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRefuses,
    ::testing::Values(
        BadStart{"portTooLarge", {"--port", "65536"}, "--port: '65536' is not a number 0..65535"},
        BadStart{"portNotNumber", {"--port", "x1"}, "--port: 'x1' is not a number 0..65535"},
        BadStart{"portMissing", {"--port"}, "--port needs a value"},
        BadStart{"chunkNegative", {"--chunk", "-1"}, "--chunk: '-1' is not a number 0..65535"},
        BadStart{"faultEveryZero",
                 {"--fault-every", "0"},
                 "--fault-every: '0' is not a number 1..1000000000"},
        BadStart{"faultUnknown",
                 {"--fault", "slow"},
                 "--fault: unknown fault 'slow' (none, exception, short, silent, garbage, close, "
                 "flood)"},
        BadStart{"unknownOption", {"--verbose"}, "unknown option '--verbose' (see --help)"},
        BadStart{"ptyWithPort",
                 {"--pty", "--port", "1"},
                 "--pty serves no TCP port: drop --port and --bind"},
        BadStart{"setOutOfRange",
                 {"--set", "161=1"},
                 "--set: bad register setting '161=1': register must be 0..160"},
        BadStart{"missingRegisters",
                 {"--registers", "/nonexistent/regs.json"},
                 "/nonexistent/regs.json: cannot open: No such file or directory"},
        BadStart{"bindNotNumeric",
                 {"--bind", "localhost", "--port", "0"},
                 "cannot listen on localhost:0: 'localhost' is not a numeric IPv4 or IPv6 "
                 "address"}),
    [](const ::testing::TestParamInfo<BadStart>& param_info) { return param_info.param.name; });

TEST_F(ProgramTest, RefusesAnInvalidRegistersFileWithLineAndColumn) {
  const std::string path = file("{\"registers\": {\n  \"22\": 70000}}");
  Program sim({"--registers", path, "--port", "0"});
  EXPECT_TRUE(exited_with(sim.wait(), 1));
  EXPECT_EQ(sim.rest_of_stderr(),
            "tq8240r-sim: " + path + ":2:9: register 22: value 70000 is not an integer 0..65535\n");
}

TEST_F(ProgramTest, RefusesAPortInUse) {
  tqsim::TcpServer taken(tqsim::Options{});
  const std::string port = std::to_string(taken.port());
  Program sim({"--port", port});
  EXPECT_TRUE(exited_with(sim.wait(), 1));
  EXPECT_EQ(sim.rest_of_stderr(),
            "tq8240r-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(sim.rest_of_stdout(), "");
}

}  // namespace
