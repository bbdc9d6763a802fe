// tq_peer_poll: the plain poller a user could write on libmodbus, the yardstick zne-host's cost
// is compared with. It connects to 127.0.0.1:P and, every round, reads holding registers 0 to 160
// the way libmodbus allows: 0 to 124, then 125 to 160 (libmodbus caps one read at 125). Rounds
// follow one another without pause and keep nothing: one buffer is reused and the loop
// allocates nothing. Exit 0 after the last round; on any failure one line on standard error and
// exit 1 (2 for bad arguments).
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "peer_frame.h"

namespace {

constexpr int kFirstReadCount = MODBUS_MAX_READ_REGISTERS;                // 0 .. 124
constexpr int kSecondReadCount = peer::kRegisterCount - kFirstReadCount;  // 125 .. 160

// One read of `count` registers from `first` into `into`; false, with the error reported, when
// it fails or the reply is short.
bool read_block(modbus_t* ctx, int first, int count, uint16_t* into, unsigned long long round,
                unsigned long long port) {
  const int got = modbus_read_registers(ctx, first, count, into);
  if (got == count) {
    return true;
  }
  std::fprintf(
      stderr, "tq_peer_poll: round %llu, reading registers %d to %d from 127.0.0.1:%llu: %s\n",
      round, first, first + count - 1, port, got < 0 ? modbus_strerror(errno) : "short reply");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long port = 0;
  unsigned long long rounds = 0;
  if (const int status = peer::read_poll_arguments(argc, argv, "tq_peer_poll", port, rounds);
      status != 0) {
    return status;
  }

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
  if (ctx == nullptr) {
    std::fprintf(stderr, "tq_peer_poll: %s\n", modbus_strerror(errno));
    return 1;
  }
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "tq_peer_poll: cannot connect to 127.0.0.1:%llu: %s\n", port,
                 modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }
  uint16_t registers[kFirstReadCount];
  int status = 0;
  for (unsigned long long round = 1; round <= rounds; ++round) {
    if (!read_block(ctx, 0, kFirstReadCount, registers, round, port) ||
        !read_block(ctx, kFirstReadCount, kSecondReadCount, registers, round, port)) {
      status = 1;
      break;
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
}
