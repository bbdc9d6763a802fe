#include "ports/port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/errors.h"

namespace znehost {

namespace {

// Strict decimal: digits only, at most `max`.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) {
    return false;
  }
  out = value;
  return true;
}

struct BaudRate {
  unsigned baud;
  speed_t speed;
};
constexpr BaudRate kBaudRates[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

speed_t speed_of(unsigned baud) {
  for (const BaudRate& b : kBaudRates) {
    if (b.baud == baud) {
      return b.speed;
    }
  }
  return B0;
}

int remaining_ms(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class TcpPort : public Port {
 public:
  TcpPort(const DeviceUri& uri, std::string name)
      : Port(std::move(name)), host_(uri.host), port_(uri.port) {}

  void open(int timeout_ms) override {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    const int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      throw runtime_error("cannot connect to " + name_ + ": " + gai_strerror(rc));
    }
    std::string reason = "no address";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      const int fd =
          socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        reason = std::strerror(errno);
        continue;
      }
      if (connect_within(fd, a, until, reason)) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
      throw runtime_error("cannot connect to " + name_ + ": " + reason);
    }
  }

 private:
  static bool connect_within(int fd, const addrinfo* a, std::chrono::steady_clock::time_point until,
                             std::string& reason) {
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      return true;
    }
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, remaining_ms(until));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      reason = ready == 0 ? "timed out" : std::strerror(errno);
      return false;
    }
    // Connecting again reports how the attempt ended: 0 or EISCONN when it succeeded, its error
    // otherwise. errno carries it, which emulators translate; SO_ERROR's value they do not.
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EISCONN) {
      return true;
    }
    int err = errno;
    if (err == EALREADY || err == EINPROGRESS) {
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) {
        err = ETIMEDOUT;
      }
    }
    reason = std::strerror(err);
    return false;
  }

  std::string host_;
  uint16_t port_;
};

class SerialPort : public Port {
 public:
  SerialPort(const DeviceUri& uri, std::string name)
      : Port(std::move(name)), path_(uri.path), baud_(uri.baud) {}

  void open(int /*timeout_ms*/) override {
    close();
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      throw runtime_error("cannot open " + name_ + ": " + std::strerror(errno));
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw runtime_error("cannot open " + name_ + ": not a serial port: " + reason);
    }
    // Raw bytes, 8 data bits, no parity, one stop bit, no flow control; reads never wait.
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = speed_of(baud_);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw runtime_error("cannot set up " + name_ + " at " + std::to_string(baud_) +
                          " baud: " + reason);
    }
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
  }

 private:
  std::string path_;
  unsigned baud_;
};

}  // namespace

bool is_supported_baud(unsigned baud) {
  return speed_of(baud) != B0;
}

DeviceUri parse_device_uri(const std::string& text) {
  DeviceUri uri;
  if (text == "sim") {
    uri.kind = DeviceUri::Kind::sim;
    return uri;
  }
  const std::string tcp = "tcp://";
  const std::string serial = "serial:";
  if (text.compare(0, tcp.size(), tcp) == 0) {
    uri.kind = DeviceUri::Kind::tcp;
    const std::string rest = text.substr(tcp.size());
    std::string host;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
      const auto close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        throw usage_error("device " + text + ": expected tcp://[ADDRESS]:PORT");
      }
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    } else {
      const auto colon = rest.rfind(':');
      if (colon == std::string::npos) {
        throw usage_error("device " + text + ": no port (expected tcp://HOST:PORT)");
      }
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    unsigned long number = 0;
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) {
      throw usage_error("device " + text + ": bad host (expected tcp://HOST:PORT)");
    }
    if (!parse_unsigned(port, 65535, number) || number == 0) {
      throw usage_error("device " + text + ": bad port '" + port + "' (1 to 65535)");
    }
    uri.host = host;
    uri.port = static_cast<uint16_t>(number);
    return uri;
  }
  if (text.compare(0, serial.size(), serial) == 0) {
    uri.kind = DeviceUri::Kind::serial;
    std::string rest = text.substr(serial.size());
    const auto query = rest.find('?');
    if (query != std::string::npos) {
      const std::string options = rest.substr(query + 1);
      rest.resize(query);
      const std::string baud = "baud=";
      unsigned long number = 0;
      if (options.compare(0, baud.size(), baud) != 0) {
        throw usage_error("device " + text + ": unknown option '" + options +
                          "' (only baud=N is known)");
      }
      if (!parse_unsigned(options.substr(baud.size()), 4000000, number) ||
          !is_supported_baud(static_cast<unsigned>(number))) {
        throw usage_error("device " + text + ": unsupported baud rate '" +
                          options.substr(baud.size()) +
                          "' (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)");
      }
      uri.baud = static_cast<unsigned>(number);
    }
    if (rest.empty()) {
      throw usage_error("device " + text + ": no path (expected serial:PATH[?baud=N])");
    }
    uri.path = rest;
    return uri;
  }
  throw usage_error("unknown device URI '" + text +
                    "' (expected tcp://HOST:PORT, serial:PATH[?baud=N] or sim)");
}

std::unique_ptr<Port> make_port(const DeviceUri& uri) {
  switch (uri.kind) {
    case DeviceUri::Kind::serial:
      return std::make_unique<SerialPort>(uri, "serial:" + uri.path);
    case DeviceUri::Kind::tcp:
    case DeviceUri::Kind::sim: {
      const bool v6 = uri.host.find(':') != std::string::npos;
      const std::string host = v6 ? "[" + uri.host + "]" : uri.host;
      return std::make_unique<TcpPort>(uri, "tcp://" + host + ":" + std::to_string(uri.port));
    }
  }
  return nullptr;
}

Port::~Port() {
  close();
}

void Port::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Port::write_all(const uint8_t* data, std::size_t len, int timeout_ms, std::string& error) {
  if (fd_ < 0) {
    error = name_ + " is not open";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t done = 0;
  while (done < len) {
    // send() on a socket so that a peer gone away is an error, not SIGPIPE.
    ssize_t n = ::send(fd_, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(fd_, data + done, len - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, remaining_ms(until));
      if (ready == 0) {
        error = "cannot send to " + name_ + ": timed out";
        close();
        return false;
      }
      continue;
    }
    error = "cannot send to " + name_ + ": " + std::strerror(n < 0 ? errno : EIO);
    close();
    return false;
  }
  return true;
}

long Port::read_some(uint8_t* buf, std::size_t cap, std::string& error) {
  if (fd_ < 0) {
    error = name_ + " is not open";
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) {
      return static_cast<long>(n);
    }
    if (n == 0) {
      // A socket at end of stream; a serial line in non-blocking raw mode reads 0 only when
      // nothing is there, which poll() said there was: the line is gone.
      error = name_ + " was closed by the other end";
      close();
      return -1;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    error = "cannot read from " + name_ + ": " + std::strerror(errno);
    close();
    return -1;
  }
}

long Port::discard_pending(std::string& error) {
  long dropped = 0;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, 0) <= 0) {
      return dropped;
    }
    const long n = read_some(buf, sizeof buf, error);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      return dropped;
    }
    dropped += n;
  }
}

}  // namespace znehost
