// The web configuration of the metrics endpoint: a YAML file of the layout Prometheus
// exporters take (`--web-config FILE`, config key `web_config`):
//
//   tls_server_config:
//     cert_file: server.crt          # both or neither; neither: plain HTTP
//     key_file: server.key
//     min_version: TLS12             # TLS12 (default) or TLS13
//     max_version: TLS13             # TLS12 or TLS13 (default)
//     client_auth_type: NoClientCert # RequestClientCert, RequireAnyClientCert,
//                                    # VerifyClientCertIfGiven, RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//   basic_auth_users:
//     NAME: BCRYPT-HASH              # $2y$, $2b$ or $2a$, as `htpasswd -nBC 10 NAME` makes
//
// Keys are strict: one not known, or of the wrong kind, is an error, as is a key known to that
// layout that this host does not do (cipher_suites and the like). Relative paths are taken from
// the file's own directory. No secret is kept in clear: users are names and hashes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace znehost {

enum class ClientAuth {
  none,                // NoClientCert
  request,             // RequestClientCert: asked for, neither required nor checked
  require_any,         // RequireAnyClientCert: required, not checked
  verify_if_given,     // VerifyClientCertIfGiven
  require_and_verify,  // RequireAndVerifyClientCert
};

struct TlsServerConfig {
  std::string cert_file;  // absolute
  std::string key_file;
  std::string client_ca_file;  // empty: none
  ClientAuth client_auth = ClientAuth::none;
  int min_version = 12;  // 12: TLS 1.2, 13: TLS 1.3
  int max_version = 13;
  // The files it is made of, for watching them.
  std::vector<std::string> files() const;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  std::map<std::string, std::string> users;  // name: bcrypt hash
};

// Reads and checks the file at `path`. Throws HostError (usage) with a one-line message naming
// the file and the key.
WebConfig read_web_config(const std::string& path);

// The highest bcrypt cost taken: a check at 13 takes about 0.4 s here, and each cost
// step doubles it.
constexpr int kMostBcryptCost = 13;

// Whether `hash` is a bcrypt hash crypt(3) takes: $2a$, $2b$ or $2y$, a cost of 04 to
// kMostBcryptCost, and 53 characters of salt and hash.
bool is_bcrypt_hash(const std::string& hash);

}  // namespace znehost
