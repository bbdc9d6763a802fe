// zne-host on a serial line as it is wired: the real program on the simulator's pty, with the
// line's framing set from the URI and read back with stty, and the line taken for one host only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support.h"
#include "tqsim/simulator.h"

using host_testing::of;
using host_testing::parse_jsonl;
using host_testing::Process;

namespace {

constexpr std::chrono::milliseconds kLimit{10000};

// `stty -F PATH -a`: the line's settings as stty reads them.
std::string stty(const std::string& path) {
  std::string out;
  FILE* p = popen(("stty -F '" + path + "' -a 2>&1").c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// Whether stty's listing has `flag` as a word: "parenb", "-parenb", "cs7".
bool has_flag(const std::string& listing, const std::string& flag) {
  return std::regex_search(listing, std::regex("(^|[ ;\n])" + flag + "([ ;\n]|$)"));
}

struct Framing {
  const char* name;
  const char* options;  // the URI's query, "" for none
  const char* shown;    // the query as the summary shows it
  const char* speed;
  // As stty lists them. A pty keeps the speed, the stop bits and the parity's sense, but the
  // kernel sets its data bits to 8 and parity checking off whatever is asked.
  std::vector<const char*> flags;
};

void PrintTo(const Framing& f, std::ostream* os) {
  *os << f.name;
}

class SerialFraming : public ::testing::TestWithParam<Framing> {};

// The line is set as the URI says, polled, and the summary names the whole URI.
TEST_P(SerialFraming, IsSetAsTheUriSaysAndReadsBackWithStty) {
  const Framing& f = GetParam();
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  tqsim::PtyServer sim(opts);
  Process host({"run", "--device", "serial:" + sim.path() + f.options, "--rounds", "2",
                "--interval-ms", "10", "--no-interval-floor", "--format", "jsonl"});
  ASSERT_EQ(host.finish(kLimit), 0) << host.err();
  EXPECT_EQ(of(parse_jsonl(host.out()), "publish").size(), 2u) << host.out();
  EXPECT_NE(host.err().find("device 1 (serial:" + sim.path() + f.shown + "): rounds 2, records 2"),
            std::string::npos)
      << host.err();

  const std::string listing = stty(sim.path());
  EXPECT_NE(listing.find(std::string("speed ") + f.speed + " baud"), std::string::npos) << listing;
  for (const char* flag : f.flags) {
    EXPECT_TRUE(has_flag(listing, flag)) << flag << " in\n" << listing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialFraming,
    ::testing::Values(Framing{"default8N1", "", "", "9600", {"-parodd", "-cstopb"}},
                      Framing{"even2",
                              "?baud=19200&parity=even&stop=2",
                              "?baud=19200&parity=even&stop=2",
                              "19200",
                              {"-parodd", "cstopb"}},
                      Framing{"odd7InAnyOrder",
                              "?parity=odd&data=7&baud=115200",
                              "?baud=115200&parity=odd&data=7",
                              "115200",
                              {"parodd", "-cstopb"}},
                      Framing{"mode7O2",
                              "?mode=7O2&baud=19200",
                              "?baud=19200&parity=odd&stop=2&data=7",
                              "19200",
                              {"parodd", "cstopb"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The line is set up from its settings as they are, each time it is opened: opened again and
// again with parity (the last open's settings still on the line), every open works.
TEST(SerialLine, OpensAgainAndAgainWithParity) {
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  tqsim::PtyServer sim(opts);
  for (const char* parity : {"even", "odd"}) {
    for (int open = 0; open < 5; ++open) {
      Process host({"run", "--device", "serial:" + sim.path() + "?baud=19200&parity=" + parity,
                    "--rounds", "1", "--format", "jsonl"});
      ASSERT_EQ(host.finish(kLimit), 0) << parity << " open " << open << ": " << host.out();
      EXPECT_EQ(of(parse_jsonl(host.out()), "publish").size(), 1u) << host.out();
      EXPECT_EQ(host_testing::count_events(host.out(), "error"), 0u) << host.out();
    }
    EXPECT_TRUE(has_flag(stty(sim.path()), std::string(parity) == "odd" ? "parodd" : "-parodd"));
  }
}

// Any path to the line's character device is a line: a stable name as udev makes them, with
// colons in it, that links to the tty.
TEST(SerialLine, AnyPathToTheDeviceIsALine) {
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  tqsim::PtyServer sim(opts);
  host_testing::TempDir dir;
  const std::string link = dir.file("pci-0000:00:14.0-usb-0:2:1.0-port0");
  ASSERT_EQ(symlink(sim.path().c_str(), link.c_str()), 0);
  Process host({"run", "--device", "serial:" + link + "?mode=8E1", "--rounds", "2", "--interval-ms",
                "10", "--no-interval-floor", "--format", "jsonl"});
  ASSERT_EQ(host.finish(kLimit), 0) << host.out() << host.err();
  EXPECT_EQ(of(parse_jsonl(host.out()), "publish").size(), 2u) << host.out();
  EXPECT_NE(host.err().find("device 1 (serial:" + link + "?parity=even): rounds 2, records 2"),
            std::string::npos)
      << host.err();
}

// A second host on a line that a first is polling is refused for that device, every round,
// naming the line; the first goes on polling undisturbed.
TEST(SerialLine, IsPolledByOneHostOnly) {
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  tqsim::PtyServer sim(opts);
  const std::string uri = "serial:" + sim.path() + "?baud=19200";
  Process first(
      {"run", "--device", uri, "--interval-ms", "20", "--no-interval-floor", "--format", "jsonl"});
  ASSERT_TRUE(first.read_until(
      [](const std::string& out) { return out.find("\"publish\"") != std::string::npos; }, kLimit))
      << first.err();

  Process second({"run", "--device", uri, "--rounds", "2", "--interval-ms", "10",
                  "--no-interval-floor", "--format", "jsonl"});
  EXPECT_EQ(second.finish(kLimit), 3) << second.err();
  const auto errors = of(parse_jsonl(second.out()), "error");
  ASSERT_EQ(errors.size(), 2u) << second.out();
  for (const Json::Value& e : errors) {
    EXPECT_EQ(e["text"].asString(), "cannot open " + uri +
                                        ": the line is in use by another program (it holds its "
                                        "lock)");
  }
  EXPECT_TRUE(of(parse_jsonl(second.out()), "publish").empty());

  const std::size_t before = host_testing::count_events(first.out(), "publish");
  ASSERT_TRUE(first.read_until(
      [before](const std::string& out) {
        return host_testing::count_events(out, "publish") >= before + 3;
      },
      kLimit));
  EXPECT_EQ(host_testing::count_events(first.out(), "error"), 0u) << first.out();
  first.kill_now(SIGTERM);
  EXPECT_EQ(first.finish(kLimit), 0) << first.err();
}

}  // namespace
