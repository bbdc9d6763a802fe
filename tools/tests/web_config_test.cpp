// The web config's reader (its strict keys and the toolkit layout's rules), the TLS state made
// of its files, the bcrypt checks through crypt(3), and the Basic credentials of a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/errors.h"
#include "metrics/web_config.h"
#include "metrics/web_guard.h"
#include "temp_dir_support.h"

using host_testing::TempDir;

namespace {

// A bcrypt hash that the config tests take as well-formed (cost 04).
const std::string kHash = "$2y$04$abcdefghijklmnopqrstuu5Uo6b1CGrX5FiW3mDl6GRxS9CHeMLgm";

// One row of the table below: a YAML text and the outcome that read_web_config must give for it.
// The members are filled by position, so their order has to match the braces in the instantiation.
// `yaml` is a std::string because many rows are joined from tls_head or kHash at run time.
struct ReadCase {
  const char* name;
  std::string yaml;
  const char* error;  // a regular expression the message must contain; null: read
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. A failing case is then reported by its name and not as a dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class WebConfigRead : public ::testing::TestWithParam<ReadCase> {};

// Runs once for each row. A row with a null error must read without throwing, and no value of the
// result is looked at here; the tests further down do that.
TEST_P(WebConfigRead, RefusesWhatTheLayoutRefuses) {
  TempDir dir;
  const std::string path = dir.write("web.yml", GetParam().yaml);
  if (GetParam().error == nullptr) {
    EXPECT_NO_THROW(znehost::read_web_config(path));
    return;
  }
  try {
    znehost::read_web_config(path);
    // Reached only when nothing was thrown. ADD_FAILURE records the failure and does not throw, so
    // the handler below is not entered by it.
    ADD_FAILURE() << "read without an error";
  } catch (const znehost::HostError& e) {
    EXPECT_EQ(e.exit_code(), znehost::kExitUsage);
    // The pattern may match anywhere in the message, so a row can give just the part that matters.
    // It is a regular expression: the dot in "web.yml" stands for any character, and brackets or
    // parentheses in a new row would need escaping.
    EXPECT_TRUE(std::regex_search(e.what(), std::regex(GetParam().error))) << e.what();
    // The hash (or a password written in its place) is never quoted back.
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

// Ends with a newline while still inside the tls_server_config mapping. A row that appends a line
// indented by two spaces adds a TLS key, and one that appends an unindented line starts a new
// top-level key.
const std::string tls_head = "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n";

// No name generator is given, so the tests are numbered by position, and a row put in the middle
// renumbers those after it. The bad hashes each break one thing: substr(0, 50) keeps the prefix
// but drops the last 10 of 60 characters, while "$2y$14$" + substr(7) keeps the full length and
// changes only the cost from 04 to 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebConfigRead,
    ::testing::Values(
        ReadCase{"empty_file", "", nullptr},
        ReadCase{"tls_and_users", tls_head + "basic_auth_users:\n  prom: '" + kHash + "'\n",
                 nullptr},
        ReadCase{"every_tls_key",
                 tls_head + "  min_version: TLS13\n  max_version: TLS13\n"
                            "  client_auth_type: RequireAndVerifyClientCert\n"
                            "  client_ca_file: ca.crt\n",
                 nullptr},
        ReadCase{"unknown_top_key", "tls_config:\n  cert_file: s.crt\n",
                 "web.yml: tls_config: unknown key"},
        ReadCase{"unknown_tls_key", tls_head + "  certfile: x\n",
                 "tls_server_config: certfile: unknown key"},
        ReadCase{"known_but_not_done", tls_head + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
                 "cipher_suites: not supported by zne-host"},
        ReadCase{"headers_not_done", "http_server_config:\n  headers:\n    X-A: b\n",
                 "http_server_config: headers: not supported"},
        ReadCase{"http2_taken", "http_server_config:\n  http2: false\n", nullptr},
        ReadCase{"key_without_cert", "tls_server_config:\n  key_file: s.key\n",
                 "missing cert_file"},
        ReadCase{"cert_without_key", "tls_server_config:\n  cert_file: s.crt\n",
                 "missing key_file"},
        ReadCase{"old_tls", tls_head + "  min_version: TLS10\n", "TLS10 is refused"},
        ReadCase{"unknown_version", tls_head + "  max_version: TLS14\n",
                 "unknown version \"TLS14\""},
        ReadCase{"min_above_max", tls_head + "  min_version: TLS13\n  max_version: TLS12\n",
                 "min_version is above max_version"},
        ReadCase{"unknown_client_auth", tls_head + "  client_auth_type: Maybe\n",
                 "client_auth_type: unknown \"Maybe\""},
        ReadCase{"ca_without_auth_type", tls_head + "  client_ca_file: ca.crt\n",
                 "client_ca_file is given but client_auth_type is NoClientCert"},
        ReadCase{"verify_without_ca", tls_head + "  client_auth_type: VerifyClientCertIfGiven\n",
                 "VerifyClientCertIfGiven needs client_ca_file"},
        ReadCase{"password_in_clear", "basic_auth_users:\n  prom: hunter2\n",
                 "basic_auth_users: prom: not a bcrypt hash"},
        ReadCase{"hash_cut_short", "basic_auth_users:\n  prom: '" + kHash.substr(0, 50) + "'\n",
                 "not a bcrypt hash"},
        ReadCase{"cost_too_high", "basic_auth_users:\n  prom: '$2y$14$" + kHash.substr(7) + "'\n",
                 "prom: a bcrypt cost above 13 makes every login hold a check thread"},
        ReadCase{"users_as_list", "basic_auth_users:\n  - prom\n", "must be a mapping"},
        ReadCase{"not_a_mapping", "- a\n- b\n", "web.yml: must be a mapping"},
        ReadCase{"not_yaml", "tls_server_config: [a\n", "not YAML: line"}));

// deploy/'s sample is refused as shipped (it holds no usable hash), and read once one is in.
TEST(WebConfig, TheSampleNeedsAHashWrittenIn) {
  std::ifstream in(TQ_SOURCE_DIR "/deploy/web-config.yml");
  // The parentheses around the first iterator make this an object definition; without them it
  // would parse as a function declaration. If the file could not be opened the string is empty,
  // and the assertion below stops the test.
  const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fatal on purpose: without the placeholder, the find further down would return npos and replace
  // would throw std::out_of_range.
  ASSERT_NE(sample.find("REPLACE-WITH-A-BCRYPT-HASH"), std::string::npos);
  TempDir dir;
  try {
    znehost::read_web_config(dir.write("web.yml", sample));
    ADD_FAILURE() << "the sample was read as shipped";
  } catch (const znehost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("basic_auth_users: prometheus: not a bcrypt hash"),
              std::string::npos)
        << e.what();
  }
  std::string edited = sample;
  // 26 is the length of the placeholder, so it is swapped out exactly and the quoting around it
  // stays. Change the number together with the placeholder text.
  edited.replace(edited.find("REPLACE-WITH-A-BCRYPT-HASH"), 26, kHash);
  const znehost::WebConfig c = znehost::read_web_config(dir.write("web.yml", edited));
  ASSERT_TRUE(c.tls);
  // The sample's relative path is resolved against the temporary directory. No certificate was
  // written there, so this also shows that reading the config does not need the file to exist.
  EXPECT_EQ(c.tls->cert_file, dir.file("tls/server.crt"));
  EXPECT_EQ(c.users.at("prometheus"), kHash);
}

// Relative names are joined to the directory of web.yml, and an absolute one is kept as written.
// The YAML gives no versions, so the 12 and 13 checked at the end are the defaults.
TEST(WebConfig, PathsAreTakenFromTheFilesDirectory) {
  TempDir dir;
  const std::string path = dir.write("web.yml", tls_head +
                                                    "  client_auth_type: RequireAnyClientCert\n"
                                                    "  client_ca_file: /etc/zne/ca.crt\n");
  const znehost::WebConfig c = znehost::read_web_config(path);
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->cert_file, dir.file("s.crt"));
  EXPECT_EQ(c.tls->key_file, dir.file("s.key"));
  EXPECT_EQ(c.tls->client_ca_file, "/etc/zne/ca.crt");
  EXPECT_EQ(c.tls->client_auth, znehost::ClientAuth::require_any);
  EXPECT_EQ(c.tls->min_version, 12);
  EXPECT_EQ(c.tls->max_version, 13);
}

// The files a TLS state is made of: each named in the error when it cannot be used.
TEST(WebConfig, TlsFilesThatCannotBeUsedAreNamed) {
  TempDir dir;
  // Makes two separate self-signed pairs inside the temporary directory. Both keys are valid and
  // unencrypted (-nodes), so pairing a.crt with b.key fails only because they do not belong
  // together. The && chain gives a non-zero status if any step fails, and the test is then
  // skipped.
  const std::string make = "cd " + dir.file("") +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -keyout a.key -out a.crt -days 1 -subj /CN=a 2>/dev/null"
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -keyout b.key -out b.crt -days 1 -subj /CN=b 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    GTEST_SKIP() << "openssl is not installed (scripts/deps.sh)";
  }
  dir.write("junk.crt", "not a certificate\n");
  // An empty `error` means that the pair must load; otherwise it is a regular expression, where
  // ".*" passes over the directory in front of the file name.
  struct Case {
    std::string cert, key, error;
  };
  for (const Case& c :
       {Case{"a.crt", "a.key", ""}, Case{"none.crt", "a.key", "cert_file .*none.crt: cannot open"},
        Case{"junk.crt", "a.key", "cert_file .*junk.crt: not a PEM certificate"},
        Case{"a.crt", "junk.crt", "key_file .*junk.crt: not an unencrypted PEM"},
        Case{"a.crt", "b.key",
             "key_file .*b.key: not an unencrypted PEM key of cert_file .*a.crt"}}) {
    const std::string path = dir.write(
        "web.yml", "tls_server_config:\n  cert_file: " + c.cert + "\n  key_file: " + c.key + "\n");
    try {
      // load_web_state is used here because, unlike the plain read, it has to open the certificate
      // and the key.
      const auto state = znehost::load_web_state(path);
      EXPECT_TRUE(c.error.empty()) << c.cert << " " << c.key << ": loaded";
      EXPECT_TRUE(state->tls);
      EXPECT_EQ(state->files.size(), 3u);  // the config, the certificate, the key
    } catch (const znehost::HostError& e) {
      // An exception is right only for a row that expects one, so the empty pattern, which would
      // match any message, is ruled out first.
      EXPECT_TRUE(!c.error.empty() && std::regex_search(e.what(), std::regex(c.error)))
          << c.cert << " " << c.key << ": " << e.what();
    }
  }
}

