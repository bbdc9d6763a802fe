// The HTTP endpoint of the metrics: GET /metrics, served from a MetricsStore by a Boost.Beast
// server on one thread of its own with an asio io_context. Paths come from a small route table;
// anything not in it is 404, a method other than GET or HEAD 405; no path or header reaches a
// file or a command.
//
// Connections are served asynchronously, so an idle or slow client holds no thread: it holds its
// socket and at most 16 KiB of request head until its own deadline ends it. What a client can
// take is bounded: 2 s to start a request on an idle connection, 5 s and 16 KiB for the request
// head once it has begun (8 KiB for the request line and for each header line), 10 s to take
// the whole answer, at most 100 requests a connection and 256 connections at once (a new one past
// them closes the idlest). A body is never read. Each path's answer, plain or gzipped, is built
// once from one copy of every device and shared by every request of that path and encoding for
// a second (gzipped, the exposition is formatted and compressed a slice at a time, and sent to
// an HTTP/1.1 GET in the compressor's pieces as chunks); the answers held and what building the
// next takes count against 24 MiB, past which the newest answer still being sent is given, or
// the oldest are let go (their connections closed), or, when nothing can be let go, 503.
// With a web configuration (metrics/web_config.h), connections are TLS and every request needs
// a login, checked off this thread (metrics/web_guard.h).
// The poll loop never waits on any of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace znehost {

// One path the server answers GET and HEAD of.
struct HttpRoute {
  std::string path;  // exact, without the query ("/metrics")
  std::string content_type;
  // The body, built on the server's thread, at most once a second, for every request of the path.
  std::function<std::string()> body;
  // Headers sent with it besides the server's own (a policy, caching).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, a gzip answer takes the body from this in slices, formatting each once the one
  // before is compressed; the slices joined must be what `body` gives.
  std::function<ExpositionSlices()> slices = {};
};

// `text` in the gzip format, as the server sends it to a client that asks for gzip.
std::string gzip_body(const std::string& text);

class HttpService;

// What guards the endpoint: its web configuration file (metrics/web_config.h), read at start,
// again by reload_web(), and again whenever it or a file it names changes (looked at every
// second); and where to say that a file read again was taken or refused.
struct WebOptions {
  std::optional<std::string> config;
  // Called on the server's thread, `refused` when a file read again could not be used; says
  // nothing secret.
  std::function<void(bool refused, const std::string&)> note = {};
};

class MetricsServer {
 public:
  // Listens on `at` and serves `store` at /metrics, and `more` routes beside it, guarded as
  // `web` says; returns once it listens. Throws HostError when it cannot listen there, or when
  // the web configuration cannot be read (usage).
  MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store,
                std::vector<HttpRoute> more = {}, WebOptions web = {});
  // Stops listening, ends every connection at once and waits for the server's thread (no longer
  // than the answer it may be building).
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port it listens on (the one chosen when asked for port 0).
  uint16_t port() const { return port_; }

  // Until this is called, every route is answered with 503 and `Retry-After: 1`: the devices are
  // still being set up, and an answer would leave out those not set up yet (their series would
  // seem to end, and start again at the next scrape). Called once set-up is over; again is
  // harmless.
  void serve();

  // Reads the web configuration `config` (none: plain HTTP, no login) for the connections and
  // requests from now on; the listener and the connections open stay. What cannot be read is
  // noted, and the configuration before stays.
  void reload_web(const std::optional<std::string>& config);

 private:
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace znehost
