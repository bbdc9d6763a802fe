#include "metrics/metrics_server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <httplib.h>

#include "base/errors.h"

namespace znehost {

namespace {

constexpr std::size_t kWorkers = 2;
// Accepted connections waiting for a worker, at most; past that the accepting thread waits and
// further connections stay in the kernel's backlog.
constexpr std::size_t kQueued = 8;
constexpr time_t kReadTimeoutS = 2;
constexpr time_t kWriteTimeoutS = 2;
constexpr time_t kKeepAliveS = 2;
constexpr std::size_t kKeepAliveRequests = 100;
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
      // Accepted as the server stopped: dropped unserved (its descriptor stays open until the
      // process ends).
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
      if (s.stopping) {
        break;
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

}  // namespace

MetricsServer::MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store)
    : store_(std::move(store)), server_(std::make_unique<httplib::Server>()) {
  httplib::Server& s = *server_;
  // listen() makes the pool and deletes it when it returns.
  s.new_task_queue = [abandoned = abandoned_] { return new BoundedPool(abandoned); };
  // The header and the body go out in two writes: without this, the body would wait for the
  // client's delayed ACK (40 ms a scrape).
  s.set_tcp_nodelay(true);
  s.set_read_timeout(kReadTimeoutS, 0);
  s.set_write_timeout(kWriteTimeoutS, 0);
  s.set_keep_alive_timeout(kKeepAliveS);
  s.set_keep_alive_max_count(kKeepAliveRequests);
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
