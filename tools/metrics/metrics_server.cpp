#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <httplib.h>

#include "base/errors.h"

namespace znehost {

namespace {

constexpr std::size_t kWorkers = 2;
// Accepted connections waiting for a worker, at most; past that the accepting thread waits and
// further connections stay in the kernel's backlog.
constexpr std::size_t kQueued = 8;
// Each read and each write waits at most this long; an idle kept-alive connection too.
constexpr std::chrono::milliseconds kIoTimeout{2000};
constexpr std::size_t kKeepAliveRequests = 100;
// One request, from its first byte to the last of its answer, at most: a client that trickles
// its header lines gets no longer.
constexpr std::chrono::milliseconds kRequestTime{5000};
// What one request may send (request line, headers and any body) before it is cut off: the
// library itself limits each line, not their number.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
constexpr std::size_t kMaxBody = 4096;
// How long a stop waits for the requests being served.
constexpr std::chrono::seconds kStopWait{5};

// The server's connections: a fixed set of workers and a bounded queue (httplib's own pool
// queues without bound). The workers share their state, so that a worker still serving a client
// when a stop gives up waiting for it outlives the pool safely; `abandoned` then tells the
// server to outlive it too.
class BoundedPool final : public httplib::TaskQueue {
 public:
  explicit BoundedPool(std::shared_ptr<std::atomic<bool>> abandoned)
      : state_(std::make_shared<State>()), abandoned_(std::move(abandoned)) {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      threads_.emplace_back([state = state_] { work(*state); });
    }
  }
  ~BoundedPool() override {
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.detach();
      }
    }
  }

  void enqueue(std::function<void()> job) override {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.space.wait(lock, [&s] { return s.stopping || s.jobs.size() < kQueued; });
    if (s.stopping) {
      // Accepted as the server stopped: the job closes the connection at once.
      lock.unlock();
      job();
      return;
    }
    s.jobs.push_back(std::move(job));
    s.work.notify_one();
  }

  void shutdown() override {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.work.notify_all();
    s.space.notify_all();
    const bool done = s.done.wait_for(lock, kStopWait, [&s] { return s.running == 0; });
    lock.unlock();
    if (done) {
      for (std::thread& t : threads_) {
        t.join();
      }
    } else {
      abandoned_->store(true);
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable space;
    std::condition_variable done;
    std::deque<std::function<void()>> jobs;
    std::size_t running = kWorkers;
    bool stopping = false;
  };

  static void work(State& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      s.work.wait(lock, [&s] { return s.stopping || !s.jobs.empty(); });
      if (s.jobs.empty()) {
        break;  // stopping, and every accepted connection has been taken (at a stop, each
                // is closed at once)
      }
      std::function<void()> job = std::move(s.jobs.front());
      s.jobs.pop_front();
      s.space.notify_one();
      lock.unlock();
      job();
      lock.lock();
    }
    --s.running;
    s.done.notify_all();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
  std::vector<std::thread> threads_;
};

using SteadyClock = std::chrono::steady_clock;

// Set by the server's logger when the answer it just wrote on this worker's connection was an
// error: the library goes on reading a kept-alive connection after a bad request, and the
// connection is closed instead.
thread_local bool t_answered_error = false;

// A connection's socket as the library reads and writes it, within limits: every read and write
// waits at most kIoTimeout and never past the request's deadline, and a request that sends more
// than kMaxRequestBytes reads nothing more. Reads are buffered, since the library reads its lines
// a byte at a time.
class LimitedStream final : public httplib::Stream {
 public:
  explicit LimitedStream(int fd) : fd_(fd) {}

  // A new request begins: its deadline and byte budget start now.
  void begin_request() {
    deadline_ = SteadyClock::now() + kRequestTime;
    budget_ = kMaxRequestBytes;
  }
  // The request ran into its deadline or its byte budget: the connection ends with its answer.
  bool cut_off() const { return budget_ == 0 || SteadyClock::now() >= deadline_; }
  // Waits up to `limit` for the next request's first byte (or the peer's close).
  bool wait_for_request(std::chrono::milliseconds limit) const {
    return start_ < end_ || wait(POLLIN, SteadyClock::now() + limit);
  }

