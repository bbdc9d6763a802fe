// tq_floor_poll: the least a poller on an event loop can spend on one round, the floor under
// bench/compare.sh's figures. It connects to 127.0.0.1:P and, every round, sends the unit's one
// 12-byte request for holding registers 0 to 160, waits for readiness in epoll (the socket
// registered once, edge-triggered, the way an event loop holds it) and reads until the 331-byte
// reply is in. It decodes nothing, keeps nothing and writes nothing: what it costs is the kernel's
// work on one exchange over loopback TCP, which every poller of this unit pays. A reply whose
// header is not the one asked for (transaction id, length, function, byte count) is a failure.
// Exit 0 after the last round; on any failure one line on standard error and exit 1 (2 for bad
// arguments).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "peer_frame.h"

namespace {

constexpr int kWaitMs = 2000;  // one reply's deadline

int failure(unsigned long long round, const char* what) {
  std::fprintf(stderr, "tq_floor_poll: round %llu: %s\n", round, what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long port = 0;
  unsigned long long rounds = 0;
  if (const int status = peer::read_poll_arguments(argc, argv, "tq_floor_poll", port, rounds);
      status != 0) {
    return status;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "tq_floor_poll: cannot connect to 127.0.0.1:%llu: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &interest) != 0) {
    std::fprintf(stderr, "tq_floor_poll: epoll: %s\n", std::strerror(errno));
    return 1;
  }

  uint8_t request[peer::kReadRequestSize] = {};
  peer::put_be16(request + peer::kMbapLength, peer::kReadRequestSize - peer::kMbapUnitId);
  request[peer::kMbapUnitId] = 1;
  request[peer::kFunction] = peer::kFcReadHoldingRegisters;
  peer::put_be16(request + peer::kRequestQuantity, peer::kRegisterCount);
  uint8_t reply[4096];
  for (unsigned long long round = 1; round <= rounds; ++round) {
    const auto tid = static_cast<uint16_t>(round);
    peer::put_be16(request + peer::kMbapTransactionId, tid);
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
      return failure(round, "the request was not sent whole");
    }
    // Wait, then read: the request has just gone, so nothing can be there yet, and a read
    // before the wait would be one more system call per round.
    std::size_t got = 0;
    while (got < peer::kMaxReadReplySize) {
      epoll_event ready{};
      const int w = ::epoll_wait(ep, &ready, 1, kWaitMs);
      if (w == 0) {
        return failure(round, "no reply within 2 s");
      }
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return failure(round, std::strerror(errno));
      }
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return failure(round, "the server closed the connection");
      } else if (errno != EAGAIN && errno != EINTR) {
        return failure(round, std::strerror(errno));
      }
    }
    if (got != peer::kMaxReadReplySize || peer::get_be16(reply + peer::kMbapTransactionId) != tid ||
        peer::get_be16(reply + peer::kMbapLength) != peer::kMaxReadReplySize - peer::kMbapUnitId ||
        reply[peer::kFunction] != peer::kFcReadHoldingRegisters ||
        // The byte count of 322 does not fit its byte: the unit sends it modulo 256.
        reply[peer::kReplyByteCount] != static_cast<uint8_t>(2 * peer::kRegisterCount)) {
      return failure(round, "the reply is not the 331-byte answer to the request");
    }
  }
  ::close(ep);
  ::close(fd);
  return 0;
}
