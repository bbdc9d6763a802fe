#include "ports/port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "base/errors.h"
#include "base/handler_memory.h"

namespace znehost {

namespace {

// Strict decimal: digits only, at most `max`.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long& out) {
  // Ten digits make at most 9,999,999,999, which a 64-bit unsigned long holds, so the sum below
  // cannot wrap there. Leading zeros are accepted: "0080" is 80. `out` is left alone on failure.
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
  // B0 stands for "not in the table"; no entry uses it, so is_supported_baud() can test for it.
  return B0;
}

// For the error message only: kBaudRates decides what is accepted, so a rate added there has to be
// added here too.
constexpr const char* kBaudList = "1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";

// Reads a serial URI's options, "baud=19200&parity=even&stop=2&data=7", into `uri`; `text` is the
// whole URI, for messages. Each option at most once; every one that is wrong is named. The short
// form "mode=8E1" (data bits, parity N, E or O, stop bits, as manuals write it) sets data, parity
// and stop at once, and goes with baud only.
void parse_serial_options(const std::string& text, const std::string& options, DeviceUri& uri) {
  const std::string prefix = "device " + text + ": ";
  constexpr std::size_t kKeys = 5;
  bool seen[kKeys] = {false, false, false, false, false};
  const char* const keys[kKeys] = {"baud", "parity", "stop", "data", "mode"};
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(options.find('&', at), options.size());
    const std::string option = options.substr(at, end - at);
    const std::size_t eq = option.find('=');
    const std::string key = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
    std::size_t which = 0;
    while (which < kKeys && key != keys[which]) {
      ++which;
    }
    if (which == kKeys || eq == std::string::npos) {
      throw usage_error(prefix + "unknown option '" + option +
                        "' (baud=N, parity=none|even|odd, stop=1|2, data=7|8) or mode=8N1 "
                        "(data bits, parity N|E|O, stop bits)");
    }
    if (seen[which]) {
      throw usage_error(prefix + "option '" + key + "' given twice");
    }
    seen[which] = true;
    if (seen[4] && (seen[1] || seen[2] || seen[3])) {
      throw usage_error(prefix + "mode= sets data, parity and stop: give either mode or those");
    }
    unsigned long number = 0;
    switch (which) {
      case 0:
        if (!parse_unsigned(value, 4000000, number) ||
            !is_supported_baud(static_cast<unsigned>(number))) {
          throw usage_error(prefix + "unsupported baud rate '" + value + "' (" + kBaudList + ")");
        }
        uri.baud = static_cast<unsigned>(number);
        break;
      case 1:
        if (value == "none") {
          uri.parity = DeviceUri::Parity::none;
        } else if (value == "even") {
          uri.parity = DeviceUri::Parity::even;
        } else if (value == "odd") {
          uri.parity = DeviceUri::Parity::odd;
        } else {
          throw usage_error(prefix + "unknown parity '" + value + "' (none, even or odd)");
        }
        break;
      case 2:
        if (value != "1" && value != "2") {
          throw usage_error(prefix + "unknown stop bits '" + value + "' (1 or 2)");
        }
        uri.stop_bits = value == "1" ? 1 : 2;
        break;
      case 3:
        if (value != "7" && value != "8") {
          throw usage_error(prefix + "unknown data bits '" + value + "' (7 or 8)");
        }
        uri.data_bits = value == "7" ? 7 : 8;
        break;
      default: {
        const bool good = value.size() == 3 && (value[0] == '7' || value[0] == '8') &&
                          (value[1] == 'N' || value[1] == 'E' || value[1] == 'O') &&
                          (value[2] == '1' || value[2] == '2');
        if (!good) {
          throw usage_error(prefix + "unknown mode '" + value +
                            "' (data bits 7 or 8, parity N, E or O, stop bits 1 or 2: 8N1, 8E1, "
                            "7O2...)");
        }
        uri.data_bits = value[0] == '7' ? 7 : 8;
        uri.parity = value[1] == 'N'   ? DeviceUri::Parity::none
                     : value[1] == 'E' ? DeviceUri::Parity::even
                                       : DeviceUri::Parity::odd;
        uri.stop_bits = value[2] == '1' ? 1 : 2;
        break;
      }
    }
    if (end == options.size()) {
      return;
    }
    at = end + 1;
  }
}

