#include "metrics/metrics_server.h"

#if ZNE_GZIP_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/errors.h"

namespace znehost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An idle connection (a new one, or between kept-alive requests) may wait this long for the
// first byte of its next request.
constexpr std::chrono::milliseconds kIdleTime{2000};
// From a request's first byte to the end of its head, at most: a client that trickles its
// header lines gets no longer.
constexpr std::chrono::milliseconds kHeadTime{5000};
// To take the whole answer, at most.
constexpr std::chrono::milliseconds kWriteTime{10000};
// The request head in all, and its request line or any header line alone.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxLine = 8 * 1024;
constexpr std::size_t kKeepAliveRequests = 100;
// Connections served at once; further ones wait in the kernel's backlog.
constexpr std::size_t kMaxConnections = 256;
// The bodies of the answers being written, in all, and one body alone.
constexpr std::size_t kMaxBodies = 32 * 1024 * 1024;
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;
// A chunked gzip answer is compressed this much of its text at a time (a chunk of about 15 to
// 30 kB of the exposition).
constexpr std::size_t kGzipSlice = 256 * 1024;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") listed without q=0.
bool accepts_gzip(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (!iequal(coding, "gzip") && !iequal(coding, "x-gzip")) {
      continue;
    }
    if (semi == std::string_view::npos) {
      return true;
    }
    std::string_view param = trim(item.substr(semi + 1));
    if (param.size() < 2 || !iequal(param.substr(0, 2), "q=")) {
      return true;
    }
    param = trim(param.substr(2));
    // q=0, q=0.0, q=0.000: refused; any other weight takes it.
    return param.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

#if ZNE_GZIP_ISAL
// One gzip member, compressed with ISA-L's igzip at its level 1 (Huffman codes made for each
// block) from a text given in slices, each slice's output out as soon as it is made: the server
// sends a long answer while it compresses the rest, and the client inflates meanwhile. On the
// exposition of 1000 devices igzip is 2 to 2.5 times as fast as libdeflate at its fastest
// level, for an answer 4 to 8 % larger.
class GzipStream {
 public:
  // What one holds: igzip's state and level 1's buffer.
  static constexpr std::size_t kMemory = sizeof(isal_zstream) + ISAL_DEF_LVL1_SMALL;

  GzipStream()
      : stream_(std::make_unique<isal_zstream>()), level_buffer_(new uint8_t[kLevelBuffer]) {
    restart();
  }

  // A new member: what was written before is forgotten.
  void restart() {
    isal_zstream& z = *stream_;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buffer_.get();
    z.level_buf_size = kLevelBuffer;
    z.gzip_flag = IGZIP_GZIP;
    z.flush = NO_FLUSH;
  }

  // Compresses the next `in` of the text, the end of it when `last`, appending to `out` what
  // igzip made of it (possibly nothing but for the last: a block is written when full).
  void write(std::string_view in, bool last, std::string& out) {
    if (in.size() > UINT32_MAX / 2) {
      throw std::length_error("gzip: slice too long");
    }
    isal_zstream& z = *stream_;
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uint32_t>(in.size());
    z.end_of_stream = last ? 1 : 0;
    // A quarter of the input in one go, two to four times what the exposition takes; more,
    // as igzip asks for it.
    std::size_t room = in.size() / 4 + 1024;
    for (;;) {
      const std::size_t used = out.size();
      out.resize(used + room);
      z.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
      z.avail_out = static_cast<uint32_t>(room);
      const int result = isal_deflate(&z);
      out.resize(out.size() - z.avail_out);
      if (result != COMP_OK) {
        throw std::runtime_error("gzip: igzip failed");
      }
      if (z.avail_in == 0 && (!last || z.internal_state.state == ZSTATE_END)) {
        return;
      }
      room = std::min<std::size_t>(room * 2, 1024 * 1024);
    }
  }

 private:
  // Level 1's hash table and the tokens of a block: with the smallest of igzip's suggested
  // sizes (84 KiB) the exposition compresses about as fast as with the larger ones (within 8 %)
  // and 5 % smaller, its blocks being shorter.
  static constexpr uint32_t kLevelBuffer = ISAL_DEF_LVL1_SMALL;
  // About 80 KiB of state: on the heap, not in every thread's thread-local block.
  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<uint8_t[]> level_buffer_;
};
constexpr bool kGzipStreams = true;

// The whole text at once, for an answer sent with its length.
class Gzip {
 public:
  std::string operator()(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 + 1024);
    stream_.restart();
    stream_.write(text, true, out);
    return out;
  }

 private:
  GzipStream stream_;
};
#else
// Compresses answers to the gzip format with libdeflate (the build's choice where ISA-L is not
// installed), which compresses a whole buffer at once (so every answer is sent whole, with its
// length), faster than zlib at the same level; at
// level 1, the fastest, the exposition (which repeats itself a great deal) still shrinks seven to
// fourteen times.
class Gzip {
 public:
  Gzip() : compressor_(libdeflate_alloc_compressor(1)) {
    if (compressor_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~Gzip() { libdeflate_free_compressor(compressor_); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  std::string operator()(const std::string& text) {
    std::string out(libdeflate_gzip_compress_bound(compressor_, text.size()), '\0');
    const std::size_t n =
        libdeflate_gzip_compress(compressor_, text.data(), text.size(), out.data(), out.size());
    if (n == 0) {
      throw std::length_error("gzip: no room");  // cannot happen with the bound's room
    }
    out.resize(n);
    return out;
  }

 private:
  libdeflate_compressor* compressor_;
};
// Never used: libdeflate has no streaming interface.
class GzipStream {
 public:
  static constexpr std::size_t kMemory = 0;
  void write(std::string_view, bool, std::string&) {}
};
constexpr bool kGzipStreams = false;
#endif

}  // namespace

std::string gzip_body(const std::string& text) {
  // One compressor for each thread that compresses (the server's, a benchmark's): made once.
  thread_local Gzip gzip;
  return gzip(text);
}

// The server: an acceptor and its connections on one io_context, run by one thread. Everything
// below is touched on that thread only, but for the stop.
class HttpService {
 public:
  HttpService(const MetricsAddress& at, std::vector<HttpRoute> routes)
      : routes_(std::move(routes)), acceptor_(io_) {
    for (const HttpRoute& r : routes_) {
      paths_ += paths_.empty() ? r.path : ", " + r.path;
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(at.host, ec);
    const tcp::endpoint endpoint(address, at.port);
    if (!ec) {
      acceptor_.open(endpoint.protocol(), ec);
    }
    if (!ec) {
      // For a restart while old connections linger; not SO_REUSEPORT: a port another program
      // listens on must be an error, not a shared port.
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      throw runtime_failure("metrics: cannot listen on " + at.text() +
                            (at.port == 0 ? std::string()
                                          : " (the port is in use, or the address is not this "
                                            "machine's)"));
    }
    port_ = acceptor_.local_endpoint().port();
    accept();
  }

  uint16_t port() const { return port_; }
  // Runs until stopped. A handler that throws (out of memory, say) loses its connection, which
  // its unwinding closes; the others are served on.
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception&) {
      }
    }
  }

