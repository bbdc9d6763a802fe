// The simulated unit on a TCP socket: one thread accepts, one thread serves each connection.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "stream.h"
#include "tqsim/simulator.h"

namespace tqsim {

namespace {

// Connections served at once; one more is accepted and closed at once.
constexpr std::size_t kMaxConnections = 64;

std::string endpoint(const std::string& bind, uint16_t port) {
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  return host + ":" + std::to_string(port);
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct TcpServer::Impl {
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Impl(const Options& opts, uint16_t wanted_port, const std::string& bind);
  ~Impl() { stop(); }
  void accept_loop();
  void reap(bool all);
  void stop();

  detail::Responder responder;
  detail::StopSignal stop_signal;
  std::unique_ptr<Socket> listener;
  uint16_t port = 0;
  std::list<Connection> connections;  // touched by the accepting thread only
  std::thread acceptor;
  std::mutex stop_mutex;
};

TcpServer::Impl::Impl(const Options& opts, uint16_t wanted_port, const std::string& bind)
    : responder(opts) {
  const std::string where = endpoint(bind, wanted_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(wanted_port);
  if (getaddrinfo(bind.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot listen on " + where + ": '" + bind +
                             "' is not a numeric IPv4 or IPv6 address");
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> address(found, &freeaddrinfo);

  listener = std::make_unique<Socket>(
      socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener->get() < 0) {
    detail::throw_errno("cannot listen on " + where + ": socket");
  }
  // A port left in TIME_WAIT by an earlier run can be bound again; one in use by a listener
  // still cannot.
  const int on = 1;
  setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener->get(), found->ai_addr, found->ai_addrlen) != 0) {
    detail::throw_errno("cannot listen on " + where);
  }
  if (listen(listener->get(), SOMAXCONN) != 0) {
    detail::throw_errno("cannot listen on " + where);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    detail::throw_errno("cannot listen on " + where + ": getsockname");
  }
  port = bound.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  acceptor = std::thread([this] { accept_loop(); });
}

void TcpServer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {stop_signal.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    const int fd = accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The client may have gone already, or the process is out of descriptors for a moment.
      continue;
    }
    reap(false);
    if (connections.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    // Each piece of a chunked reply goes out as its own segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection& c = connections.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      const Socket owned(fd);
      detail::serve_stream(fd, detail::StreamKind::socket, responder, stop_signal);
      shutdown(fd, SHUT_RDWR);
      c.done.store(true);
    });
  }
  reap(true);
}

void TcpServer::Impl::reap(bool all) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (all || it->done.load()) {
      it->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpServer::Impl::stop() {
  const std::lock_guard<std::mutex> lock(stop_mutex);
  if (acceptor.joinable()) {
    stop_signal.raise();
    acceptor.join();
  }
  // No longer listening: a client connecting now is refused.
  listener.reset();
}

TcpServer::TcpServer(Options opts, uint16_t port, const std::string& bind)
    : impl_(std::make_unique<Impl>(opts, port, bind)) {}

TcpServer::~TcpServer() = default;

uint16_t TcpServer::port() const {
  return impl_->port;
}

void TcpServer::stop() {
  impl_->stop();
}

std::size_t TcpServer::requests() const {
  return impl_->responder.requests();
}

void TcpServer::set_registers(const Registers& registers) {
  impl_->responder.set_registers(registers);
}

}  // namespace tqsim