namespace asio = boost::asio;
using boost::system::error_code;

// Whether `fd`, just opened for a port, leaves the kept descriptors alone. The kernel hands out
// the lowest free number, so a descriptor at or past the limit less kDescriptorsKept means that
// fewer than that are free; a port below it never holds one of the last kDescriptorsKept. False
// with `error` saying why.
bool leaves_kept_descriptors(int fd, std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      static_cast<rlim_t>(fd) + kDescriptorsKept < limit.rlim_cur) {
    return true;
  }
  // Short, to fit a summary line's last port error after the URI.
  error = "no descriptor left (limit " + std::to_string(limit.rlim_cur) + ", " +
          std::to_string(kDescriptorsKept) + " kept; LimitNOFILE=)";
  return false;
}

// A Modbus TCP connection, connected asynchronously. A numeric address is connected to as it
// is; a host name is resolved first, asynchronously too. Once connected, the descriptor goes to
// the port's own stream descriptor: the connect waited for the socket to become writable, which
// would leave writability in the event loop's interest set for good, and every later wait for a
// reply would wake at once for a socket that is always writable. Requests are written without
// waiting, so the socket is let go and taken again, registered for reading only.
class TcpPort final : public Port {
 public:
  TcpPort(asio::io_context& io, ReadySet& ready_set, const DeviceUri& uri, PortClient& client,
          HandlerMemory& memory)
      : Port(io, ready_set, client, memory),
        host_(uri.host),
        port_(uri.port),
        socket_(io.get_executor()) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host_, ec);
    if (!ec) {
      endpoint_ = asio::ip::tcp::endpoint(address, port_);
      numeric_ = true;
    }
  }

  void open() override {
    close();
    const uint64_t attempt = this->attempt();
    if (numeric_) {
      // Opened here rather than by the connect, so that a socket that would take one of the kept
      // descriptors does not hold it while it connects.
      error_code open_ec;
      socket_.open(endpoint_.protocol(), open_ec);
      std::string error = open_ec ? open_ec.message() : std::string();
      if (!open_ec && !leaves_kept_descriptors(socket_.native_handle(), error)) {
        socket_.close(open_ec);
      }
      if (!error.empty()) {
        asio::post(io_, [this, attempt, error] {
          if (attempt == this->attempt()) {
            opened("cannot connect to " + name() + ": " + error);
          }
        });
        return;
      }
      socket_.async_connect(endpoint_,
                            [this, attempt](const error_code& ec) { finish(attempt, ec); });
      return;
    }
    resolver_ = std::make_unique<asio::ip::tcp::resolver>(io_);
    resolver_->async_resolve(
        host_, std::to_string(port_), asio::ip::tcp::resolver::numeric_service,
        [this, attempt](const error_code& ec, const asio::ip::tcp::resolver::results_type& found) {
          if (attempt != this->attempt()) {
            return;
          }
          if (ec) {
            finish(attempt, ec);
            return;
          }
          asio::async_connect(
              socket_, found,
              [this, attempt](const error_code& connect_ec, const asio::ip::tcp::endpoint&) {
                finish(attempt, connect_ec);
              });
        });
  }

  bool opens_by_connecting() const override { return true; }
  bool retransmitting() const override {
    tcp_info info{};
    socklen_t len = sizeof info;
    const int fd = native();
    return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_unacked > 0 && info.tcpi_retransmits > 0;
  }
  std::string name() const override {
    DeviceUri uri;
    uri.kind = DeviceUri::Kind::tcp;
    uri.host = host_;
    uri.port = port_;
    return format_device_uri(uri);
  }

 protected:
  // Called from Port::close(). The cancelled operations still run their handlers, but the attempt
  // number has moved on by then, so they report nothing.
  void abandon_open() override {
    if (resolver_) {
      resolver_->cancel();
    }
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void finish(uint64_t attempt, const error_code& ec) {
    if (attempt != this->attempt()) {
      return;
    }
    if (ec || !socket_.is_open()) {
      error_code ignored;
      socket_.close(ignored);
      opened("cannot connect to " + name() + ": " + ec.message());
      return;
    }
    error_code ignored;
    // Sends each small request at once instead of holding it back to be merged with later data. A
    // failure costs only delay, so it is ignored.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    error_code ec2;
    // After this socket_ no longer owns the descriptor, and a later abandon_open() cannot close it
    // under line_.
    const int fd = socket_.release(ec2);
    std::string error;
    if (ec2) {
      socket_.close(ignored);
      error = "cannot connect to " + name() + ": " + ec2.message();
    } else if (!take_descriptor(fd, error)) {
      // take_descriptor() has already closed the descriptor when it fails; only the message needs
      // completing.
      error = "cannot connect to " + name() + ": " + error;
    }
    // `error` is still empty here when the connection is up.
    opened(error);
  }

  std::string host_;
  uint16_t port_;
  bool numeric_ = false;
  asio::ip::tcp::endpoint endpoint_;
  std::unique_ptr<asio::ip::tcp::resolver> resolver_;  // for a host name only
  // While connecting only; bound to the loop's own executor, as the port's descriptor is.
  asio::basic_stream_socket<asio::ip::tcp, LoopExecutor> socket_;
};

