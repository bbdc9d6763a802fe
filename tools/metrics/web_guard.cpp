/*
 * Builds what connections to the metrics endpoint are checked against, and does the checks.
 * load_web_state reads the config, lists its files with a signature and makes the OpenSSL context;
 * files_signature on the same list later shows whether they changed. For a login,
 * basic_credentials takes name and password out of the header value, LoginCache::mac gives the key
 * under which a past success is found, and bcrypt_matches does the slow check. Settings that
 * cannot be loaded throw usage errors, while a malformed header or a wrong password is an ordinary
 * return value.
 */
#include "metrics/web_guard.h"

#include <crypt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/errors.h"
#include "regular_file.h"

namespace znehost {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::size_t kMaxPem = 1024 * 1024;

std::string read_pem(const std::string& config, const std::string& key, const std::string& path) {
  std::string text;
  const jsonfile::FileRead read = jsonfile::read_regular_file(path, kMaxPem, text);
  if (!read.ok()) {
    throw usage_error("web config " + config + ": " + key + " " + path + ": " +
                      read.reason(kMaxPem));
  }
  return text;
}

// Accepts any certificate the client sends: for the types that ask for one without checking it.
int accept_any(int, X509_STORE_CTX*) {
  // OpenSSL goes on with the handshake when it gets 1, whatever its own check had found.
  return 1;
}

std::shared_ptr<ssl::context> tls_context(const std::string& config, const TlsServerConfig& tls) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = context->native_handle();
  auto fail = [&config](const std::string& what) {
    throw usage_error("web config " + config + ": tls_server_config: " + what);
  };
  SSL_CTX_set_min_proto_version(c, tls.min_version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, tls.max_version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // No renegotiation (a client could make the server redo handshakes at will), no compression;
  // the server's order of ciphers, which leads with those of forward secrecy.
  SSL_CTX_set_options(
      c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resumed: at most this many remembered.
  SSL_CTX_sess_set_cache_size(c, 256);
  // An encrypted key is refused, not asked for on a terminal.
  SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
  const std::string cert = read_pem(config, "cert_file", tls.cert_file);
  const std::string key = read_pem(config, "key_file", tls.key_file);
  ERR_clear_error();
  boost::system::error_code ec;
  // The certificate goes in before the key, as OpenSSL compares a new key with the certificate it
  // already holds. Intermediates may follow the server's own certificate in the file.
  context->use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) {
    fail("cert_file " + tls.cert_file + ": not a PEM certificate (" + ec.message() + ")");
  }
  context->use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  if (ec) {
    fail("key_file " + tls.key_file + ": not an unencrypted PEM key of cert_file " + tls.cert_file +
         " (" + ec.message() + ")");
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    fail("key_file " + tls.key_file + " is not the key of cert_file " + tls.cert_file);
  }
  if (!tls.client_ca_file.empty()) {
    const std::string ca = read_pem(config, "client_ca_file", tls.client_ca_file);
    context->add_certificate_authority(boost::asio::buffer(ca), ec);
    if (ec) {
      fail("client_ca_file " + tls.client_ca_file + ": not PEM certificates (" + ec.message() +
           ")");
    }
    // The names of the CAs, sent to the client with the request for its certificate.
    BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // Reads one certificate after another until none is left. Each name is copied because the
    // original belongs to `x`, which is freed at once.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(x))) {
        sk_X509_NAME_push(names, name);
      }
      X509_free(x);
    }
    BIO_free(bio);
    // The loop ends on a failed read, which leaves an error in the thread's queue; left there, it
    // could be taken for the failure of a later call.
    ERR_clear_error();
    // The context takes over `names` and frees it, so it must not be freed here.
    SSL_CTX_set_client_CA_list(c, names);
  }
  // Two flags and a callback make the five types: SSL_VERIFY_PEER asks for a certificate,
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends the handshake when none comes, and a null callback leaves
  // OpenSSL's own verdict in force where accept_any overrides it.
  switch (tls.client_auth) {
    case ClientAuth::none:
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::request:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, accept_any);
      break;
    case ClientAuth::require_any:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
      break;
    case ClientAuth::verify_if_given:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::require_and_verify:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return context;
}

}  // namespace