  void serve() { serving_.store(true, std::memory_order_release); }

  // Closes the acceptor and every connection; the thread's run() then returns as soon as the
  // handler it may be in has.
  void stop() {
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (Connection* c : open_) {
        c->close();
      }
    });
  }

 private:
  class Connection;
  friend class Connection;

  void accept() {
    if (stopping_ || accepting_) {
      return;
    }
    if (open_.size() >= kMaxConnections) {
      return;  // resumed when one ends
    }
    accepting_ = true;
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      accepting_ = false;
      if (stopping_) {
        return;
      }
      if (ec) {
        // Out of descriptors or the like: tried again shortly, not in a busy loop.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const boost::system::error_code& e) {
          if (!e) {
            accept();
          }
        });
        return;
      }
      std::make_shared<Connection>(*this, std::move(socket))->start();
      accept();
    });
  }

  const HttpRoute* route(std::string_view path) const {
    for (const HttpRoute& r : routes_) {
      if (r.path == path) {
        return &r;
      }
    }
    return nullptr;
  }

  // One client's connection: a request head read, answered, written, then the next.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(HttpService& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)), buffer_(kMaxHead) {
      server_.open_.insert(this);
      boost::system::error_code ignored;
      stream_.socket().set_option(tcp::no_delay(true), ignored);
    }
    ~Connection() {
      release_body();
      server_.open_.erase(this);
      server_.accept();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { wait_for_request(); }
    void close() {
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
    }

   private:
    // Up to kIdleTime for the first byte of a request (one may already be buffered).
    void wait_for_request() {
      if (buffer_.size() > 0) {
        read_head();
        return;
      }
      stream_.expires_after(kIdleTime);
      stream_.async_read_some(
          buffer_.prepare(1024),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (ec || self->server_.stopping_) {
              return;  // timed out, closed by the peer, or stopping
            }
            self->buffer_.commit(n);
            self->read_head();
          });
    }

    void read_head() {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
      stream_.expires_after(kHeadTime);
      http::async_read_header(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (self->server_.stopping_) {
              return;
            }
            if (!ec) {
              self->answer();
            } else if (ec != beast::error::timeout && ec != http::error::partial_message &&
                       ec != http::error::end_of_stream && ec != asio::error::eof &&
                       ec != asio::error::connection_reset) {
              // Not HTTP, or past a limit: told so, and the connection ends.
              self->respond_error(http::status::bad_request, "bad request\n");
            }
          });
    }

    void answer() {
      const http::request<http::empty_body>& req = parser_->get();
      ++served_;
      const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
      const std::string_view target(req.target().data(), req.target().size());
      if (target.size() > kMaxLine) {
        respond_error(http::status::uri_too_long, "request line too long\n");
        return;
      }
      for (const auto& field : req) {
        if (field.name_string().size() + field.value().size() + 2 > kMaxLine) {
          respond_error(http::status::bad_request, "header line too long\n");
          return;
        }
      }
      const std::string_view path = target.substr(0, target.find('?'));
      const HttpRoute* r = server_.route(path);
      if (r == nullptr) {
        respond_error(http::status::not_found, "not found: served here: " + server_.paths_ + "\n");
        return;
      }
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res_ = {};
        res_.set(http::field::allow, "GET, HEAD");
        respond_error(http::status::method_not_allowed,
                      "method not allowed: GET " + std::string(path) + "\n", false);
        return;
      }
      if (!server_.serving_.load(std::memory_order_acquire)) {
        res_ = {};
        res_.set(http::field::retry_after, "1");
        respond_error(http::status::service_unavailable, "starting: the devices are being set up\n",
                      false);
        return;
      }
      const auto encoding = req.find(http::field::accept_encoding);
      const bool gzip =
          encoding != req.end() &&
          accepts_gzip(std::string_view(encoding->value().data(), encoding->value().size()));
      // A gzipped GET of HTTP/1.1 is sent in chunks as it is compressed, its text formatted in
      // slices meanwhile where the route can; HEAD, and HTTP/1.0, which has no chunks, get it
      // whole with its length.
      const bool stream =
          kGzipStreams && gzip && req.method() == http::verb::get && req.version() >= 11;
      std::string body;
      std::optional<ExpositionSlices> slices;
      try {
        if (stream && r->slices) {
          slices.emplace(r->slices());
        } else {
          body = r->body();
        }
      } catch (const std::exception&) {
        respond_error(http::status::internal_server_error, "internal error\n");
        return;
      }
      // A sliced answer holds its copies and a slice of text besides the compressor; what the
      // slice takes as it goes is counted as it grows.
      const std::size_t held =
          (slices ? slices->memory() + ExpositionSlices::kSliceBytes : body.size()) +
          (stream ? GzipStream::kMemory : 0);
      if (body.size() > kMaxBody || server_.bodies_ + held > kMaxBodies) {
        body = std::string();
        slices.reset();
        res_ = {};
        res_.set(http::field::retry_after, "1");
        respond_error(http::status::service_unavailable, "busy: too many answers being sent\n",
                      false);
        return;
      }
      res_ = {};
      res_.result(http::status::ok);
      res_.version(req.version());
      res_.set(http::field::content_type, r->content_type);
      res_.set(http::field::vary, "Accept-Encoding");
      for (const auto& [name, value] : r->headers) {
        res_.set(name, value);
      }
      // The body of a request is never read: its connection ends with the answer.
      const bool keep_alive = req.keep_alive() && !has_body && served_ < kKeepAliveRequests;
      if (stream) {
        res_.set(http::field::content_encoding, "gzip");
        res_.chunked(true);
        res_.keep_alive(keep_alive);
        body_bytes_ = held;
        server_.bodies_ += body_bytes_;
        stream_gzip(std::move(body), std::move(slices));
        return;
      }
      if (gzip) {
        try {
          body = gzip_body(body);
        } catch (const std::exception&) {
          respond_error(http::status::internal_server_error, "internal error\n");
          return;
        }
        res_.set(http::field::content_encoding, "gzip");
      }
      res_.content_length(body.size());
      if (req.method() == http::verb::get) {
        res_.body() = std::move(body);
      }
      body_bytes_ = res_.body().size();
      server_.bodies_ += body_bytes_;
      res_.keep_alive(keep_alive);
      write();
    }

    // The head of a chunked gzip answer, then its chunks, each compressed from the next slice
    // of the text once the one before is written, then the last chunk. The text is `text`, or,
    // with `slices`, what they format, a slice as the compressor needs it. The deadline of the
    // whole answer is kWriteTime, as for any other.
    void stream_gzip(std::string text, std::optional<ExpositionSlices> slices) {
      try {
        gzip_ = std::make_unique<GzipStream>();
      } catch (const std::exception&) {
        respond_error(http::status::internal_server_error, "internal error\n");
        return;
      }
      text_ = std::move(text);
      text_done_ = false;
      slices_ = std::move(slices);
      piece_ = slices_ ? std::string_view() : std::string_view(text_);
      head_.emplace(res_);
      stream_.expires_after(kWriteTime);
      http::async_write_header(
          stream_, *head_,
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->head_.reset();
            if (ec || self->server_.stopping_) {
              self->release_body();
              return;
            }
            self->next_chunk();
          });
    }

    void next_chunk() {
      chunk_.clear();
      try {
        while (chunk_.empty() && !text_done_) {
          // A whole text is one piece; with slices, the next slice is formatted once the one
          // before is compressed, and compressed from where it was formatted. The end of the
          // text once there is no piece left.
          if (piece_.empty()) {
            if (slices_) {
              piece_ = slices_->next();
              hold(slices_->memory() + chunk_.capacity() + GzipStream::kMemory);
            }
            text_done_ = piece_.empty();
          }
          const std::size_t n = std::min(kGzipSlice, piece_.size());
          gzip_->write(piece_.substr(0, n), text_done_, chunk_);
          piece_.remove_prefix(n);
        }
      } catch (const std::exception&) {
        // The head is out: the connection ends, and the client sees the answer cut short.
        release_body();
        close();
        return;
      }
      const auto written = [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t) {
        if (ec || self->server_.stopping_) {
          self->release_body();
          return;
        }
        self->next_chunk();
      };
      if (!chunk_.empty()) {
        asio::async_write(stream_, http::make_chunk(asio::buffer(chunk_)), written);
        return;
      }
      asio::async_write(stream_, http::make_chunk_last(),
                        [self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t) { self->written(ec); });
    }

    // An error answer; the connection ends after it. `fresh`: start from an empty answer
    // (false when the caller has set headers of its own on it).
    void respond_error(http::status status, const std::string& text, bool fresh = true) {
      if (fresh) {
        res_ = {};
      }
      res_.result(status);
      res_.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = text;
      res_.prepare_payload();
      res_.keep_alive(false);
      write();
    }

    void write() {
      stream_.expires_after(kWriteTime);
      http::async_write(stream_, res_,
                        [self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t) { self->written(ec); });
    }

    // An answer is out (or failed): the next request, or the end of the connection.
    void written(const boost::system::error_code& ec) {
      release_body();
      if (ec || server_.stopping_) {
        return;
      }
      if (!res_.keep_alive()) {
        close();
        return;
      }
      res_ = {};
      parser_.reset();
      wait_for_request();
    }

    // The answer being written holds `bytes` from now on.
    void hold(std::size_t bytes) {
      server_.bodies_ = server_.bodies_ - body_bytes_ + bytes;
      body_bytes_ = bytes;
    }

    void release_body() {
      server_.bodies_ -= body_bytes_;
      body_bytes_ = 0;
      gzip_.reset();
      piece_ = {};
      slices_.reset();
      text_ = std::string();
      chunk_ = std::string();
    }

    HttpService& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> res_;
    std::size_t body_bytes_ = 0;
    std::size_t served_ = 0;
    // A chunked gzip answer's: the head being written, the compressor, the text or the slices
    // it is formatted from (with the copies of the devices), the chunk being written.
    std::optional<http::response_serializer<http::string_body>> head_;
    std::unique_ptr<GzipStream> gzip_;
    std::string text_;
    bool text_done_ = false;
    std::optional<ExpositionSlices> slices_;
    std::string_view piece_;  // what of the text or slice being sent is still to compress
    std::string chunk_;
  };

  std::vector<HttpRoute> routes_;
  std::string paths_;  // "/metrics, /status.json", for the 404 text
  std::set<Connection*> open_;
  std::size_t bodies_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  // Set once the host's set-up is over (serve()), read by every request.
  std::atomic<bool> serving_{false};
  uint16_t port_ = 0;
  // Last but the acceptor: destroying it destroys the handlers it still holds, and with them
  // the connections, which take themselves out of the members above.
  asio::io_context io_;
  asio::steady_timer retry_{io_};
  tcp::acceptor acceptor_;
};

MetricsServer::MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store,
                             std::vector<HttpRoute> more) {
  std::vector<HttpRoute> routes;
  routes.push_back({"/metrics",
                    kExpositionContentType,
                    [store] { return store->exposition(); },
                    {},
                    [store] { return store->exposition_slices(); }});
  for (HttpRoute& r : more) {
    routes.push_back(std::move(r));
  }
  service_ = std::make_unique<HttpService>(at, std::move(routes));
  port_ = service_->port();
  thread_ = std::thread([service = service_.get()] { service->run(); });
}

void MetricsServer::serve() {
  service_->serve();
}

MetricsServer::~MetricsServer() {
  service_->stop();
  thread_.join();
}

}  // namespace znehost