// A serial line in raw mode, with the URI's speed, parity, stop and data bits and no flow
// control, set up with termios. The line is taken for this port alone: an advisory lock
// (flock) that another host polling the same line finds taken, and TIOCEXCL, which refuses
// other opens of the tty to programs without privilege. Opening a tty with O_NONBLOCK never
// waits for carrier, so it is done at once; its result still comes through the loop.
class SerialPort final : public Port {
 public:
  SerialPort(asio::io_context& io, ReadySet& ready_set, const DeviceUri& uri, PortClient& client,
             HandlerMemory& memory)
      : Port(io, ready_set, client, memory), uri_(uri) {}

  std::string name() const override { return format_device_uri(uri_); }

  void open() override {
    close();
    std::string error;
    const int fd = open_line(error);
    // When open_line() fails, its message is complete already, and the test on fd keeps it from
    // being given a second prefix.
    if (fd >= 0 && !take_descriptor(fd, error)) {
      error = "cannot open " + name() + ": " + error;
    }
    const uint64_t attempt = this->attempt();
    // Posted, not called directly, so that opened() never runs inside open(), just as with a TCP
    // connect. A close() before the handler runs makes it drop the result. The handler reads the
    // port through `this`, so the port has to be alive until it has run.
    asio::post(io_, [this, attempt, error] {
      if (attempt == this->attempt()) {
        opened(error);
      }
    });
  }

 protected:
  // Makes read_some() take a 0 as "nothing there yet", and closed_by_peer() answer false for a
  // serial line.
  bool zero_read_is_end() const override { return false; }

