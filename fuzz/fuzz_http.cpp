// Fuzz target: the metrics endpoint's request handling, in process: one MetricsServer on a
// loopback port of its own choosing (port 0), serving a store of one device, and for every input
// one connection carrying a stream of requests: methods, targets (with queries), HTTP/1.0 and
// 1.1, Connection close and keep-alive, Expect: 100-continue, Content-Length and chunked bodies
// (each holding a whole request of its own, which must never be answered), Accept-Encoding with
// q-values, and requests sent together (pipelined) or one after the other's answer.
//
// What must hold: exactly one answer per request, in order, until the first request that ends
// the connection (an error, a body, Connection: close, HTTP/1.0 without keep-alive), and nothing
// after it; each answer's status is the documented one (200 for GET and HEAD of /metrics, 405
// with Allow for another method there, 404 elsewhere), HTTP/1.1 answers that end the connection
// say `Connection: close`; a 200 has the exposition's Content-Type, is gzipped exactly when the
// request accepts gzip (by its q-value), and its body (inflated when gzipped; none for HEAD) is
// the store's exposition.
//
// Input: requests until the input ends (at most kMaxRequests), each 5 bytes: the method, the
// target, the version and Connection header, the body (bits 0-1: none, Content-Length, chunked,
// Content-Length: 0; bit 2: Expect: 100-continue; bit 7: sent together with the next request)
// and the Accept-Encoding header (an index into kEncodings, 0 for none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_fuzz.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"

namespace {

constexpr const char* kTarget = "fuzz_http";
constexpr std::size_t kMaxRequests = 12;

using host_fuzz::Reader;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
constexpr const char* kTargets[] = {"/metrics", "/metrics?x=1&y", "/",       "/metrics/",
                                    "/METRICS", "/nope",          "/metric", "/metrics#a"};
struct Encoding {
  const char* header;
  bool gzip;
};
constexpr Encoding kEncodings[] = {
    {nullptr, false},
    {"gzip", true},
    {"gzip;q=0", false},
    {"gzip;q=0.5", true},
    {"deflate, br", false},
    {"br, GZIP;q=1.0", true},
    {"identity", false},
    {"x-gzip", true},
    {"gzip;q=0.000", false},
    {"deflate;q=1, gzip;q=0.001", true},
    {"gzip;q=0, x-gzip", false},
    {"*", false},
};
constexpr std::size_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

// A request that is a body's content: never to be answered.
constexpr std::string_view kSmuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

struct Request {
  std::string text;
  bool head = false;
  int status = 0;       // the answer's
  bool closes = false;  // the connection ends after its answer
  bool http11 = true;
  bool gzip = false;      // accepted
  bool together = false;  // sent with the next one
};

Request make_request(Reader& in) {
  Request r;
  const uint8_t method = in.u8();
  const uint8_t target = in.u8();
  const uint8_t version = in.u8();
  const uint8_t body = in.u8();
  const uint8_t encoding = in.u8();
  const char* m = kMethods[method % 6];
  const std::string t = kTargets[target % 8];
  r.http11 = (version & 1) == 0;
  r.head = std::strcmp(m, "HEAD") == 0;
  r.text = std::string(m) + " " + t + (r.http11 ? " HTTP/1.1" : " HTTP/1.0") + "\r\nHost: x\r\n";
  bool keep_alive = r.http11;
  if (version & 2) {
    r.text += "Connection: close\r\n";
    keep_alive = false;
  } else if (version & 4) {
    r.text += "Connection: keep-alive\r\n";
    keep_alive = true;
  }
  const Encoding& e = kEncodings[encoding % kEncodingCount];
  if (e.header != nullptr) {
    r.text += std::string("Accept-Encoding: ") + e.header + "\r\n";
  }
  r.gzip = e.gzip;
  if (body & 4) {
    r.text += "Expect: 100-continue\r\n";
  }
  bool has_body = false;
  switch (body & 3) {
    case 1:
      r.text += "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n";
      r.text += kSmuggled;
      has_body = true;
      break;
    case 2: {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", kSmuggled.size());
      r.text += "Transfer-Encoding: chunked\r\n\r\n";
      r.text += size;
      r.text += std::string(kSmuggled) + "\r\n0\r\n\r\n";
      has_body = true;
      break;
    }
    case 3:
      r.text += "Content-Length: 0\r\n\r\n";
      break;
    default:
      r.text += "\r\n";
      break;
  }
  const std::string path = t.substr(0, t.find('?'));
  const bool get_or_head = r.head || std::strcmp(m, "GET") == 0;
  r.status = path != "/metrics" ? 404 : get_or_head ? 200 : 405;
  r.closes = r.status != 200 || has_body || !keep_alive;
  r.together = (body & 0x80) != 0;
  return r;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// One answer at the start of `in`, if it is all there: its length, 0 when incomplete; the
// answer is in `out`. A malformed answer breaks the invariant at once.
std::size_t parse_answer(const std::string& in, bool head, Answer& out) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    return 0;
  }
  HOST_CHECK(in.compare(0, 9, "HTTP/1.1 ") == 0 || in.compare(0, 9, "HTTP/1.0 ") == 0);
  out = Answer{};
  out.status = std::atoi(in.c_str() + 9);
  std::size_t at = in.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = in.find("\r\n", at);
    const std::size_t colon = in.find(':', at);
    HOST_CHECK(colon != std::string::npos && colon < eol);
    std::string value = in.substr(colon + 1, eol - colon - 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers[lower(in.substr(at, colon - at))] = value;
    at = eol + 2;
  }
  std::size_t pos = end + 4;
  if (head || out.status == 100) {
    return pos;
  }
  if (lower(out.headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      const std::size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos) {
        return 0;
      }
      const std::size_t n = std::strtoul(in.c_str() + pos, nullptr, 16);
      if (in.size() < eol + 2 + n + 2) {
        return 0;
      }
      out.body.append(in, eol + 2, n);
      HOST_CHECK(in.compare(eol + 2 + n, 2, "\r\n") == 0);
      pos = eol + 2 + n + 2;
      if (n == 0) {
        return pos;
      }
    }
  }
  HOST_CHECK(out.headers.count("content-length") == 1);
  const std::size_t n = std::strtoul(out.headers["content-length"].c_str(), nullptr, 10);
  if (in.size() < pos + n) {
    return 0;
  }
  out.body = in.substr(pos, n);
  return pos + n;
}

