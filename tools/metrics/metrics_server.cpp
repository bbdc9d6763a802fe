#include "metrics/metrics_server.h"

#include <sys/resource.h>

#if ZNE_GZIP_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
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

#include <openssl/crypto.h>

#include "base/errors.h"
#include "metrics/web_guard.h"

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
// Connections served at once; past them, the idlest is closed for a new one. A new one that
// leaves fewer than kSpareDescriptors free below the open-file limit holds the connections to as
// many as there are: those descriptors are the history's and the rest of the run's.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kSpareDescriptors = 4;
// The answers held (shared, and being built) in all, and one body alone: one answer larger than
// the first limit is still built and sent, but alone.
constexpr std::size_t kMaxBodies = 24 * 1024 * 1024;
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;
// An answer is shared by every request of its path and encoding for this long after its text was
// taken: a crowd costs one build a second, whatever its size.
constexpr std::chrono::milliseconds kShareTime{1000};
// A request that waits for the answers let go to free their memory asks again after the
// handlers due at most this many times (their connections' cancelled writes end in one or two).
constexpr int kMostWaits = 16;
// Password checks queued or running at once; past them, a login is answered 503. Two threads
// run them.
constexpr std::size_t kMostChecks = 8;
constexpr std::size_t kCheckThreads = 2;
// How often the web configuration and its files are looked at for a change.
constexpr std::chrono::milliseconds kWebWatch{1000};
// A client that speaks plain HTTP to the TLS port is told so, as Go's HTTPS servers tell it.
constexpr std::string_view kPlainToTls =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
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
  HttpService(const MetricsAddress& at, std::vector<HttpRoute> routes, WebOptions web)
      : routes_(std::move(routes)),
        shared_(routes_.size()),
        acceptor_(io_),
        web_path_(std::move(web.config)),
        note_(std::move(web.note)) {
    if (web_path_) {
      web_ = load_web_state(*web_path_);
    }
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
    watch_web();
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

  void reload_web(std::optional<std::string> path) {
    asio::post(io_, [this, path = std::move(path)] {
      web_path_ = path;
      if (!web_path_) {
        web_.reset();
        refused_.clear();
        return;
      }
      read_web("read again");
    });
  }

  // Closes the acceptor and every connection; the thread's run() then returns as soon as the
  // handler it may be in has.
  void stop() {
    abandon_checks_.store(true, std::memory_order_release);
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      web_watch_.cancel();
      for (Connection* c : open_) {
        c->close();
      }
    });
  }

 private:
  class Connection;
  friend class Connection;
  using Clock = std::chrono::steady_clock;

  // The text of one path at one moment, as sent: plain or gzipped, built whole once and shared
  // by every connection that sends it. A gzipped one keeps where each piece the compressor made
  // of a slice of the text ends: an HTTP/1.1 GET gets those pieces as its chunks.
  struct Answer {
    explicit Answer(HttpService& owner) : server(owner) { server.answers_.insert(this); }
    ~Answer() {
      if (counted) {
        server.bodies_ -= bytes;
      }
      server.answers_.erase(this);
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    HttpService& server;
    Clock::time_point built;  // when its text was taken
    std::string body;
    std::vector<std::size_t> chunk_ends;
    std::size_t bytes = 0;  // what it holds, counted in bodies_ while `counted`
    // False once it is let go to make room: the connections sending it are being closed.
    bool counted = true;
  };

  // What a path's answers in one encoding are shared through: the newest, and what building the
  // next is taken to need (the most the newest held at once while it was built).
  struct Shared {
    std::shared_ptr<const Answer> newest;
    std::size_t need = 0;
  };

  // The web configuration at web_path_ for what comes next; the one before stays when it cannot
  // be read, which is said once for each state of the files.
  void read_web(const std::string& why) {
    try {
      web_ = load_web_state(*web_path_);
      refused_.clear();
      say(false, "web config " + *web_path_ + ": " + why);
    } catch (const std::exception& e) {
      const std::vector<std::string> files = web_ ? web_->files : std::vector{*web_path_};
      refused_ = files_signature(files);
      say(true, std::string(e.what()) + "; the web config read before stays");
    }
  }

  void say(bool refused, const std::string& line) {
    if (note_) {
      note_(refused, line);
    }
  }

  // A certificate or key renewed in place (or the file itself changed) is taken without a
  // signal, for the connections from then on.
  void watch_web() {
    web_watch_.expires_after(kWebWatch);
    web_watch_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping_) {
        return;
      }
      if (web_path_ && web_) {
        const std::string now = files_signature(web_->files);
        if (now != web_->signature && now != refused_) {
          read_web("read again, as a file of it changed");
        }
      }
      watch_web();
    });
  }

  void accept() {
    if (stopping_ || accepting_) {
      return;
    }
    accepting_ = true;
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      accepting_ = false;
      if (stopping_) {
        return;
      }
      if (ec) {
        // Out of descriptors: the idlest connection gives its own up for the one waiting, which
        // is taken at the next try. Tried again shortly, not in a busy loop.
        const bool no_descriptor = ec == asio::error::no_descriptors ||
                                   ec == boost::system::errc::too_many_files_open_in_system;
        const bool closed = no_descriptor && close_idlest(1);
        retry_.expires_after(std::chrono::milliseconds(closed ? 1 : 100));
        retry_.async_wait([this](const boost::system::error_code& e) {
          if (!e) {
            accept();
          }
        });
        return;
      }
      // Short of descriptors, the connections are held to as many as there are now, the new one
      // in place of the idlest, until kWriteTime has passed without a new one short of them.
      const Clock::time_point now = Clock::now();
      if (!leaves_spare_descriptors(socket.native_handle())) {
        connection_cap_ = std::max<std::size_t>(live_connections(), 1);
        capped_at_ = now;
      } else if (now - capped_at_ > kWriteTime) {
        connection_cap_ = kMaxConnections;
      }
      close_idlest(connection_cap_);
      std::make_shared<Connection>(*this, std::move(socket), web_ ? web_->tls : nullptr)->start();
      accept();
    });
  }

  // The connections open but those closed, whose handlers are about to end them.
  std::size_t live_connections() const {
    return static_cast<std::size_t>(std::count_if(
        open_.begin(), open_.end(), [](const Connection* c) { return !c->closed(); }));
  }

  // Whether `fd`, just accepted, leaves kSpareDescriptors free below the open-file limit. The
  // kernel hands out the lowest free number, so one at or past the limit less them means that
  // fewer are free.
  static bool leaves_spare_descriptors(int fd) {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(fd) + kSpareDescriptors < limit.rlim_cur;
  }

  // With `at_most` connections open or more, the idlest is closed for a new one: the one that
  // has waited longest for a request or for the rest of its request head; only when every one
  // is being answered, the one whose answer began first. So a new scrape is always served, and a
  // crowd of idle connections only ever ends its own. Whether one was closed.
  bool close_idlest(std::size_t at_most) {
    Connection* idlest = nullptr;
    for (Connection* c : open_) {
      if (!c->closed() && (idlest == nullptr || c->idler_than(*idlest))) {
        idlest = c;
      }
    }
    if (live_connections() < at_most || idlest == nullptr) {
      return false;
    }
    idlest->close();
    return true;
  }

  const HttpRoute* route(std::string_view path) const {
    for (const HttpRoute& r : routes_) {
      if (r.path == path) {
        return &r;
      }
    }
    return nullptr;
  }

  enum class Taken { ready, wait, busy };

  // The answer to route `index`'s request, in gzip or not, into `out`: the newest while it is at
  // most kShareTime old, else a new one. Building one must fit in kMaxBodies with the answers
  // held. When it does not, the newest is still given while others send it and it is at most
  // kWriteTime old (a crowd that holds it gets no new one built beside it, and cuts nobody's
  // answer short); else the oldest answers are let go (the connections still sending them
  // closed), and `wait` says to ask again once their handlers have run and freed them (at most
  // `waits` times more); `busy` when even that cannot make room. Throws what building throws.
  Taken take_answer(std::size_t index, bool gzip, int waits, std::shared_ptr<const Answer>& out) {
    Shared& shared = shared_[index][gzip ? 1 : 0];
    const Clock::time_point now = Clock::now();
    if (shared.newest && now - shared.newest->built < kShareTime) {
      out = shared.newest;
      return Taken::ready;
    }
    // Before the first of its kind, what the other encoding took: the text of a route that
    // builds it whole is built whole for both.
    const std::size_t need = shared.need > 0 ? shared.need : shared_[index][gzip ? 0 : 1].need;
    if (bodies_ + need > kMaxBodies) {
      if (shared.newest && shared.newest.use_count() > 1 &&
          now - shared.newest->built < kWriteTime) {
        out = shared.newest;
        return Taken::ready;
      }
      let_go_oldest(need);
      if (waits > 0 && letting_go()) {
        return Taken::wait;  // room once the connections closed have let go
      }
      if (bodies_ > 0 && bodies_ + need > kMaxBodies) {
        return Taken::busy;
      }
    }
    std::shared_ptr<Answer> built = build(routes_[index], gzip, now, shared.need);
    if (built->body.size() > kMaxBody) {
      shared.newest.reset();
      return Taken::busy;
    }
    shared.newest = built;
    out = std::move(built);
    return Taken::ready;
  }

  // Whether an answer let go is still held (its connections' handlers have yet to run).
  bool letting_go() const {
    return std::any_of(answers_.begin(), answers_.end(),
                       [](const Answer* a) { return !a->counted; });
  }

  // Lets go of the oldest answers until building one that needs `need` fits, or none is left:
  // one only the sharing holds goes at once; one being sent is no longer counted and its
  // connections are closed.
  void let_go_oldest(std::size_t need) {
    while (bodies_ + need > kMaxBodies) {
      Answer* oldest = nullptr;
      for (Answer* a : answers_) {
        if (a->counted && (oldest == nullptr || a->built < oldest->built)) {
          oldest = a;
        }
      }
      if (oldest == nullptr) {
        break;
      }
      oldest->counted = false;
      bodies_ -= oldest->bytes;
      for (Connection* c : open_) {
        if (c->sends(oldest)) {
          c->close();
        }
      }
      for (auto& encodings : shared_) {
        for (Shared& s : encodings) {
          if (s.newest.get() == oldest) {
            s.newest.reset();  // may destroy it
          }
        }
      }
    }
  }

  // Route `r`'s text as of `taken`, gzipped or not; `need`: the most it held at once.
  std::shared_ptr<Answer> build(const HttpRoute& r, bool gzip, Clock::time_point taken,
                                std::size_t& need) {
    auto a = std::make_shared<Answer>(*this);
    a->built = taken;
    // What is counted of a text is its size: the builders reserve about the final size and
    // touch no more than they write.
    if (!gzip) {
      a->body = r.body();
      need = a->body.size();
    } else if (!kGzipStreams) {
      const std::string text = r.body();
      a->body = gzip_body(text);
      need = text.size() + a->body.size();
    } else {
      // Compressed a slice of the text at a time, formatted slice by slice where the route can:
      // the whole text is never held but for a route that builds it whole.
      GzipStream gzip_stream;
      std::optional<ExpositionSlices> slices;
      std::string text;
      std::string_view piece;
      if (r.slices) {
        slices.emplace(r.slices());
      } else {
        text = r.body();
        piece = text;
      }
      need = text.size();
      for (bool done = false; !done;) {
        if (piece.empty()) {
          if (slices) {
            piece = slices->next();
            need = std::max(need, slices->memory() + a->body.size());
          }
          done = piece.empty();
        }
        const std::size_t n = std::min(kGzipSlice, piece.size());
        const std::size_t before = a->body.size();
        gzip_stream.write(piece.substr(0, n), done, a->body);
        piece.remove_prefix(n);
        if (a->body.size() > before) {
          a->chunk_ends.push_back(a->body.size());
        }
      }
      need = std::max(need, text.size() + a->body.size()) + GzipStream::kMemory;
    }
    a->bytes = a->body.size() + a->chunk_ends.size() * sizeof(std::size_t);
    bodies_ += a->bytes;
    return a;
  }

  // One client's connection: a request head read, answered, written, then the next.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(HttpService& server, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
        : server_(server), stream_(std::move(socket), std::move(tls)), buffer_(kMaxHead) {
      server_.open_.insert(this);
      boost::system::error_code ignored;
      stream_.socket().set_option(tcp::no_delay(true), ignored);
    }
    ~Connection() {
      server_.open_.erase(this);
      server_.accept();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
      if (stream_.is_tls()) {
        handshake();
      } else {
        wait_for_request();
      }
    }
    void close() {
      closed_ = true;
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
    }
    bool closed() const { return closed_; }
    bool sends(const Answer* a) const { return answer_.get() == a; }
    // Whether this is to be closed before `other` to make room for a new connection.
    bool idler_than(const Connection& other) const {
      const bool answering = phase_ == Phase::answering;
      const bool other_answering = other.phase_ == Phase::answering;
      return answering != other_answering ? !answering : since_ < other.since_;
    }

   private:
    // A TLS connection's handshake, from its first bytes, within kHeadTime of the accept: what
    // is not TLS ends it (plain HTTP told so), as does a failed handshake. Renegotiation is off
    // in the context.
    void handshake() {
      stream_.expires_after(kHeadTime);
      beast::async_detect_ssl(
          stream_.tcp_stream(), buffer_,
          [self = shared_from_this()](const boost::system::error_code& ec, bool tls) {
            if (ec || self->server_.stopping_) {
              return;
            }
            if (!tls) {
              self->refuse_plain();
              return;
            }
            self->stream_.tls().async_handshake(
                asio::ssl::stream_base::server, self->buffer_.data(),
                [self](const boost::system::error_code& e, std::size_t used) {
                  if (e || self->server_.stopping_) {
                    return;
                  }
                  self->buffer_.consume(used);
                  self->wait_for_request();
                });
          });
    }

    // Plain HTTP (a request line's first letter) on the TLS port is told so; anything else ends.
    void refuse_plain() {
      const auto data = buffer_.data();
      const char first = data.size() > 0 ? *static_cast<const char*>(data.data()) : '\0';
      if (first < 'A' || first > 'Z') {
        close();
        return;
      }
      stream_.expires_after(kWriteTime);
      asio::async_write(stream_.tcp_stream(), asio::buffer(kPlainToTls.data(), kPlainToTls.size()),
                        [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                          self->close();
                        });
    }

    // Every path is behind the login when the web config has users: a request without one, or
    // with a wrong one, is answered 401; the password is checked on the pool, not here.
    void authorize() {
      const std::shared_ptr<const WebState> web = server_.web_;
      if (!web || web->users.empty()) {
        answer();
        return;
      }
      const http::request<http::empty_body>& req = parser_->get();
      const auto field = req.find(http::field::authorization);
      std::optional<std::pair<std::string, std::string>> login;
      if (field != req.end()) {
        login = basic_credentials(std::string(field->value()));
      }
      if (!login) {
        unauthorized();
        return;
      }
      auto& [user, password] = *login;
      const auto known = web->users.find(user);
      // An unknown name costs a check as long as a known one's, and fails.
      const std::string& hash =
          known != web->users.end() ? known->second : web->users.begin()->second;
      const bool valid_user = known != web->users.end();
      LoginCache::Mac mac = server_.logins_.mac(user, password, hash);
      if (valid_user && server_.logins_.has(mac)) {
        OPENSSL_cleanse(password.data(), password.size());
        answer();
        return;
      }
      if (server_.checking_ >= kMostChecks) {
        OPENSSL_cleanse(password.data(), password.size());
        res_ = {};
        res_.set(http::field::retry_after, "1");
        respond_error(http::status::service_unavailable, "busy: too many logins being checked\n",
                      false);
        return;
      }
      ++server_.checking_;
      asio::post(server_.checks_,
                 [self = shared_from_this(), password = std::move(password), hash, valid_user, mac,
                  work = asio::make_work_guard(server_.io_)]() mutable {
                   // Once the server stops, the checks still queued are not made: the end of
                   // the run waits for one check at most.
                   const bool ok = !self->server_.abandon_checks_.load(std::memory_order_acquire) &&
                                   bcrypt_matches(password, hash) && valid_user;
                   OPENSSL_cleanse(password.data(), password.size());
                   asio::post(work.get_executor(), [self = std::move(self), ok, mac] {
                     --self->server_.checking_;
                     if (ok) {
                       self->server_.logins_.add(mac);
                     }
                     if (self->server_.stopping_ || self->closed_) {
                       return;  // stopping, or closed meanwhile for a newer connection
                     }
                     if (ok) {
                       self->answer();
                     } else {
                       self->unauthorized();
                     }
                   });
                 });
    }

    void unauthorized() {
      res_ = {};
      res_.set(http::field::www_authenticate, "Basic");
      respond_error(http::status::unauthorized, "Unauthorized\n", false);
    }

    // Up to kIdleTime for the first byte of a request (one may already be buffered).
    void wait_for_request() {
      enter(Phase::waiting);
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
      enter(Phase::reading);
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
              self->authorize();
            } else if (ec != beast::error::timeout && ec != http::error::partial_message &&
                       ec != http::error::end_of_stream && ec != asio::error::eof &&
                       ec != asio::error::connection_reset) {
              // Not HTTP, or past a limit: told so, and the connection ends.
              self->respond_error(http::status::bad_request, "bad request\n");
            }
          });
    }

    void answer() {
      enter(Phase::answering);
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
      request_.route = static_cast<std::size_t>(r - server_.routes_.data());
      request_.gzip =
          encoding != req.end() &&
          accepts_gzip(std::string_view(encoding->value().data(), encoding->value().size()));
      request_.head_only = req.method() == http::verb::head;
      // A gzipped GET of HTTP/1.1 is sent in chunks, the pieces the compressor made; HEAD, and
      // HTTP/1.0, which has no chunks, get it whole with its length.
      request_.chunked =
          kGzipStreams && request_.gzip && !request_.head_only && req.version() >= 11;
      request_.version = req.version();
      // The body of a request is never read: its connection ends with the answer.
      request_.keep_alive = req.keep_alive() && !has_body && served_ < kKeepAliveRequests;
      send_answer(kMostWaits);
    }

    // The request's answer, shared with the other connections asking for the same.
    void send_answer(int waits) {
      const HttpRoute& r = server_.routes_[request_.route];
      Taken taken = Taken::busy;
      try {
        taken = server_.take_answer(request_.route, request_.gzip, waits, answer_);
      } catch (const std::exception&) {
        respond_error(http::status::internal_server_error, "internal error\n");
        return;
      }
      if (taken == Taken::wait) {
        // After the handlers of the connections closed to make room, which free it.
        asio::post(stream_.get_executor(), [self = shared_from_this(), waits] {
          if (!self->server_.stopping_ && !self->closed_) {
            self->send_answer(waits - 1);
          }
        });
        return;
      }
      if (taken == Taken::busy) {
        res_ = {};
        res_.set(http::field::retry_after, "1");
        respond_error(http::status::service_unavailable, "busy: too many answers being sent\n",
                      false);
        return;
      }
      res_ = {};
      res_.result(http::status::ok);
      res_.version(request_.version);
      res_.set(http::field::content_type, r.content_type);
      res_.set(http::field::vary, "Accept-Encoding");
      for (const auto& [name, value] : r.headers) {
        res_.set(name, value);
      }
      if (request_.gzip) {
        res_.set(http::field::content_encoding, "gzip");
      }
      if (request_.chunked) {
        res_.chunked(true);
      } else {
        res_.content_length(answer_->body.size());
      }
      res_.keep_alive(request_.keep_alive);
      next_chunk_ = 0;
      head_.emplace(res_);
      stream_.expires_after(kWriteTime);
      http::async_write_header(
          stream_, *head_,
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->head_.reset();
            if (ec || self->server_.stopping_) {
              self->written(ec);
              return;
            }
            self->send_body();
          });
    }

    // The shared body after the head: whole, or its next chunk, or the last chunk; the
    // deadline of the whole answer is kWriteTime, set with the head.
    void send_body() {
      const auto next = [self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t) {
        if (ec || self->server_.stopping_ || !self->request_.chunked) {
          self->written(ec);
          return;
        }
        self->send_body();
      };
      const Answer& a = *answer_;
      if (!request_.chunked) {
        if (request_.head_only) {
          written({});
          return;
        }
        asio::async_write(stream_, asio::buffer(a.body), next);
        return;
      }
      if (next_chunk_ < a.chunk_ends.size()) {
        const std::size_t from = next_chunk_ == 0 ? 0 : a.chunk_ends[next_chunk_ - 1];
        const std::size_t to = a.chunk_ends[next_chunk_++];
        asio::async_write(stream_, http::make_chunk(asio::buffer(a.body.data() + from, to - from)),
                          next);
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
      // An answer to HEAD has the length of its text but not the text: the client would read
      // those bytes as the next answer.
      if (parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head) {
        res_.body().clear();
      }
      res_.keep_alive(false);
      stream_.expires_after(kWriteTime);
      http::async_write(stream_, res_,
                        [self = shared_from_this()](const boost::system::error_code& ec,
                                                    std::size_t) { self->written(ec); });
    }

    // An answer is out (or failed): the next request, or the end of the connection.
    void written(const boost::system::error_code& ec) {
      answer_.reset();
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

    enum class Phase { waiting, reading, answering };
    void enter(Phase phase) {
      phase_ = phase;
      since_ = Clock::now();
    }

    // What the request being answered asks for.
    struct Request {
      std::size_t route = 0;
      bool gzip = false;
      bool chunked = false;
      bool head_only = false;
      bool keep_alive = false;
      unsigned version = 11;
    };

    HttpService& server_;
    ServerStream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> res_;
    std::size_t served_ = 0;
    Request request_;
    // The shared answer being sent, its head's serializer, the next of its chunks to send.
    std::shared_ptr<const Answer> answer_;
    std::optional<http::response_serializer<http::string_body>> head_;
    std::size_t next_chunk_ = 0;
    Phase phase_ = Phase::waiting;
    Clock::time_point since_ = Clock::now();
    bool closed_ = false;
  };

  std::vector<HttpRoute> routes_;
  std::string paths_;  // "/metrics, /status.json", for the 404 text
  std::set<Connection*> open_;
  // What the answers alive hold in all but those let go, and the answers themselves; before
  // the sharing, whose answers take themselves out of both when they go.
  std::size_t bodies_ = 0;
  std::set<Answer*> answers_;
  std::vector<std::array<Shared, 2>> shared_;  // by route, plain and gzip
  // The connections served at once: kMaxConnections, or fewer while descriptors are short.
  std::size_t connection_cap_ = kMaxConnections;
  Clock::time_point capped_at_{};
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
  // The guard of the connections and requests from now on, and where it is read from; the
  // files' signature last refused (not said again until they change again).
  std::optional<std::string> web_path_;
  std::shared_ptr<const WebState> web_;
  std::string refused_;
  std::function<void(bool refused, const std::string&)> note_;
  asio::steady_timer web_watch_{io_};
  LoginCache logins_;
  std::size_t checking_ = 0;
  std::atomic<bool> abandon_checks_{false};
  // Last: destroyed first, once every check is over (each holds the io_context's run open until
  // its answer is posted back).
  asio::thread_pool checks_{kCheckThreads};
};

MetricsServer::MetricsServer(const MetricsAddress& at, std::shared_ptr<const MetricsStore> store,
                             std::vector<HttpRoute> more, WebOptions web) {
  std::vector<HttpRoute> routes;
  routes.push_back({"/metrics",
                    kExpositionContentType,
                    [store] { return store->exposition(); },
                    {},
                    [store] { return store->exposition_slices(); }});
  for (HttpRoute& r : more) {
    routes.push_back(std::move(r));
  }
  service_ = std::make_unique<HttpService>(at, std::move(routes), std::move(web));
  port_ = service_->port();
  thread_ = std::thread([service = service_.get()] { service->run(); });
}

void MetricsServer::serve() {
  service_->serve();
}

void MetricsServer::reload_web(const std::optional<std::string>& config) {
  service_->reload_web(config);
}

MetricsServer::~MetricsServer() {
  service_->stop();
  thread_.join();
}

}  // namespace znehost