 private:
  int open_line(std::string& error) {
    const int fd = ::open(uri_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + name() + ": " +
              (errno == EBUSY ? std::string("the line is held by another program (opened "
                                            "exclusively)")
                              : std::string(std::strerror(errno)));
      return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
      error = "cannot open " + name() + ": not a serial port: " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = "cannot open " + name() + ": " +
              (errno == EWOULDBLOCK
                   ? std::string("the line is in use by another program (it holds its lock)")
                   : "cannot lock the line: " + std::string(std::strerror(errno)));
      ::close(fd);
      return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    // Set up from the line's settings as they are now, each time it is opened.
    termios want = tio;
    // Raw bytes with the line's framing, no flow control; reads never wait.
    cfmakeraw(&want);
    want.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CSIZE | CRTSCTS);
    want.c_cflag |= (uri_.data_bits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
    if (uri_.parity != DeviceUri::Parity::none) {
      want.c_cflag |= PARENB | (uri_.parity == DeviceUri::Parity::odd ? PARODD : 0);
    }
    if (uri_.stop_bits == 2) {
      want.c_cflag |= CSTOPB;
    }
    want.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    want.c_cc[VMIN] = 0;
    want.c_cc[VTIME] = 0;
    const speed_t speed = speed_of(uri_.baud);
    if (cfsetispeed(&want, speed) != 0 || cfsetospeed(&want, speed) != 0) {
      error = "cannot set up " + name() + ": the line refused baud=" + std::to_string(uri_.baud) +
              " (" + std::strerror(errno) + ")";
      ::close(fd);
      return -1;
    }
    if (!set_up(fd, want, error)) {
      error = "cannot set up " + name() + ": " + error;
      ::close(fd);
      return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
  }

  // Sets the line to `want`, and reads back what it took. The C library reports a line that
  // keeps parity or data bits of its own (a pty always has 8 bits and no parity; its framing is
  // only nominal) as a refusal, though the rest was set; so the line is read back and what it did
  // not take is named. The speed and the stop bits must be taken; parity and data bits a line
  // drops while taking the rest are its own, as a pty's.
  bool set_up(int fd, const termios& want, std::string& error) {
    const bool refused = tcsetattr(fd, TCSANOW, &want) != 0;
    const int refusal = errno;
    termios got{};
    if (tcgetattr(fd, &got) != 0) {
      error = std::string("cannot read back the line's settings: ") + std::strerror(errno);
      return false;
    }
    std::string refused_setting;
    if (cfgetospeed(&got) != cfgetospeed(&want) || cfgetispeed(&got) != cfgetispeed(&want)) {
      refused_setting = "the line refused baud=" + std::to_string(uri_.baud);
    } else if ((got.c_cflag & CSTOPB) != (want.c_cflag & CSTOPB)) {
      refused_setting = "the line refused stop=" + std::to_string(uri_.stop_bits);
    } else if (refused && refusal != EINVAL) {
      refused_setting = "the line refused its settings";
    } else if (refused && (got.c_cflag & CREAD) == 0) {
      refused_setting = "the line refused to receive (CREAD)";
    } else if (refused && (got.c_cflag & (PARENB | CSIZE)) == (want.c_cflag & (PARENB | CSIZE))) {
      // Refused though everything was taken: the refusal is not the line's framing.
      refused_setting = "the line refused its settings";
    }
    if (!refused_setting.empty()) {
      error = refused_setting + " (" + std::strerror(refused ? refusal : EINVAL) + ")";
      return false;
    }
    return true;
  }

  DeviceUri uri_;
};

}  // namespace

bool is_supported_baud(unsigned baud) {
  return speed_of(baud) != B0;
}

// Returns the parsed URI or throws usage_error with a message for the user. Prefixes are matched
// exactly, case included, and whatever the text does not give keeps the default of DeviceUri.
DeviceUri parse_device_uri(const std::string& text) {
  DeviceUri uri;
  // Done before anything else because the later messages quote the text as it is. The cast matters
  // where char is signed: bytes from 0x80 up would be negative and be refused, and with them paths
  // in UTF-8.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(c));
      throw usage_error(std::string("device URI holds the control character ") + code +
                        " (expected tcp://HOST:PORT, serial:PATH[?OPTIONS] or sim)");
    }
  }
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
      // For "[::1]:502" the bracket closes at 4, so the host is "::1" and the port, from 6 on,
      // "502".
      const auto close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        throw usage_error("device " + text + ": expected tcp://[ADDRESS]:PORT");
      }
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    } else {
      // The last colon, so an IPv6 address without brackets also works: "::1:502" gives host "::1"
      // and port 502.
      const auto colon = rest.rfind(':');
      if (colon == std::string::npos) {
        throw usage_error("device " + text + ": no port (expected tcp://HOST:PORT)");
      }
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    unsigned long number = 0;
    // Brackets belong only around an address: a host holding one could not be written back.
    if (host.empty() || host.find_first_of("/?#@ []") != std::string::npos) {
      throw usage_error("device " + text + ": bad host (expected tcp://HOST:PORT)");
    }
    // parse_unsigned() only checks the upper limit, so port 0 needs its own test.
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
    // The first '?' ends the path, so a path that contains one cannot be given.
    const auto query = rest.find('?');
    if (query != std::string::npos) {
      parse_serial_options(text, rest.substr(query + 1), uri);
      rest.resize(query);
    }
    if (rest.empty()) {
      throw usage_error("device " + text + ": no path (expected serial:PATH[?OPTIONS])");
    }
    uri.path = rest;
    return uri;
  }
  throw usage_error("unknown device URI '" + text +
                    "' (expected tcp://HOST:PORT, serial:PATH[?OPTIONS] or sim)");
}

