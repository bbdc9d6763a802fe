// tq_peer_server: a Modbus TCP server on libmodbus, the unit that the plain poller and zne-host
// are measured against side by side. It listens on 127.0.0.1 only and answers reads of holding
// registers (function 3) from one fixed table of 161 registers.
//
// libmodbus's own reply path (modbus_reply) refuses a read of more than 125 registers, the
// protocol's limit. The unit this stands for answers its 161-register read in one reply of 331
// bytes whose byte-count byte is the low 8 bits of 322 (0x42). Such reads are answered here by
// hand from the request libmodbus received; reads of up to 125 registers go through
// modbus_reply. Anything else gets an exception reply and the table never changes.
//
// Clients are served at once from one poll loop (up to kMaxClients connections; more are closed
// at once). The server ends by itself on SIGINT or SIGTERM and when --max-seconds have passed.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer_frame.h"

namespace {

constexpr std::size_t kMaxClients = 64;
// A client that stops reading its replies is dropped after this long, not waited for.
constexpr long kSendTimeoutSeconds = 2;

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
}

int usage_error(const char* message) {
  std::fprintf(stderr,
               "tq_peer_server: %s\n"
               "usage: tq_peer_server --port P [--max-seconds N]\n"
               "  --port P         TCP port on 127.0.0.1, 0 to pick a free one\n"
               "  --max-seconds N  end after N seconds (default 600)\n",
               message);
  return 2;
}

bool send_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;  // reset, or the send timeout passed
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class Server {
 public:
  Server(modbus_t* ctx, modbus_mapping_t* mapping) : ctx_(ctx), mapping_(mapping) {}

  // Reads one request from `fd` and answers it; false when the connection is to be closed.
  bool serve(int fd) {
    modbus_set_socket(ctx_, fd);
    const int length = modbus_receive(ctx_, request_);
    if (length < 0) {
      return false;  // closed by the client, reset, or not a Modbus frame
    }
    if (length == 0) {
      return true;  // nothing for this server
    }
    ++requests_;
    return answer(fd, static_cast<std::size_t>(length));
  }

  unsigned long long requests() const { return requests_; }

 private:
  bool answer(int fd, std::size_t length) {
    if (length < peer::kReadRequestSize ||
        request_[peer::kFunction] != peer::kFcReadHoldingRegisters) {
      return modbus_reply_exception(ctx_, request_, MODBUS_EXCEPTION_ILLEGAL_FUNCTION) >= 0;
    }
    const unsigned start = peer::get_be16(request_ + peer::kRequestStart);
    const unsigned count = peer::get_be16(request_ + peer::kRequestQuantity);
    if (count == 0 || count > static_cast<unsigned>(peer::kRegisterCount)) {
      return modbus_reply_exception(ctx_, request_, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
    }
    if (start + count > static_cast<unsigned>(peer::kRegisterCount)) {
      return modbus_reply_exception(ctx_, request_, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) >= 0;
    }
    if (count <= MODBUS_MAX_READ_REGISTERS) {
      return modbus_reply(ctx_, request_, static_cast<int>(length), mapping_) >= 0;
    }
    return send_long_read(fd, start, count);
  }

  // The reply to a read above 125 registers, as the unit sends it: the byte count is only the
  // low 8 bits of 2 * count, and the MBAP length covers everything after it.
  bool send_long_read(int fd, unsigned start, unsigned count) {
    std::memcpy(reply_ + peer::kMbapTransactionId, request_ + peer::kMbapTransactionId, 2);
    peer::put_be16(reply_ + peer::kMbapProtocolId, 0);
    peer::put_be16(
        reply_ + peer::kMbapLength,
        static_cast<unsigned>(peer::kReplyFirstRegister - peer::kMbapUnitId) + 2 * count);
    reply_[peer::kMbapUnitId] = request_[peer::kMbapUnitId];
    reply_[peer::kFunction] = peer::kFcReadHoldingRegisters;
    reply_[peer::kReplyByteCount] = static_cast<uint8_t>(2 * count);
    for (unsigned i = 0; i < count; ++i) {
      peer::put_be16(reply_ + peer::kReplyFirstRegister + 2 * i,
                     mapping_->tab_registers[start + i]);
    }
    return send_all(fd, reply_, peer::kReplyFirstRegister + 2 * count);
  }

  modbus_t* ctx_;
  modbus_mapping_t* mapping_;
  uint8_t request_[MODBUS_TCP_MAX_ADU_LENGTH] = {};
  uint8_t reply_[peer::kMaxReadReplySize] = {};
  unsigned long long requests_ = 0;
};

// Listening socket plus clients, in one array for poll.
struct Connections {
  pollfd fds[kMaxClients + 1] = {};
  std::size_t clients = 0;  // fds[1 .. clients]

  void add(int fd) {
    ++clients;
    fds[clients] = pollfd{fd, POLLIN, 0};
  }
  // Closes client `i`; the last one takes its place.
  void remove(std::size_t i) {
    close(fds[i].fd);
    fds[i] = fds[clients];
    --clients;
  }
};

void accept_client(int listen_fd, Connections& connections) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;  // the client went away before it was accepted, or too many open files
  }
  if (connections.clients == kMaxClients) {
    close(fd);
    return;
  }
  timeval send_timeout{kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  connections.add(fd);
}

