// The HTTP endpoint of the metrics: GET /metrics, served from a MetricsStore by a cpp-httplib
// server on threads of its own. Nothing else is served: other paths are 404, other methods 405;
// no path or header reaches a file or a command.
//
// What a client can take is bounded: two worker threads and a short queue of accepted
// connections (beyond it, connections wait in the kernel's listen backlog); 2 s for each read and
// write and for an idle kept-alive connection; 5 s and 16 KiB for one whole request, a request
// line and each header line of at most 8 KiB (the library's limits). The poll loop never waits on
// any of it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "metrics/metrics.h"

namespace znehost {

class GuardedServer;

class MetricsServer {
 public:
  // Listens on `at` and serves `store`; returns once it listens. Throws HostError when it
  // cannot listen there.
  MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store);
  // Stops listening, ends the connections being served and waits for their workers (up to
  // 5 s; should one still be busy then, the server is left to the end of the process).
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port it listens on (the one chosen when asked for port 0).
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<const MetricsStore> store_;
  std::unique_ptr<GuardedServer> server_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace znehost