void reserve_descriptors(std::size_t count) {
  rlimit limit{};
  if (count < 2 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  const rlim_t want = std::min<rlim_t>(count, std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  if (want < 2) {
    return;
  }
  // A duplicate at the highest number sought sizes the table for it; the lowest free number at
  // or above it is taken, so nothing open is replaced. When the table is that big already, or
  // the limit is reached, it stays as it is: this only saves time later.
  const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) {
    return;
  }
  const int high = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
  if (high >= 0) {
    ::close(high);
  }
  ::close(any);
}

// Writes a URI in the form parse_device_uri() reads. Serial options equal to the defaults are left
// out and the others come in a fixed order, so different spellings of the same settings give the
// same text.
std::string format_device_uri(const DeviceUri& uri) {
  switch (uri.kind) {
    case DeviceUri::Kind::sim:
      return "sim";
    case DeviceUri::Kind::tcp: {
      // Only an IPv6 address holds a colon; the brackets keep its last group apart from the port.
      const bool v6 = uri.host.find(':') != std::string::npos;
      return "tcp://" + (v6 ? "[" + uri.host + "]" : uri.host) + ":" + std::to_string(uri.port);
    }
    case DeviceUri::Kind::serial: {
      const DeviceUri plain;
      std::string options;
      const auto add = [&options](const std::string& option) {
        // The first option is introduced by '?', later ones by '&'.
        options += (options.empty() ? "?" : "&") + option;
      };
      if (uri.baud != plain.baud) {
        add("baud=" + std::to_string(uri.baud));
      }
      if (uri.parity != plain.parity) {
        add(uri.parity == DeviceUri::Parity::even ? "parity=even" : "parity=odd");
      }
      if (uri.stop_bits != plain.stop_bits) {
        add("stop=" + std::to_string(uri.stop_bits));
      }
      if (uri.data_bits != plain.data_bits) {
        add("data=" + std::to_string(uri.data_bits));
      }
      return "serial:" + uri.path + options;
    }
  }
  return {};
}

std::unique_ptr<Port> make_port(boost::asio::io_context& io, ReadySet& ready_set,
                                const DeviceUri& uri, PortClient& client,
                                HandlerMemory& wait_memory) {
  switch (uri.kind) {
    case DeviceUri::Kind::serial:
      return std::make_unique<SerialPort>(io, ready_set, uri, client, wait_memory);
    case DeviceUri::Kind::tcp:
    case DeviceUri::Kind::sim:
      return std::make_unique<TcpPort>(io, ready_set, uri, client, wait_memory);
  }
  return nullptr;
}

Port::Port(boost::asio::io_context& io, ReadySet& ready_set, PortClient& client,
           HandlerMemory& wait_memory)
    : io_(io), client_(client), wait_memory_(wait_memory), ready_set_(ready_set) {}

Port::~Port() {
  if (fd_ >= 0) {
    ready_set_.remove(fd_);
    ::close(fd_);
  }
}

void Port::close() {
  ++attempt_;
  waiting_ = false;
  readable_ = false;
  hung_up_ = false;
  abandon_open();
  if (fd_ >= 0) {
    ready_set_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

int Port::native() const {
  return fd_;
}

bool Port::take_descriptor(int fd, std::string& error) {
  if (!leaves_kept_descriptors(fd, error)) {
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!ready_set_.add(fd, *this, error)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  readable_ = false;
  hung_up_ = false;
  return true;
}

void Port::wait_readable() {
  if (waiting_ || fd_ < 0) {
    return;
  }
  waiting_ = true;
  if (!readable_) {
    return;  // the ready set tells when bytes come
  }
  // Bytes came while no one waited: the set will not tell of them again.
  const uint64_t attempt = attempt_;
  asio::post(io_, with_memory(wait_memory_, [this, attempt] {
               if (attempt == attempt_ && waiting_) {
                 waiting_ = false;
                 client_.port_readable();
               }
             }));
}

void Port::became_readable(uint32_t events) {
  if (fd_ < 0) {
    return;  // closed since the set was read
  }
  readable_ = true;
  hung_up_ = hung_up_ || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (waiting_) {
    waiting_ = false;
    client_.port_readable();
  }
}

// True only when the system has taken all `len` bytes, which does not mean that the device has
// received them. Any failure closes the port: part of the request may be out already, and a new
// one sent after it would be garbled.
bool Port::write_now(const uint8_t* data, std::size_t len, std::string& error) {
  const int fd = native();
  if (fd < 0) {
    error = name() + " is not open";
    return false;
  }
  std::size_t done = 0;
  while (done < len) {
    // send() on a socket so that a peer gone away is an error, not SIGPIPE.
    ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(fd, data + done, len - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      // A write that returns 0 sets no errno, so EIO stands in for it. The message is made before
      // close(), which could change errno.
      error = "cannot send to " + name() + ": " +
              (full ? std::string("the port takes no more bytes")
                    : std::string(std::strerror(n < 0 ? errno : EIO)));
      close();
      return false;
    }
  }
  return true;
}

long Port::read_some(uint8_t* buf, std::size_t cap, std::string& error) {
  const int fd = native();
  if (fd < 0) {
    error = name() + " is not open";
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf, cap);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < cap && !hung_up_) {
        // Read to the end: bytes that come from now on are told of again.
        readable_ = false;
      }
      return static_cast<long>(n);
    }
    if (n == 0) {
      // A socket at end of stream. A serial line in raw mode with VMIN 0 reads 0 when nothing is
      // there: only a socket is closed by a 0.
      if (!zero_read_is_end()) {
        readable_ = false;
        return 0;
      }
      error = name() + " was closed by the other end";
      close();
      return -1;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return 0;
    }
    error = "cannot read from " + name() + ": " + std::strerror(errno);
    close();
    return -1;
  }
}

bool Port::closed_by_peer() const {
  const int fd = native();
  if (fd < 0 || !zero_read_is_end()) {
    return false;
  }
  // Looks without waiting and without taking any bytes. POLLRDHUP shows that the peer has finished
  // sending even while its last bytes are unread, so true does not mean that nothing is left to
  // read.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads and drops what has already arrived, and returns how much that was, or -1 if the port
// failed and was closed. `budget` bounds the work, so a device that never stops sending cannot
// keep the loop here.
long Port::discard_pending(uint8_t* scratch, std::size_t cap, std::size_t budget,
                           std::string& error) {
  std::size_t dropped = 0;
  while (dropped < budget) {
    // Never asks for more than is left of the budget: with cap 256 and budget 600, full reads take
    // 256, 256 and 88.
    const long n = read_some(scratch, std::min(cap, budget - dropped), error);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    dropped += static_cast<std::size_t>(n);
  }
  return static_cast<long>(dropped);
}

}  // namespace znehost
