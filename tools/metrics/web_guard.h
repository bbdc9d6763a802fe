// What guards the metrics endpoint, as its web configuration (metrics/web_config.h) sets it: the
// TLS context new connections take, the users who may log in, and the checks of their
// passwords; and ServerStream, a connection's byte stream, plain TCP or TLS over it.
//
// A password is checked with crypt(3) of the system's libxcrypt, which computes bcrypt ($2y$,
// $2b$, $2a$), on a pool of its own threads, never the endpoint's: a check costs the bcrypt time
// of its cost factor (about 50 ms at 10), and a client that sends wrong passwords makes the pool
// work, not the endpoint wait. A login that succeeded is remembered (as an HMAC of it under a
// key drawn at start, never the password) so that a scraper's next requests cost nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "metrics/web_config.h"

namespace znehost {

// The guard of one moment: new connections take the newest, a connection keeps the one it
// began with.
struct WebState {
  std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain HTTP
  std::map<std::string, std::string> users;        // name: bcrypt hash; none: no login asked
  // The files it was made of, and what they were when read (to see them change).
  std::vector<std::string> files;
  std::string signature;
};

// Reads the web config at `path` and the files it names into a state. Throws HostError (usage)
// with a one-line message.
std::shared_ptr<const WebState> load_web_state(const std::string& path);

// What `files` are now (inode, size, modification time of each): a change of any shows.
std::string files_signature(const std::vector<std::string>& files);

// Whether `password` is the one `hash` was made of (crypt(3)); false for a hash crypt refuses.
bool bcrypt_matches(const std::string& password, const std::string& hash);

// A new bcrypt hash of `password` at `cost` (4 to 31), with a random salt. Throws
// std::runtime_error when the system's crypt cannot.
std::string bcrypt_hash(const std::string& password, int cost);

// The name and password of an `Authorization: Basic ...` value; none when it is not one.
std::optional<std::pair<std::string, std::string>> basic_credentials(const std::string& value);

// Logins that succeeded, as HMAC-SHA-256 of name, password and hash under a random key: at most
// kSize, the oldest forgotten first.
class LoginCache {
 public:
  static constexpr std::size_t kSize = 64;
  using Mac = std::array<unsigned char, 32>;
  LoginCache();
  // Of one login; safe on any thread (the key never changes).
  Mac mac(const std::string& user, const std::string& password, const std::string& hash) const;
  bool has(const Mac& m) const { return known_.count(m) != 0; }
  void add(const Mac& m);

 private:
  std::array<unsigned char, 32> key_{};
  std::set<Mac> known_;
  std::vector<Mac> order_;
};

// A connection's byte stream: TCP, or TLS over it, chosen when it is made. It reads and writes
// as either (an asio AsyncStream) and keeps the TCP stream's deadlines (expires_after).
class ServerStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = boost::beast::tcp_stream::executor_type;
  using Tls = boost::asio::ssl::stream<boost::beast::tcp_stream>;

  // TLS when `tls` is set.
  ServerStream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls) {
    if (tls) {
      context_ = std::move(tls);
      tls_.emplace(std::move(socket), *context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  bool is_tls() const { return tls_.has_value(); }
  Tls& tls() { return *tls_; }
  boost::beast::tcp_stream& tcp_stream() { return tls_ ? tls_->next_layer() : *plain_; }

  executor_type get_executor() { return tcp_stream().get_executor(); }
  template <class Duration>
  void expires_after(Duration d) {
    tcp_stream().expires_after(d);
  }
  tcp::socket& socket() { return tcp_stream().socket(); }
  void close() { tcp_stream().close(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::forward<decltype(handler)>(handler));
          } else {
            plain_->async_read_some(b, std::forward<decltype(handler)>(handler));
          }
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::forward<decltype(handler)>(handler));
          } else {
            plain_->async_write_some(b, std::forward<decltype(handler)>(handler));
          }
        },
        token, buffers);
  }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
};

}  // namespace znehost
