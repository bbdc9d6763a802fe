// The MQTT settings as the command line and the config give them, without the client library:
// the config reader (and its fuzz target) needs these alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "cli/arguments.h"
#include "mqtt/mqtt.h"

namespace znehost {

namespace {

std::string machine_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut to fit
  // still ends in a NUL.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "host";
  }
  // Dots go too: "pi.lan" becomes "pi_lan". The default topic built from it therefore passes the
  // wildcard and trailing slash checks.
  return mqtt_id_part(name);
}

}  // namespace

// Works byte by byte, so the length is kept, a two-byte UTF-8 letter gives "__", and different
// texts can meet in one id: "a.b" and "a b" both give "a_b".
std::string mqtt_id_part(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// Writes to `s` as it goes: the TLS flag and default port are set before the host is checked, so
// after a throw `s` may be half changed.
void parse_mqtt_url(const std::string& option, const std::string& url, MqttSettings& s) {
  // Only builds the error; each caller has to throw it.
  auto bad = [&](const std::string& why) {
    return usage_error(option + ": '" + url + "' " + why +
                       " (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])");
  };
  std::string rest;
  if (url.compare(0, 7, "mqtt://") == 0) {
    s.tls = false;
    s.port = 1883;
    rest = url.substr(7);
  } else if (url.compare(0, 8, "mqtts://") == 0) {
    s.tls = true;
    s.port = 8883;
    rest = url.substr(8);
  } else {
    throw bad("is not an MQTT URL");
  }
  if (!rest.empty() && rest.back() == '/') {
    rest.pop_back();
  }
  if (rest.find_first_of("/@?#") != std::string::npos) {
    throw bad("holds a path, a user or a query: give the user and password file on their own");
  }
  std::string host = rest;
  std::string port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:1884" has its ] at 4,
  // giving host "::1" and port "1884".
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      throw bad("has no closing ]");
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        throw bad("has something after ]");
      }
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    throw bad("names no host");
  }
  s.host = host;
  // With "broker:" the port text is empty and the scheme's default stays. The range limit makes
  // the narrowing cast lossless.
  if (!port.empty()) {
    s.port = static_cast<uint16_t>(cli::parse_number(option + "'s port", port, 1, 65535));
  }
  s.url = url;
}

// Needs `tls` and `url` already set by parse_mqtt_url() for the CA file check.
void finish_mqtt_settings(MqttSettings& s) {
  const std::string machine = machine_name();
  if (s.client_id.empty()) {
    s.client_id = "zne-host-" + machine;
  }
  if (s.topic.empty()) {
    s.topic = "zne-host/" + machine;
  }
  if (s.client_id.size() > 128) {
    throw usage_error("mqtt client id: at most 128 characters");
  }
  // back() needs a non-empty string, which the default filled in above ensures.
  if (s.topic.find_first_of("#+") != std::string::npos || s.topic.back() == '/' ||
      s.topic.size() > 512) {
    throw usage_error("mqtt topic: '" + s.topic +
                      "' must hold no wildcard (# or +), not end with /, and be at most 512 bytes");
  }
  if (s.discovery_prefix.find_first_of("#+") != std::string::npos) {
    throw usage_error("mqtt discovery prefix: '" + s.discovery_prefix + "' holds a wildcard");
  }
  if (!s.ca_file.empty() && !s.tls) {
    throw usage_error("mqtt: a CA file is for mqtts://, not " + s.url);
  }
  if (s.republish_s < 1 || s.republish_s > 86400) {
    throw usage_error("mqtt republish: must be 1 to 86400 seconds");
  }
}

std::string read_password_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before fstat can refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw usage_error("mqtt password file " + path + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every return and throw below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw usage_error("mqtt password file " + path + ": not a regular file");
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw usage_error("mqtt password file " + path +
                      ": others can read it (chmod 600, or 640 for a group of the service's)");
  }
  if (info.st_size > 4096) {
    throw usage_error("mqtt password file " + path + ": longer than 4096 bytes");
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  // read() may return less than asked, so it loops until the size from fstat is reached; 0 means
  // the file has shrunk since.
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Drops the NUL filler left after a short read, which would otherwise count as password bytes.
  text.resize(got);
  // Cutting at CR as well as LF lets a file with Windows line ends work: "abc\r\n" gives "abc".
  // Spaces are kept.
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) {
    text.resize(end);
  }
  if (text.empty()) {
    throw usage_error("mqtt password file " + path + ": its first line is empty");
  }
  return text;
}

}  // namespace znehost