int run(modbus_t* ctx, modbus_mapping_t* mapping, int listen_fd, unsigned long long max_seconds) {
  // SIGINT and SIGTERM are taken only inside ppoll, so none is lost between a check of the flag
  // and the wait, and none interrupts libmodbus half-way through a frame.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Server server(ctx, mapping);
  Connections connections;
  connections.fds[0] = pollfd{listen_fd, POLLIN, 0};
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(max_seconds);
  int status = 0;
  while (g_stop_signal == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "tq_peer_server: %llu s passed, stopping\n", max_seconds);
      break;
    }
    const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                        static_cast<long>(left.count() % 1000000000)};
    const int ready = ppoll(connections.fds, connections.clients + 1, &wait, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "tq_peer_server: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    // Clients first, from the last, so that removing one moves only an already served one.
    for (std::size_t i = connections.clients; i >= 1; --i) {
      if (connections.fds[i].revents != 0 && !server.serve(connections.fds[i].fd)) {
        connections.remove(i);
      }
    }
    if ((connections.fds[0].revents & POLLIN) != 0) {
      accept_client(listen_fd, connections);
    }
  }
  if (g_stop_signal != 0) {
    std::fprintf(stderr, "tq_peer_server: %s, stopping\n", strsignal(g_stop_signal));
  }
  std::fprintf(stderr, "tq_peer_server: %llu requests answered\n", server.requests());
  // A stop signal can come twice (timeout(1) signals its child and then its process group); one
  // that arrives now goes to the handler rather than staying pending, blocked, until exit.
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
  while (connections.clients > 0) {
    connections.remove(connections.clients);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long port = 0;
  unsigned long long max_seconds = 600;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--port") {
      if (!peer::parse_number(value, 0, 65535, port)) {
        return usage_error("--port takes a number from 0 to 65535");
      }
      have_port = true;
      ++i;
    } else if (arg == "--max-seconds") {
      if (!peer::parse_number(value, 1, 1000000000, max_seconds)) {
        return usage_error("--max-seconds takes a positive number");
      }
      ++i;
    } else if (arg == "--help") {
      std::printf("usage: tq_peer_server --port P [--max-seconds N]\n");
      return 0;
    } else {
      return usage_error(("unknown argument '" + arg + "'").c_str());
    }
  }
  if (!have_port) {
    return usage_error("--port is required");
  }

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
  modbus_mapping_t* mapping =
      modbus_mapping_new_start_address(0, 0, 0, 0, 0, peer::kRegisterCount, 0, 0);
  if (ctx == nullptr || mapping == nullptr) {
    std::fprintf(stderr, "tq_peer_server: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < peer::kRegisterCount; ++i) {
    mapping->tab_registers[i] = peer::register_value(i);
  }
  int status = 1;
  const int listen_fd = modbus_tcp_listen(ctx, 16);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (listen_fd < 0) {
    std::fprintf(stderr, "tq_peer_server: cannot listen on 127.0.0.1:%llu: %s\n", port,
                 modbus_strerror(errno));
  } else if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    std::fprintf(stderr, "tq_peer_server: getsockname: %s\n", std::strerror(errno));
  } else {
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
    std::fflush(stdout);
    status = run(ctx, mapping, listen_fd, max_seconds);
  }
  if (listen_fd >= 0) {
    close(listen_fd);
  }
  modbus_mapping_free(mapping);
  modbus_free(ctx);
  return status;
}
