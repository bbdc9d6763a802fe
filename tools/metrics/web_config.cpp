/*
 * Turns the endpoint's YAML file into a checked WebConfig, or throws a usage error that names the
 * file and the key. read_web_config reads the text, parses it, checks the top-level keys, then
 * takes the TLS, HTTP and user sections in turn; a section left out or null keeps its default.
 * Each mapping of settings has its keys checked before its values are used, so a misspelt key is
 * reported and not passed over. The helpers keep no state: the path goes along for the messages
 * and to resolve file names beside it.
 */
#include "metrics/web_config.h"

#include <cctype>
#include <exception>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/errors.h"
#include "regular_file.h"

namespace znehost {

namespace {

constexpr std::size_t kMaxFile = 1024 * 1024;

// Being [[noreturn]], it lets tls_version and client_auth end in a call of it without a return
// value.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw usage_error("web config " + path + ": " + what);
}

// "/etc/zne/web.yml" gives "/etc/zne" and "web.yml" gives ".". For "/web.yml" the result is empty,
// which still works in read_tls: "" + "/" + "a.crt" is "/a.crt".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A null, a list or a mapping fails here; a number or a boolean passes as the text it was written
// with, since YAML has those as scalars too.
std::string scalar(const std::string& path, const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    fail(path, key + ": must be a string");
  }
  return node.Scalar();
}

// Keys of `map`, each in `known`; those in `refused` are known to the layout but not done here.
void check_keys(const std::string& path, const YAML::Node& map, const std::string& where,
                const std::set<std::string>& known, const std::set<std::string>& refused) {
  for (const auto& item : map) {
    if (!item.first.IsScalar()) {
      fail(path, where + "a key must be a string");
    }
    const std::string& key = item.first.Scalar();
    if (refused.count(key) != 0) {
      fail(path, where + key + ": not supported by zne-host");
    }
    if (known.count(key) == 0) {
      fail(path, where + key + ": unknown key");
    }
  }
}

// Gives the number that read_tls compares: "TLS12" is 12, "TLS13" is 13. The match is exact, case
// included.
int tls_version(const std::string& path, const std::string& key, const std::string& value) {
  if (value == "TLS12") {
    return 12;
  }
  if (value == "TLS13") {
    return 13;
  }
  if (value == "TLS10" || value == "TLS11") {
    fail(path, "tls_server_config: " + key + ": " + value +
                   " is refused: TLS 1.0 and 1.1 are broken; TLS12 or TLS13");
  }
  fail(path, "tls_server_config: " + key + ": unknown version \"" + value + "\" (TLS12 or TLS13)");
}

