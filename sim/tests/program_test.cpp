// The built tq8240r-sim program: what it prints, what it serves, how it stops and fails.
#include <gtest/gtest.h>

#include <chrono>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "program_support.h"
#include "test_support.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim_test;

// Runs the built simulator as a child process and checks it from outside: the lines it prints, the
// bytes it serves over a socket or pty, and its exit status. A serving test reads the first stdout
// line to learn the port or pty path, connects there, and compares the reply with expected(), fed
// with an Options image that the test sets up to mirror the command line. It then sends a signal
// and waits for status 0. That first line has to be read before connecting, because with --port 0
// the number is not known earlier. The refusal tests never connect: they wait for the exit, then
// compare both output streams in full.
class ProgramStops : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramStops, ServesThePortItPrintsThenExitsZeroOnTheSignal) {
  // Register 22 is also given by --set below, so the reply shows which of the two wins. 258 is
  // 0x0102, whose two bytes differ, so swapped bytes would show.
  const std::string registers = file(R"({"registers": {"22": 1, "71": 1, "160": 258}})");
  // Covers both spellings, "--set X" and "--set=X", and both hexadecimal and decimal values.
  Program sim({"--port", "0", "--registers", registers, "--set", "22=0xABCD", "--set=5=7"});
  const std::optional<std::string> line = sim.stdout_line();
  // A missing or different first line gives port 0, so the assertion below stops the test before
  // it connects anywhere.
  const uint16_t port = listening_port(line);
  ASSERT_NE(port, 0) << "first line: " << line.value_or("(none)");

  tqsim::Options opts;
  opts.registers = tqsim::default_registers();  // the file and --set change it
  opts.registers[22] = 0xABCD;                  // --set after the file
  opts.registers[71] = 1;
  opts.registers[160] = 258;
  opts.registers[5] = 7;
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  // Unit 9 is answered although no --units option names it.
  const Bytes req = request(0x4242, 9, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), req));
  // 331 bytes is a full reply: 7 of header, the function code, the byte count, and 161 registers
  // of 2 bytes each (9 + 322).
  EXPECT_EQ(read_n(c.get(), 331), expected(opts, req));

  ASSERT_EQ(kill(sim.pid(), GetParam()), 0);
  const std::optional<int> status = sim.wait();
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1);
  // The port line was already taken by stdout_line(), so an empty rest means it was the only thing
  // printed, with no farewell on shutdown.
  EXPECT_EQ(sim.rest_of_stdout(), "");
  EXPECT_EQ(sim.rest_of_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStops, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           // The signal's name ends the test name in place of a bare index, so a
                           // failure tells which signal it was.
                           return param_info.param == SIGTERM ? std::string("SIGTERM")
                                                              : std::string("SIGINT");
                         });