  bool is_readable() const override { return start_ < end_ || wait(POLLIN, io_deadline()); }
  bool is_writable() const override { return wait(POLLOUT, io_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (budget_ == 0 || !wait(POLLIN, io_deadline())) {
        return -1;
      }
      const ssize_t n = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), budget_), 0);
      if (n <= 0) {
        return n;
      }
      budget_ -= static_cast<std::size_t>(n);
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - start_);
    std::copy_n(buffer_.data() + start_, n, ptr);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, io_deadline())) {
      return -1;
    }
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  SteadyClock::time_point io_deadline() const {
    return std::min(deadline_, SteadyClock::now() + kIoTimeout);
  }
  bool wait(short events, SteadyClock::time_point until) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) {
        return true;
      }
      if (r == 0 || errno != EINTR) {
        return false;
      }
    }
  }
  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::array<char, 4096> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_ = kMaxRequestBytes;
  SteadyClock::time_point deadline_ = SteadyClock::now() + kRequestTime;
};

}  // namespace

// The library's server with each connection served through a LimitedStream, and every open
// connection known, so that a stop ends them at once instead of waiting for their clients.
class GuardedServer final : public httplib::Server {
 public:
  // Ends every connection being served, and any accepted from now on.
  void close_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  // Called by the library's worker for each accepted connection (a private virtual of the
  // library: overriding it is how a connection's I/O is made ours).
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) {
        ::close(sock);
        return false;
      }
      open_.insert(sock);
    }
    const int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    LimitedStream stream(sock);
    bool ok = true;
    for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
      if (!stream.wait_for_request(kIoTimeout)) {
        break;
      }
      stream.begin_request();
      bool closed = false;
      t_answered_error = false;
      ok = process_request(stream, left == 1, closed, [](httplib::Request&) {});
      if (!ok || closed || stream.cut_off() || t_answered_error) {
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  std::mutex mutex_;
  std::set<int> open_;
  bool closing_ = false;
};

MetricsServer::MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store)
    : store_(std::move(store)), server_(std::make_unique<GuardedServer>()) {
  httplib::Server& s = *server_;
  // listen() makes the pool and deletes it when it returns.
  s.new_task_queue = [abandoned = abandoned_] { return new BoundedPool(abandoned); };
  // Connections are served by GuardedServer's own loop, with its limits and TCP_NODELAY (the
  // header and the body go out in two writes: without it, the body would wait for the client's
  // delayed ACK, 40 ms a scrape).
  s.set_payload_max_length(kMaxBody);
  if (at.ipv6) {
    s.set_address_family(AF_INET6);
  }
  // SO_REUSEADDR for a restart while old connections linger, but not the library's default
  // SO_REUSEPORT: a port another program listens on must be an error, not a shared port.
  s.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_logger([](const httplib::Request&, const httplib::Response& res) {
    t_answered_error = t_answered_error || res.status >= 400;
  });
  // Every request goes through here first: only GET (and HEAD) of /metrics is served.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/metrics") {
      res.status = 404;
      res.set_content("not found: only /metrics is served\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("method not allowed: GET /metrics\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const MetricsStore* metrics = store_.get();
  s.Get("/metrics", [metrics](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics->exposition(), kExpositionContentType);
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });

  if (at.port == 0) {
    const int port = s.bind_to_any_port(at.host);
    if (port <= 0) {
      throw runtime_error("metrics: cannot listen on " + at.text());
    }
    port_ = static_cast<uint16_t>(port);
  } else {
    if (!s.bind_to_port(at.host, at.port)) {
      throw runtime_error("metrics: cannot listen on " + at.text() +
                          " (the port is in use, or the address is not this machine's)");
    }
    port_ = at.port;
  }
  thread_ = std::thread([&s] { s.listen_after_bind(); });
}

MetricsServer::~MetricsServer() {
  server_->close_connections();
  server_->stop();
  thread_.join();
  if (abandoned_->load()) {
    // A client still holds a worker inside the server: the server and what it serves are left
    // to the end of the process rather than freed under it.
    static_cast<void>(server_.release());
    static_cast<void>(new std::shared_ptr<const MetricsStore>(store_));
  }
}

}  // namespace znehost