// An empty string counts as NoClientCert, and RequireClientCert is taken as another name of
// RequireAnyClientCert.
ClientAuth client_auth(const std::string& path, const std::string& value) {
  if (value.empty() || value == "NoClientCert") {
    return ClientAuth::none;
  }
  if (value == "RequestClientCert") {
    return ClientAuth::request;
  }
  if (value == "RequireAnyClientCert" || value == "RequireClientCert") {
    return ClientAuth::require_any;
  }
  if (value == "VerifyClientCertIfGiven") {
    return ClientAuth::verify_if_given;
  }
  if (value == "RequireAndVerifyClientCert") {
    return ClientAuth::require_and_verify;
  }
  fail(path, "tls_server_config: client_auth_type: unknown \"" + value +
                 "\" (NoClientCert, RequestClientCert, RequireAnyClientCert, "
                 "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
}

// None when it names neither file: the endpoint then serves plain HTTP.
std::optional<TlsServerConfig> read_tls(const std::string& path, const YAML::Node& node) {
  const std::string where = "tls_server_config: ";
  if (!node.IsMap()) {
    fail(path, where + "must be a mapping");
  }
  check_keys(
      path, node, where,
      {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version", "max_version"},
      {"cert", "key", "client_ca", "cipher_suites", "curve_preferences",
       "prefer_server_cipher_suites", "client_allowed_sans"});
  const std::string dir = directory_of(path);
  // An absent key and an empty string both give "", which the tests below read as not given. With
  // the config at /etc/zne/web.yml, "server.crt" becomes "/etc/zne/server.crt"; a name that starts
  // with a slash is kept.
  auto file = [&](const char* key) -> std::string {
    if (!node[key]) {
      return {};
    }
    std::string value = scalar(path, node[key], where + key);
    if (!value.empty() && value.front() != '/') {
      value = dir + "/" + value;
    }
    return value;
  };
  TlsServerConfig tls;
  tls.cert_file = file("cert_file");
  tls.key_file = file("key_file");
  tls.client_ca_file = file("client_ca_file");
  if (tls.cert_file.empty() && tls.key_file.empty()) {
    return std::nullopt;
  }
  // Just one of the two is an error, so a half-written pair does not fall back to plain HTTP.
  if (tls.cert_file.empty()) {
    fail(path, where + "missing cert_file");
  }
  if (tls.key_file.empty()) {
    fail(path, where + "missing key_file");
  }
  if (node["min_version"]) {
    tls.min_version =
        tls_version(path, "min_version", scalar(path, node["min_version"], where + "min_version"));
  }
  if (node["max_version"]) {
    tls.max_version =
        tls_version(path, "max_version", scalar(path, node["max_version"], where + "max_version"));
  }
  // Compared after both keys are read, since either may have kept its default of 12 or 13. TLS13
  // as minimum with TLS12 as maximum gives 13 > 12 and fails; equal values pass and pin one
  // version.
  if (tls.min_version > tls.max_version) {
    fail(path, where + "min_version is above max_version");
  }
  if (node["client_auth_type"]) {
    tls.client_auth =
        client_auth(path, scalar(path, node["client_auth_type"], where + "client_auth_type"));
  }
  // The CA file and the client type must agree: a CA that nothing would be checked against is
  // refused, and so is a verifying type without a CA. For request and require_any a CA file is
  // allowed but not needed.
  if (!tls.client_ca_file.empty() && tls.client_auth == ClientAuth::none) {
    fail(path, where + "client_ca_file is given but client_auth_type is NoClientCert");
  }
  if (tls.client_ca_file.empty() && (tls.client_auth == ClientAuth::verify_if_given ||
                                     tls.client_auth == ClientAuth::require_and_verify)) {
    fail(path, where + "client_auth_type " +
                   (tls.client_auth == ClientAuth::verify_if_given ? "VerifyClientCertIfGiven"
                                                                   : "RequireAndVerifyClientCert") +
                   " needs client_ca_file");
  }
  return tls;
}

}  // namespace

std::vector<std::string> TlsServerConfig::files() const {
  std::vector<std::string> out{cert_file, key_file};
  if (!client_ca_file.empty()) {
    out.push_back(client_ca_file);
  }
  return out;
}

bool is_bcrypt_hash(const std::string& hash) {
  static const std::string kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The size is tested first, which makes the fixed positions valid to read. In "$2y$10$" places 4
  // and 5 are the cost and place 6 ends the prefix; 53 more characters make 60. The casts are
  // there because isdigit must not be given a negative char.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$' ||
      !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > kMostBcryptCost) {
    return false;
  }
  return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

WebConfig read_web_config(const std::string& path) {
  std::string text;
  const jsonfile::FileRead read = jsonfile::read_regular_file(path, kMaxFile, text);
  if (!read.ok()) {
    fail(path, read.reason(kMaxFile));
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, an editor from 1.
    fail(path, "not YAML: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  WebConfig config;
  if (!root || root.IsNull()) {
    return config;  // an empty file: plain HTTP, no login, as with no file
  }
  if (!root.IsMap()) {
    fail(path, "must be a mapping");
  }
  check_keys(path, root, "", {"tls_server_config", "basic_auth_users", "http_server_config"}, {});
  if (const YAML::Node tls = root["tls_server_config"]; tls && !tls.IsNull()) {
    config.tls = read_tls(path, tls);
  }
  if (const YAML::Node http = root["http_server_config"]; http && !http.IsNull()) {
    if (!http.IsMap()) {
      fail(path, "http_server_config: must be a mapping");
    }
    // HTTP/2 is never served: HTTP/1.1 is what scrapers and browsers fall back to.
    check_keys(path, http, "http_server_config: ", {"http2"}, {"headers"});
  }
  if (const YAML::Node users = root["basic_auth_users"]; users && !users.IsNull()) {
    if (!users.IsMap()) {
      fail(path, "basic_auth_users: must be a mapping of names to bcrypt hashes");
    }
    for (const auto& item : users) {
      if (!item.first.IsScalar() || item.first.Scalar().empty()) {
        fail(path, "basic_auth_users: a name must be a non-empty string");
      }
      const std::string& name = item.first.Scalar();
      // In Basic credentials the first colon ends the name, so basic_credentials could never yield
      // a name that holds one.
      if (name.find(':') != std::string::npos) {
        fail(path, "basic_auth_users: " + name + ": a name cannot hold ':'");
      }
      // The value is never quoted back: it might be a password written by mistake.
      const bool costly = item.second.IsScalar() && item.second.Scalar().size() == 60 &&
                          item.second.Scalar().compare(0, 2, "$2") == 0 &&
                          item.second.Scalar().substr(4, 2) > std::to_string(kMostBcryptCost) &&
                          item.second.Scalar().substr(4, 2) <= "31";
      // Tested ahead of is_bcrypt_hash, which would turn the same hash down without giving the
      // reason. Two-digit texts compare like numbers: "14" is above "13" and not above "31", so it
      // is reported here; "10" goes on to be accepted, and "32", which bcrypt does not have, is
      // left to the next test.
      if (costly) {
        fail(path, "basic_auth_users: " + name + ": a bcrypt cost above " +
                       std::to_string(kMostBcryptCost) +
                       " makes every login hold a check thread for a second or more (and the "
                       "end of the run wait for it): make the hash at cost 10 to " +
                       std::to_string(kMostBcryptCost));
      }
      if (!item.second.IsScalar() || !is_bcrypt_hash(item.second.Scalar())) {
        fail(path, "basic_auth_users: " + name +
                       ": not a bcrypt hash (make one with `htpasswd -nBC 10 " + name +
                       "` or `zne-host hash-password`)");
      }
      config.users[name] = item.second.Scalar();
    }
  }
  return config;
}

}  // namespace znehost