TEST_F(ProgramTest, AppliesChunkAndFaultOptions) {
  // The reply goes out in pieces of at most 100 bytes (100, 100, 100 and 31), and the fault hits
  // the second request only, so the first can be compared whole.
  Program sim({"--port", "0", "--chunk", "100", "--delay-ms", "20", "--fault", "exception",
               "--fault-every", "2"});
  const uint16_t port = listening_port(sim.stdout_line());
  ASSERT_NE(port, 0);
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  // Only the registers are set here: the expected bytes are those of a normal reply, however it is
  // cut up.
  tqsim::Options image;
  image.registers = tqsim::default_registers();
  const Bytes first = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), first));
  const std::vector<Bytes> pieces = read_pieces(c.get(), 331);
  Bytes all;
  for (const Bytes& p : pieces) {
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(all, expected(image, first));
  // Not four: the kernel may join pieces that arrive before the test reads them, so only the split
  // itself is required.
  EXPECT_GE(pieces.size(), 2u);
  ASSERT_TRUE(send_bytes(c.get(), request(2, 1, 0, 161)));
  // An exception reply for transaction 2: the length 3 counts the unit, the function 0x03 with its
  // top bit set, and the code 4. Reading for a fixed time, not for 9 bytes, also catches anything
  // sent after it.
  EXPECT_EQ(read_for(c.get(), kQuietMs), (Bytes{0, 2, 0, 0, 0, 3, 1, 0x83, 0x04}));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

TEST_F(ProgramTest, PtyModePrintsThePathAndServesIt) {
  Program sim({"--pty", "--set", "0=0x0102"});
  const std::optional<std::string> line = sim.stdout_line();
  // rfind with position 0 can match only at the start, so this is a prefix test. The check on line
  // comes first because it may be empty.
  ASSERT_TRUE(line && line->rfind("pty /dev/pts/", 0) == 0) << line.value_or("(none)");
  // Drops the four characters of "pty " and leaves the device path.
  Fd slave = open_terminal(line->substr(4));
  ASSERT_GE(slave.get(), 0);
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  opts.registers[0] = 0x0102;
  const Bytes req = request(3, 1, 0, 161);
  ASSERT_TRUE(send_bytes(slave.get(), req));
  EXPECT_EQ(read_n(slave.get(), 331), expected(opts, req));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

// Standing for a line of units: only the units named answer, each from its own image (the common
// one, then its own file and sets), with its own fault; a unit not on the line gets nothing.
TEST_F(ProgramTest, UnitsAnswerOnlyForThemselvesEachFromItsOwnImage) {
  const std::string five = file(R"({"registers": {"22": 555}})");
  // Register 0 is set for all units; unit 2 then gets its own register 22 from a set, unit 5 from
  // a file, and unit 1 gets only a fault.
  Program sim({"--port", "0", "--set", "0=7", "--units", "1,2,5", "--unit-set", "2:22=222",
               "--unit-registers", "5=" + five, "--unit-fault", "1=exception"});
  const uint16_t port = listening_port(sim.stdout_line());
  ASSERT_NE(port, 0) << sim.rest_of_stderr();
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  tqsim::Options image;
  image.registers = tqsim::default_registers();
  image.registers[0] = 7;
  // Both units must still show 7 in register 0, which proves that their own settings are laid over
  // the common image and do not replace it.
  for (const auto& [unit, temperature] : {std::pair<uint8_t, uint16_t>{2, 222}, {5, 555}}) {
    tqsim::Options own = image;
    own.registers[22] = temperature;
    // The unit number doubles as the transaction id, so a reply meant for another unit would not
    // match.
    const Bytes req = request(unit, unit, 0, 161);
    ASSERT_TRUE(send_bytes(c.get(), req));
    EXPECT_EQ(read_n(c.get(), 331), expected(own, req)) << "unit " << int{unit};
  }
  ASSERT_TRUE(send_bytes(c.get(), request(3, 3, 0, 161)));
  EXPECT_TRUE(read_for(c.get(), kQuietMs).empty()) << "unit 3 is not on the line";
  // Unit 1 fails on its very first request, while units 2 and 5 got whole replies on this same
  // connection: the fault belongs to the unit. Transaction id 4 also tells this reply from a late
  // one to unit 3.
  ASSERT_TRUE(send_bytes(c.get(), request(4, 1, 0, 161)));
  EXPECT_EQ(read_for(c.get(), kQuietMs), (Bytes{0, 4, 0, 0, 0, 3, 1, 0x83, 0x04}));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

// At 9600 bit/s a full reply (331 bytes, 10 bits each) takes 345 ms on the line after the
// request's own 12.5 ms: the paced pty never delivers it sooner, and delivers all of it.
TEST_F(ProgramTest, PacedPtyCarriesAReplyAtTheLineSpeed) {
  Program sim({"--pty", "--baud", "9600", "--units", "4"});
  const std::optional<std::string> line = sim.stdout_line();
  ASSERT_TRUE(line && line->rfind("pty /dev/pts/", 0) == 0) << line.value_or("(none)");
  Fd slave = open_terminal(line->substr(4));
  ASSERT_GE(slave.get(), 0);
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  const Bytes req = request(9, 4, 0, 161);
  // Taken before the request is written, so the measured time includes the request's own time on
  // the line.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_bytes(slave.get(), req));
  EXPECT_EQ(read_n(slave.get(), 331), expected(opts, req));
  // 3310 bits at 9600 bit/s are 344.8 ms, and with the request's 12.5 ms about 357 ms; the bound
  // sits just below that. There is no upper bound, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(355));
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

TEST_F(ProgramTest, HelpPrintsUsageAndExitsZero) {
  Program sim({"--help"});
  EXPECT_TRUE(exited_with(sim.wait(), 0));
  const std::string out = sim.rest_of_stdout();
  EXPECT_EQ(out.rfind("Usage: tq8240r-sim", 0), 0u) << out;
  for (const char* option :
       {"--zero", "--registers", "--set", "--port", "--bind", "--pty", "--chunk", "--delay-ms",
        "--fault", "--fault-every", "--fault-limit", "--idle-timeout-ms", "--max-connections"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  // Every fault the program takes is named in the help.
  for (const char* fault : {"exception", "short", "silent", "garbage", "close", "flood", "twice"}) {
    tqsim::Fault parsed = tqsim::Fault::none;
    EXPECT_TRUE(tqsim::parse_fault(fault, parsed)) << fault;
    // The space before and the " (" after tie the match to the fault's own entry with its
    // description, not to the same word elsewhere in the text.
    EXPECT_NE(out.find(std::string(" ") + fault + " ("), std::string::npos) << fault;
  }
  EXPECT_EQ(sim.rest_of_stderr(), "");
}

// Without --zero the unit's default image is served, with it every register is 0; the file and
// --set apply on top of either.
TEST_F(ProgramTest, ServesTheDefaultImageUnlessToldZero) {
  struct Case {
    std::vector<std::string> args;
    tqsim::Registers image;
  };
  // The braces set each register to 0, so only the two assigned below differ from the --zero
  // image.
  tqsim::Registers zero_then_set{};
  zero_then_set[71] = 1;
  zero_then_set[3] = 9;
  // The last case puts --set ahead of --zero and --registers on the command line and still expects
  // both registers set: the order of the options must not matter here.
  for (const Case& c :
       {Case{{}, tqsim::default_registers()}, Case{{"--zero"}, tqsim::Registers{}},
        Case{{"--set", "71=1", "--zero", "--registers", file(R"({"registers": {"3": 9}})")},
             zero_then_set}}) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case gets its own process, which is stopped before the next one starts.
    Program sim(args);
    const uint16_t port = listening_port(sim.stdout_line());
    ASSERT_NE(port, 0);
    Fd conn = connect_loopback(port);
    const Bytes req = request(1, 1, 0, 161);
    ASSERT_TRUE(send_bytes(conn.get(), req));
    tqsim::Options opts;
    opts.registers = c.image;
    EXPECT_EQ(read_n(conn.get(), 331), expected(opts, req)) << ::testing::PrintToString(c.args);
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(sim.wait(), 0));
  }
}

// One command line that must be refused, with the exact outcome expected.
struct BadStart {
  // Becomes the end of the test name, so it has to be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;
  int status;         // exit status: 2 bad input, 1 cannot serve
  std::string error;  // the whole stderr line after "tq8240r-sim: "
};

class ProgramRefuses : public ProgramTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(ProgramRefuses, WithOneLineOnStderrAndItsExitStatus) {
  const BadStart& c = GetParam();
  Program sim(c.args);
  const std::optional<int> status = sim.wait();
  // Stops here when there is no status, because the next line dereferences it.
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << *status;
  // Compares the whole stream, so a second line, such as a usage text, would fail too.
  EXPECT_EQ(sim.rest_of_stderr(), "tq8240r-sim: " + c.error + "\n");
  EXPECT_EQ(sim.rest_of_stdout(), "");
}

// The cases cover values out of range or not numeric, a missing value, unknown names, options that
// exclude or need each other, and unit lists. All expect status 2, even the bad --bind address;
// status 1 is checked by the port-in-use test.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramRefuses,
    ::testing::Values(
        BadStart{
            "portTooLarge", {"--port", "65536"}, 2, "--port: '65536' is not a number 0..65535"},
        BadStart{"portNotNumber", {"--port", "x1"}, 2, "--port: 'x1' is not a number 0..65535"},
        BadStart{"portMissing", {"--port"}, 2, "--port needs a value"},
        BadStart{"chunkNegative", {"--chunk", "-1"}, 2, "--chunk: '-1' is not a number 0..65535"},
        BadStart{"faultEveryZero",
                 {"--fault-every", "0"},
                 2,
                 "--fault-every: '0' is not a number 1..1000000000"},
        BadStart{"faultUnknown",
                 {"--fault", "slow"},
                 2,
                 "--fault: unknown fault 'slow' (none, exception, short, silent, garbage, close, "
                 "flood, twice)"},
        BadStart{"unknownOption", {"--verbose"}, 2, "unknown option '--verbose' (see --help)"},
        BadStart{"ptyWithPort",
                 {"--pty", "--port", "1"},
                 2,
                 "--pty serves no TCP port: drop --port and --bind"},
        BadStart{"setOutOfRange",
                 {"--set", "161=1"},
                 2,
                 "--set: bad register setting '161=1': register must be 0..160"},
        BadStart{"missingRegisters",
                 {"--registers", "/nonexistent/regs.json"},
                 2,
                 "/nonexistent/regs.json: cannot open: No such file or directory"},
        BadStart{"idleTimeoutNotNumber",
                 {"--idle-timeout-ms", "1s"},
                 2,
                 "--idle-timeout-ms: '1s' is not a number 0..86400000"},
        BadStart{"maxConnectionsZero",
                 {"--max-connections", "0"},
                 2,
                 "--max-connections: '0' is not a number 1..1000000"},
        BadStart{"ptyWithIdleTimeout",
                 {"--pty", "--idle-timeout-ms", "5"},
                 2,
                 "--pty has no connections: drop --idle-timeout-ms"},
        BadStart{
            "baudWithoutPty", {"--baud", "9600"}, 2, "--baud paces a line: it goes with --pty"},
        BadStart{"unitSetWithoutUnits",
                 {"--unit-set", "2:22=1"},
                 2,
                 "--unit-registers, --unit-set and --unit-fault need --units"},
        BadStart{"unitNotOnTheLine",
                 {"--units", "1,2", "--unit-set", "3:22=1"},
                 2,
                 "--unit-set: unit 3 is not one of --units 1,2"},
        BadStart{"unitTwice", {"--units", "1,1"}, 2, "--units: unit 1 given twice"},
        BadStart{"unitZero", {"--units", "0,1"}, 2, "--units: '0' is not a number 1..255"},
        BadStart{"bindNotNumeric",
                 {"--bind", "localhost", "--port", "0"},
                 2,
                 "cannot listen on localhost:0: 'localhost' is not a numeric IPv4 or IPv6 "
                 "address"}),
    [](const ::testing::TestParamInfo<BadStart>& param_info) { return param_info.param.name; });

// A register file the program cannot use, whatever is wrong with it, ends it with one line naming
// the file (and the place, where there is one) and status 2; never with an abort.
// --max-connections goes as far as the open-file limit: the soft limit is raised to make room,
// and a count beyond the hard limit is refused, saying what the limit allows.
TEST_F(ProgramTest, MaxConnectionsFollowsTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The counts and the message below are computed from the hard limit, so it has to be a real
  // number.
  ASSERT_NE(saved.rlim_max, RLIM_INFINITY);
  ASSERT_GE(saved.rlim_max, 1024u) << "too low a hard limit to test with";
  {
    // The hard limit itself is already too many, because 32 files are kept back: with a hard limit
    // of 4096, at most 4064 connections are allowed.
    Program sim({"--port", "0", "--max-connections", std::to_string(saved.rlim_max)});
    EXPECT_TRUE(exited_with(sim.wait(), 2));
    EXPECT_EQ(sim.rest_of_stderr(),
              "tq8240r-sim: --max-connections " + std::to_string(saved.rlim_max) +
                  " is more than the open-file limit allows (at most " +
                  std::to_string(saved.rlim_max - 32) + " with a hard limit of " +
                  std::to_string(saved.rlim_max) + " files)\n");
  }
  // Started with a soft limit of 64, it still keeps 200 connections open and answers each.
  constexpr int kClients = 200;
  rlimit low = saved;
  // Only the soft limit goes down. The hard one stays, so both the program and this process may
  // raise the soft limit again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Program sim({"--port", "0", "--max-connections", std::to_string(kClients)});
  // The child took over the low limit when it was started. This process needs its own back at
  // once, since it is about to open 200 sockets itself.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const uint16_t port = listening_port(sim.stdout_line());
  ASSERT_NE(port, 0);
  tqsim::Options image;
  image.registers = tqsim::default_registers();
  std::vector<Fd> clients;
  // All clients connect before any of them asks, so the 200 connections are really open at the
  // same time.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_loopback(port));
    ASSERT_GE(clients.back().get(), 0);
  }
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const Bytes req = request(static_cast<uint16_t>(i), 1, 0, 161);
    // Adds 1 only when the request went out and the reply matched. Each client has its own
    // transaction id, so a reply sent to the wrong connection does not count.
    answered += send_bytes(clients[static_cast<std::size_t>(i)].get(), req) &&
                read_n(clients[static_cast<std::size_t>(i)].get(), 331) == expected(image, req);
  }
  EXPECT_EQ(answered, kClients);
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(sim.wait(), 0));
}

