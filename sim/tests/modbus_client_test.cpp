// tq8240r-sim read by a Modbus client that nobody here wrote: Debian's libmodbus, over real
// loopback sockets, against the program as a user starts it.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_support.h"
#include "test_support.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim_test;

// The simulator started with `args`, and its port.
struct Sim {
  explicit Sim(std::vector<std::string> args) : program(with_port(std::move(args))) {
    port = listening_port(program.stdout_line());
  }
  ~Sim() {
    if (program.pid() > 0) {
      kill(program.pid(), SIGTERM);
      EXPECT_TRUE(exited_with(program.wait(), 0));
    }
  }
  static std::vector<std::string> with_port(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "0"});
    return args;
  }
  Program program;
  uint16_t port = 0;
};

// A libmodbus TCP client, connected; empty when it cannot connect.
using Client = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;

Client connect_client(uint16_t port, int unit = 1, uint32_t timeout_s = 2) {
  Client ctx(modbus_new_tcp("127.0.0.1", port), [](modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  });
  if (!ctx || modbus_set_slave(ctx.get(), unit) != 0 ||
      modbus_set_response_timeout(ctx.get(), timeout_s, 0) != 0 || modbus_connect(ctx.get()) != 0) {
    return Client(nullptr, [](modbus_t*) {});
  }
  return ctx;
}

// Registers `first` to `first + count - 1` as the client reads them; nullopt with the errno of
// its failure in `error`.
std::optional<std::vector<uint16_t>> read(modbus_t* ctx, int first, int count, int* error) {
  std::vector<uint16_t> regs(static_cast<std::size_t>(count > 0 ? count : 1));
  const int n = modbus_read_registers(ctx, first, count, regs.data());
  if (n < 0) {
    *error = errno;
    return std::nullopt;
  }
  regs.resize(static_cast<std::size_t>(n));
  return regs;
}

std::vector<uint16_t> image(std::size_t first, std::size_t count) {
  const tqsim::Registers all = tqsim::default_registers();
  return std::vector<uint16_t>(all.begin() + static_cast<std::ptrdiff_t>(first),
                               all.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// The whole default image in the reads a standard client makes (at most 125 registers each).
TEST(ModbusClient, ReadsTheDefaultImageInStandardReads) {
  Sim sim({});
  ASSERT_NE(sim.port, 0);
  for (const int unit : {1, 7, 247}) {
    Client ctx = connect_client(sim.port, unit);
    ASSERT_TRUE(ctx) << modbus_strerror(errno);
    int error = 0;
    for (const auto& [first, count] : {std::pair<int, int>{0, 125}, {125, 36}, {71, 1}, {160, 1}}) {
      const auto regs = read(ctx.get(), first, count, &error);
      ASSERT_TRUE(regs) << first << "+" << count << ": " << modbus_strerror(error);
      EXPECT_EQ(*regs, image(static_cast<std::size_t>(first), static_cast<std::size_t>(count)))
          << first << "+" << count << " unit " << unit;
    }
  }
}

// What a standard client sends that the unit refuses, and the exception the client reports.
TEST(ModbusClient, GetsTheStandardExceptionCodes) {
  Sim sim({});
  Client ctx = connect_client(sim.port);
  ASSERT_TRUE(ctx);
  struct Case {
    int first;
    int count;
    int error;
  };
  for (const Case& c : {Case{0, 0, EMBXILVAL}, Case{0xFFFF, 0, EMBXILVAL}, Case{150, 20, EMBXILADD},
                        Case{161, 1, EMBXILADD}, Case{37, 125, EMBXILADD}}) {
    int error = 0;
    EXPECT_FALSE(read(ctx.get(), c.first, c.count, &error)) << c.first << "+" << c.count;
    EXPECT_EQ(error, c.error) << c.first << "+" << c.count << ": " << modbus_strerror(error);
  }
  uint16_t value = 0;
  EXPECT_EQ(modbus_read_input_registers(ctx.get(), 0, 1, &value), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  EXPECT_EQ(modbus_write_register(ctx.get(), 71, 1), -1);
  EXPECT_EQ(errno, EMBXILFUN);

  // A quantity above the unit's own 161, sent as it is: illegal value, not address.
  const uint8_t too_many[] = {1, 0x03, 0x00, 0x00, 0x00, 0xA2};
  ASSERT_EQ(modbus_send_raw_request(ctx.get(), too_many, sizeof too_many), 12);
  uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
  ASSERT_EQ(modbus_receive_confirmation(ctx.get(), reply), 9);
  EXPECT_EQ(reply[7], 0x83);
  EXPECT_EQ(reply[8], 0x03);

  // The connection is still good after every refusal.
  int error = 0;
  const auto regs = read(ctx.get(), 22, 1, &error);
  ASSERT_TRUE(regs) << modbus_strerror(error);
  EXPECT_EQ(*regs, image(22, 1));
}

// A connection that has waited over a second without asking makes room for a client that asks;
// one holding half a request stays, and is closed at the idle timeout.
TEST(ModbusClient, IsServedWhileIdleConnectionsFillTheLimit) {
  Sim sim({"--max-connections", "2", "--idle-timeout-ms", "1500"});
  Fd silent = connect_loopback(sim.port);
  Fd half = connect_loopback(sim.port);
  const Bytes req = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(half.get(), req.data(), 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  Client ctx = connect_client(sim.port);
  ASSERT_TRUE(ctx);
  int error = 0;
  const auto regs = read(ctx.get(), 0, 125, &error);
  ASSERT_TRUE(regs) << modbus_strerror(error);
  EXPECT_EQ(*regs, image(0, 125));

  // The silent one made room at once; the half-sent one goes at the timeout.
  bool eof = false;
  read_for(silent.get(), 50, &eof);
  EXPECT_TRUE(eof) << "the silent connection still open";
  eof = false;
  EXPECT_TRUE(read_for(half.get(), 200, &eof).empty());
  EXPECT_FALSE(eof) << "a connection holding half a request was closed for a newcomer";
  read_for(half.get(), kReadTimeoutMs, &eof);
  EXPECT_TRUE(eof) << "the half-sent connection outlived the idle timeout";
}

// A client that leaves while its reply is delayed frees the only place at once: the next client
// is served after its own delay, not refused.
TEST(ModbusClient, TakesThePlaceOfAClientThatLeftDuringTheDelay) {
  Sim sim({"--max-connections", "1", "--delay-ms", "1500"});
  {
    Fd gone = connect_loopback(sim.port);
    ASSERT_TRUE(send_bytes(gone.get(), request(1, 1, 0, 161)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client ctx = connect_client(sim.port, 1, 5);
  ASSERT_TRUE(ctx);
  int error = 0;
  const auto regs = read(ctx.get(), 125, 36, &error);
  ASSERT_TRUE(regs) << modbus_strerror(error);
  EXPECT_EQ(*regs, image(125, 36));
}

}  // namespace