std::string inflate_gzip(const std::string& in) {
  z_stream z{};
  HOST_CHECK(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  HOST_CHECK(rc == Z_STREAM_END && z.avail_in == 0);
  return out;
}

struct Server {
  std::shared_ptr<znehost::MetricsStore> store;
  std::unique_ptr<znehost::MetricsServer> server;
  std::string exposition;
};

Server& server() {
  static Server s = [] {
    Server out;
    out.store = std::make_shared<znehost::MetricsStore>(std::vector<uint32_t>{7}, 3600s);
    znehost::DeviceSnapshot snap;
    snap.device = 7;
    snap.rounds = 5;
    snap.alarm_checked("TQ8240R_4", "smoke", true);
    out.store->publish(0, snap);
    znehost::MetricsAddress at;
    at.host = "127.0.0.1";
    out.server = std::make_unique<znehost::MetricsServer>(at, out.store);
    out.server->serve();
    out.exposition = out.store->exposition();
    return out;
  }();
  return s;
}

class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HOST_CHECK(connect(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_all(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;  // the server may have closed: what it answered is checked
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  void end_writing() { shutdown(fd_, SHUT_WR); }
  // Reads what comes within `limit`, until `enough()` or the end; false at the end.
  template <typename Enough>
  bool read(std::chrono::milliseconds limit, Enough enough) {
    const auto until = Clock::now() + limit;
    while (!enough()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buf[16384];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string got;

 private:
  int fd_;
};

// Whether the answer has the header `name` (lower case) with `value`, compared without case.
bool header_is(const Answer& a, const std::string& name, const std::string& value) {
  const auto it = a.headers.find(name);
  return it != a.headers.end() && lower(it->second) == lower(value);
}

void check_answer(const Request& r, const Answer& a, const Server& s) {
  HOST_CHECK(a.status == r.status);
  if (r.closes && r.http11) {
    HOST_CHECK(header_is(a, "connection", "close"));
  }
  if (!r.closes && !r.http11) {
    HOST_CHECK(header_is(a, "connection", "keep-alive"));
  }
  if (a.status == 405) {
    HOST_CHECK(header_is(a, "allow", "GET, HEAD"));
  }
  if (a.status != 200) {
    return;
  }
  HOST_CHECK(header_is(a, "content-type", znehost::kExpositionContentType));
  const bool gzipped = a.headers.count("content-encoding") == 1;
  HOST_CHECK(gzipped == r.gzip);
  if (gzipped) {
    HOST_CHECK(header_is(a, "content-encoding", "gzip"));
  }
  if (!r.head) {
    HOST_CHECK((gzipped ? inflate_gzip(a.body) : a.body) == s.exposition);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Server& s = server();
  Reader in(data, size);
  std::vector<Request> requests;
  while (!in.done() && requests.size() < kMaxRequests) {
    requests.push_back(make_request(in));
  }
  // Only the requests up to the first that ends the connection are sent; a group sent together
  // ends with one that waits for the answers.
  std::size_t count = 0;
  while (count < requests.size() && !requests[count++].closes) {
  }
  requests.resize(count);
  if (requests.empty()) {
    return 0;
  }
  requests.back().together = false;

  Connection c(s.server->port());
  std::size_t answered = 0;
  std::size_t parsed = 0;  // bytes of c.got taken by answers
  for (std::size_t i = 0; i < requests.size();) {
    std::size_t group = i;
    std::string text;
    do {
      text += requests[group].text;
    } while (requests[group++].together);
    c.send_all(text);
    if (group == requests.size()) {
      c.end_writing();
    }
    for (; i < group; ++i) {
      Answer a;
      std::size_t n = 0;
      c.read(5s, [&] {
        n = parse_answer(c.got.substr(parsed), requests[i].head, a);
        // A 100 Continue is no answer of its own.
        if (n != 0 && a.status == 100) {
          parsed += n;
          n = 0;
        }
        return n != 0;
      });
      HOST_CHECK(n != 0);  // the answer came whole
      parsed += n;
      check_answer(requests[i], a, s);
      ++answered;
    }
  }
  HOST_CHECK(answered == requests.size());
  // Nothing after the last answer, and the server ends the connection.
  c.read(5s, [] { return false; });
  HOST_CHECK(c.got.size() == parsed);
  return 0;
}