TEST_F(ProgramTest, RefusesABadRegistersFileWithOneLineAndStatusTwo) {
  struct Case {
    std::string path;
    std::string error;  // after the path
  };
  // file() supplies an unused name for this process. The path with the suffix is not on the
  // fixture's list, so the test removes it itself at the end.
  const std::string dir = file("") + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = file("") + ".fifo";
  // Clears a leftover from an earlier run, because mkfifo fails when the path exists.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {file("{\"registers\": {\n  \"22\": 70000}}"),
       ":2:9: register 22: value 70000 is not an integer 0..65535"},
      {file("{\"registers\":\n" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       ":2:32: nested deeper than 32 levels"},
      {file(R"({"registers": {"1": 1}} {"x": 1})"),
       ":1:25: Extra non-whitespace after JSON value."},
      {file(R"({"registers": {"1": 1, "1": 2}})"), ":1:24: Duplicate key: '1'"},
      {file(std::string(2 * 1024 * 1024, ' ')), ": larger than 1048576 bytes"},
      {dir, ": is a directory, not a regular file"},
      {fifo, ": is a FIFO, not a regular file"},
      {"/dev/zero", ": is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    Program sim({"--registers", c.path, "--port", "0"});
    const std::optional<int> status = sim.wait();
    // A program stuck on its file gives no status in time, which shows here as -1.
    EXPECT_TRUE(exited_with(status, 2)) << c.error << ": wait status " << status.value_or(-1);
    EXPECT_EQ(sim.rest_of_stderr(), "tq8240r-sim: " + c.path + c.error + "\n");
    EXPECT_EQ(sim.rest_of_stdout(), "");
  }
  rmdir(dir.c_str());
  std::remove(fifo.c_str());
}

TEST_F(ProgramTest, RefusesAPortInUse) {
  // Lives to the end of the test and holds its port in this process while the program tries to
  // bind the same one.
  tqsim::TcpServer taken(tqsim::Options{});
  const std::string port = std::to_string(taken.port());
  Program sim({"--port", port});
  // Status 1, not 2: the command line is valid, but the program cannot serve.
  EXPECT_TRUE(exited_with(sim.wait(), 1));
  EXPECT_EQ(sim.rest_of_stderr(),
            "tq8240r-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(sim.rest_of_stdout(), "");
}

}  // namespace
