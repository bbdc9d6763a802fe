// The simulated unit on a TCP socket. One thread runs an io_context that accepts and serves every
// connection; each connection owns its socket, a deadline timer and a delay timer, and always
// has a read pending, so that a client that goes away is seen at once, also while its reply is
// being delayed.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stream.h"
#include "tqsim/simulator.h"

namespace tqsim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Request bytes held for one connection before it is read from again: a client that sends far
// more than it waits for is slowed down by TCP itself rather than buffered without end.
constexpr std::size_t kMaxPendingInput = 64 * 1024;
// After a failed accept (out of descriptors, say) the next one waits this long, so that a
// listener that stays readable does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// A connection that sent a request this recently is a poller between two rounds, one made this
// recently is about to ask: it is never closed to make room, so that a crowd of clients coming
// and going cannot starve the pollers.
constexpr std::chrono::seconds kRecentRequest{1};

std::string endpoint(const std::string& bind, uint16_t port) {
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  return host + ":" + std::to_string(port);
}

// Sockets are not handed down to programs that an embedding process starts.
void set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) {
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

struct TcpServer::Impl {
  class Connection;

  Impl(const Options& opts, uint16_t wanted_port, const std::string& bind);
  ~Impl() { stop(); }
  void run();
  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  // Closes the connection that has waited longest for its next request, among those with no
  // request under way (none being answered, none half received) and none made or asked
  // within kRecentRequest; false when there is no such connection.
  bool make_room();
  void remove(const Connection* connection);
  void shut_down();
  void stop();

  detail::Responder responder;
  const std::chrono::milliseconds idle_timeout;  // 0: none
  const std::size_t max_connections;
  // Declared before everything that runs on it, so that it is destroyed last.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  uint16_t port = 0;
  // Touched on the io thread only; open_connections mirrors its size for other threads.
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> open_connections{0};
  bool stopping = false;  // io thread only
  std::thread thread;
  std::mutex stop_mutex;
};

// One client. Waiting: a read pending, the deadline running from the moment it began to wait (a
// partial request does not restart it). Busy: the reply is being delayed or written, the read
// still pending; the deadline runs only while a piece is being written.
class TcpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        deadline_(server.io),
        delay_(server.io),
        last_request_(Clock::now()) {}

  void start() {
    wait_for_request();
    read();
  }

  // Ends the connection; whatever of a reply was still to go is dropped. Idempotent.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    delay_.cancel();
    server_.remove(this);
  }

  bool busy() const { return busy_; }
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Whether closing it now could lose a request: one is being answered or half received, or
  // the connection was made or its last request came within `recent` of `now` (a client that
  // has just connected is about to ask).
  bool in_use(Clock::time_point now, Clock::duration recent) const {
    return busy_ || frames_.pending() > 0 || now - last_request_ < recent;
  }

 private:
  void wait_for_request() {
    busy_ = false;
    waiting_since_ = Clock::now();
    arm_deadline();
  }

  void arm_deadline() {
    if (server_.idle_timeout.count() == 0) {
      return;
    }
    deadline_.expires_after(server_.idle_timeout);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      // Re-armed or disarmed meanwhile: the expiry has moved on.
      if (ec || self->closed_ || self->deadline_.expiry() > asio::steady_timer::clock_type::now()) {
        return;
      }
      self->close();
    });
  }

  void disarm_deadline() { deadline_.expires_at(asio::steady_timer::time_point::max()); }

  void read() {
    if (reading_ || closed_ || frames_.pending() >= kMaxPendingInput) {
      return;
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(input_),
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) {
      return;
    }
    // The end of the stream, a reset or any other error: the client has gone.
    if (ec) {
      close();
      return;
    }
    frames_.feed(input_.data(), n);
    if (!busy_) {
      serve();
    }
    read();
  }

  // Answers the complete requests in the buffer, one at a time.
  void serve() {
    while (!closed_ && !busy_) {
      switch (frames_.next(frame_)) {
        case detail::FrameAssembler::Result::need_more:
          return;
        case detail::FrameAssembler::Result::bad_length:
          close();
          return;
        case detail::FrameAssembler::Result::frame:
          break;
      }
      last_request_ = Clock::now();
      reply_ = server_.responder.respond(frame_.data(), frame_.size());
      sent_ = 0;
      if (reply_.bytes.empty()) {
        // No answer: the request is dealt with, and the connection waits again.
        server_.responder.handled();
        wait_for_request();
        continue;
      }
      busy_ = true;
      send_piece();
    }
  }

  // The next piece of the reply, after the delay when there is one.
  void send_piece() {
    disarm_deadline();
    if (sent_ >= reply_.bytes.size()) {
      finish_reply();
      return;
    }
    const unsigned delay = reply_.delay_ms;
    if (delay == 0) {
      write_piece();
      return;
    }
    delay_.expires_after(std::chrono::milliseconds(delay));
    delay_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) {
        return;
      }
      self->write_piece();
    });
  }

  void write_piece() {
    const std::size_t chunk = server_.responder.chunk();
    const std::size_t left = reply_.bytes.size() - sent_;
    const std::size_t len = chunk == 0 || chunk > left ? left : chunk;
    // A client that does not read would hold the reply, and its slot, for ever.
    arm_deadline();
    asio::async_write(socket_, asio::buffer(reply_.bytes.data() + sent_, len),
                      [self = shared_from_this()](const error_code& ec, std::size_t n) {
                        if (self->closed_) {
                          return;
                        }
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->sent_ += n;
                        self->send_piece();
                      });
  }

  void finish_reply() {
    server_.responder.handled();
    if (reply_.hang_up) {
      close();
      return;
    }
    wait_for_request();
    serve();
    read();
  }

  Impl& server_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer delay_;
  detail::FrameAssembler frames_;
  std::array<uint8_t, 4096> input_{};
  std::vector<uint8_t> frame_;
  detail::Reply reply_;
  std::size_t sent_ = 0;
  bool reading_ = false;
  bool busy_ = false;
  bool closed_ = false;
  Clock::time_point waiting_since_;
  Clock::time_point last_request_;  // or when the connection was made
};