std::string files_signature(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    struct stat st {};
    // A file that cannot be looked at counts as "-;", so its vanishing and its return both change
    // the signature. stat follows links, so pointing a link at another file shows too.
    if (::stat(f.c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    // Inode 42, size 1200 and a time of 99 s and 5 ns give "42:1200:99.5;". The order of `files`
    // is part of the result, so compare signatures of the same list.
    out += std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
  }
  return out;
}

std::shared_ptr<const WebState> load_web_state(const std::string& path) {
  auto state = std::make_shared<WebState>();
  state->files.push_back(path);
  const WebConfig config = read_web_config(path);
  if (config.tls) {
    for (const std::string& f : config.tls->files()) {
      state->files.push_back(f);
    }
  }
  // Taken before the files are read: a change while they are is seen at the next look.
  state->signature = files_signature(state->files);
  // Without TLS the pointer stays null, which ServerStream takes as plain TCP.
  if (config.tls) {
    state->tls = tls_context(path, *config.tls);
  }
  state->users = config.users;
  return state;
}

bool bcrypt_matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt reads kind, cost and salt from its start and
  // hashes the password the same way, so equal texts mean a match.
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // The length is compared before the bytes, or the comparison could read past the end of `out`.
  // CRYPTO_memcmp takes the same time wherever the first difference is.
  const bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
                     CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // `out` points into `data`, so the match must be settled before the wipe.
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match;
}

std::string bcrypt_hash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source of length 0 makes libxcrypt take its random bytes from the system. `salt` then
  // holds prefix, cost and salt, ready for crypt_rn.
  if (crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    throw std::runtime_error("crypt cannot make a bcrypt salt: " +
                             std::string(std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') {
    throw std::runtime_error("crypt cannot make a bcrypt hash");
  }
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return hash;
}

std::optional<std::pair<std::string, std::string>> basic_credentials(const std::string& value) {
  if (value.size() < 6 || strncasecmp(value.c_str(), "basic ", 6) != 0) {
    return std::nullopt;
  }
  std::string_view b64(value);
  b64.remove_prefix(6);
  while (!b64.empty() && b64.front() == ' ') {
    b64.remove_prefix(1);
  }
  while (!b64.empty() && b64.back() == ' ') {
    b64.remove_suffix(1);
  }
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  std::size_t padding = 0;
  // Six bits go in per character, and a byte comes out once eight are there. "YTpi" holds 24, 19,
  // 41 and 34: after two characters 24 * 64 + 19 = 1555, shifted right by 4, is 97, 'a'; the whole
  // gives "a:b". Old bits run off the top of `bits`, as at most the low 12 are still wanted.
  for (const char ch : b64) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else if (ch == '=') {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding > 0) {
      return std::nullopt;  // data after the padding
    }
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // The length counts the padding, so the text must be full groups of four. An empty text passes
  // here and then fails for want of a colon.
  if (padding > 2 || (b64.size() % 4) != 0) {
    return std::nullopt;
  }
  // Split at the first colon, so a password may hold others: "a:b:c" is "a" with "b:c".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  auto out = std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

LoginCache::LoginCache() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("no random bytes for the login cache");
  }
}

LoginCache::Mac LoginCache::mac(const std::string& user, const std::string& password,
                                const std::string& hash) const {
  // The zero bytes keep the parts apart: without them name "ab" with password "c" would give the
  // same data as "a" with "bc". Since the hash is included, a remembered login no longer matches
  // once the user's hash is changed.
  std::string data = user;
  data.push_back('\0');
  data += password;
  data.push_back('\0');
  data += hash;
  Mac out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

void LoginCache::add(const Mac& m) {
  // `known_` answers has() and `order_` holds the same entries by age, so both must change
  // together. A login already known keeps its place and is not renewed by use; a 65th drops the
  // first. No lock is taken, so calls of has and add must not overlap on different threads.
  if (!known_.insert(m).second) {
    return;
  }
  order_.push_back(m);
  if (order_.size() > kSize) {
    known_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

}  // namespace znehost