TEST(WebConfig, BcryptThroughCrypt) {
  // OpenBSD's own test vector ($2a$), and hashes made here ($2y$, as htpasswd makes them).
  EXPECT_TRUE(znehost::bcrypt_matches(
      "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(znehost::bcrypt_matches(
      "U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // The cost is the base-2 logarithm of the rounds, so 4 means 16 rounds and keeps the test quick.
  // It appears in the hash as two digits, "04".
  const std::string hash = znehost::bcrypt_hash("correct horse", 4);
  EXPECT_TRUE(znehost::is_bcrypt_hash(hash)) << hash;
  EXPECT_EQ(hash.substr(0, 7), "$2y$04$");
  EXPECT_NE(znehost::bcrypt_hash("correct horse", 4), hash);  // a salt of its own each time
  EXPECT_TRUE(znehost::bcrypt_matches("correct horse", hash));
  EXPECT_FALSE(znehost::bcrypt_matches("correct horsE", hash));
  EXPECT_FALSE(znehost::bcrypt_matches("", hash));
  // A malformed hash has to give false, not an exception.
  EXPECT_FALSE(znehost::bcrypt_matches("correct horse", "$2y$04$tooshort"));
}

TEST(WebConfig, BasicCredentials) {
  struct Case {
    const char* value;
    bool ok;
    const char* user;
    const char* password;
  };
  // The first payload decodes to "prom:s3cret"; the scheme may be in any case, and spaces around
  // the payload are dropped. "YTpiOmM=" is "a:b:c", split at the first colon into "a" and "b:c".
  // "YTo=" is "a:", an empty password that is still accepted, whereas "YWJj" is "abc" and has
  // nothing to split on.
  for (const Case& c : {
           Case{"Basic cHJvbTpzM2NyZXQ=", true, "prom", "s3cret"},
           Case{"basic cHJvbTpzM2NyZXQ=", true, "prom", "s3cret"},
           Case{"Basic   cHJvbTpzM2NyZXQ=  ", true, "prom", "s3cret"},
           Case{"Basic YTpiOmM=", true, "a", "b:c"},  // the password may hold ':'
           Case{"Basic YTo=", true, "a", ""},
           Case{"Basic YWJj", false, "", ""},             // no ':'
           Case{"Basic cHJvbTpz?", false, "", ""},        // not base64
           Case{"Basic cHJvbTpzM2NyZXQ", false, "", ""},  // not a whole quantum
           Case{"Basic YQ==YQ==", false, "", ""},         // data after the padding
           Case{"Bearer cHJvbTpzM2NyZXQ=", false, "", ""},
           Case{"", false, "", ""},
       }) {
    const auto got = znehost::basic_credentials(c.value);
    EXPECT_EQ(got.has_value(), c.ok) << c.value;
    // Looks into the result only when there is one; a wrong presence has already been reported
    // above.
    if (got && c.ok) {
      EXPECT_EQ(got->first, c.user) << c.value;
      EXPECT_EQ(got->second, c.password) << c.value;
    }
  }
}

TEST(WebConfig, LoginCacheForgetsTheOldestPastItsSize) {
  znehost::LoginCache cache;
  const auto first = cache.mac("prom", "pw0", kHash);
  EXPECT_NE(first, cache.mac("prom", "pw1", kHash));
  // Only the last of the 60 characters differs, so the whole stored hash goes into the MAC. A
  // login remembered under an old hash is therefore not found once the user's hash changes.
  EXPECT_NE(first, cache.mac("prom", "pw0", kHash.substr(0, 59) + "x"));  // a new hash
  cache.add(first);
  EXPECT_TRUE(cache.has(first));
  // Adds kSize more entries after `first`, one more than fits. With a size of 3, pw1 to pw3 would
  // follow pw0, so pw0 alone is pushed out and pw1, now the oldest, must still be found.
  for (std::size_t i = 1; i <= znehost::LoginCache::kSize; ++i) {
    cache.add(cache.mac("prom", "pw" + std::to_string(i), kHash));
  }
  EXPECT_FALSE(cache.has(first));
  EXPECT_TRUE(cache.has(cache.mac("prom", "pw1", kHash)));
  // Another cache's key: the same login is another MAC.
  EXPECT_NE(znehost::LoginCache().mac("prom", "pw0", kHash), first);
}

}  // namespace