TcpServer::Impl::Impl(const Options& opts, uint16_t wanted_port, const std::string& bind)
    : responder(opts),
      idle_timeout(opts.idle_timeout_ms),
      max_connections(opts.max_connections == 0 ? 1 : opts.max_connections) {
  const std::string where = endpoint(bind, wanted_port);
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(bind, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + where + ": '" + bind +
                             "' is not a numeric IPv4 or IPv6 address");
  }
  const tcp::endpoint local(address, wanted_port);
  if (acceptor.open(local.protocol(), ec)) {
    throw std::runtime_error("cannot listen on " + where + ": socket: " + ec.message());
  }
  set_cloexec(acceptor.native_handle());
  // A port left in TIME_WAIT by an earlier run can be bound again; one in use by a listener
  // still cannot.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(local, ec) || acceptor.listen(SOMAXCONN, ec)) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  port = acceptor.local_endpoint(ec).port();
  if (ec) {
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  accept();
  thread = std::thread([this] { run(); });
}

void TcpServer::Impl::run() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // A handler ran out of memory: the server goes on with what it has.
    }
  }
}

void TcpServer::Impl::accept() {
  acceptor.async_accept(
      [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void TcpServer::Impl::on_accept(const error_code& ec, tcp::socket socket) {
  if (stopping) {
    return;
  }
  if (ec) {
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !stopping) {
        accept();
      }
    });
    return;
  }
  set_cloexec(socket.native_handle());
  error_code ignored;
  // Each piece of a chunked reply goes out as its own segment.
  socket.set_option(tcp::no_delay(true), ignored);
  if (connections.size() >= max_connections && !make_room()) {
    socket.close(ignored);
  } else {
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(connection);
    open_connections.store(connections.size());
    connection->start();
  }
  accept();
}

bool TcpServer::Impl::make_room() {
  std::shared_ptr<Connection> oldest;
  const Clock::time_point now = Clock::now();
  for (const auto& c : connections) {
    if (!c->in_use(now, kRecentRequest) &&
        (!oldest || c->waiting_since() < oldest->waiting_since())) {
      oldest = c;
    }
  }
  if (!oldest) {
    return false;
  }
  oldest->close();
  return true;
}

void TcpServer::Impl::remove(const Connection* connection) {
  connections.remove_if([connection](const auto& c) { return c.get() == connection; });
  open_connections.store(connections.size());
}

void TcpServer::Impl::shut_down() {
  stopping = true;
  error_code ignored;
  // No longer listening: a client connecting now is refused.
  acceptor.close(ignored);
  accept_retry.cancel();
  const auto all = connections;
  for (const auto& c : all) {
    c->close();
  }
}

void TcpServer::Impl::stop() {
  const std::lock_guard<std::mutex> lock(stop_mutex);
  if (thread.joinable()) {
    asio::post(io, [this] { shut_down(); });
    thread.join();
  }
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

std::size_t TcpServer::connections() const {
  return impl_->open_connections.load();
}

}  // namespace tqsim
