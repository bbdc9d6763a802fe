#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace znehost {

namespace {

// The longest watchdog taken: 200 years, a ping every 100. A steady_clock timer counts
// nanoseconds in 64 bits, 292 years from boot: an interval past that overflows into a wait that
// has always ended (a ping storm), and one of 100 years leaves room for any uptime.
constexpr std::chrono::microseconds kLongestWatchdog =
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24 * 365 * 200));

struct WatchdogTimeout {
  std::optional<std::chrono::microseconds> usec;
  bool clamped = false;  // longer than kLongestWatchdog, taken as that
};

// $WATCHDOG_USEC as a count of microseconds: none unless it is a positive decimal number, of
// any length; one longer than kLongestWatchdog is that.
WatchdogTimeout parse_usec(const std::string& text) {
  WatchdogTimeout out;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return out;
  }
  const auto most = static_cast<uint64_t>(kLongestWatchdog.count());
  uint64_t usec = 0;
  for (const char c : text) {
    usec = usec * 10 + static_cast<uint64_t>(c - '0');
    if (usec > most) {
      out.clamped = true;
      usec = most;
      break;
    }
  }
  if (usec > 0) {
    out.usec = std::chrono::microseconds(static_cast<int64_t>(usec));
  }
  return out;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

ServiceNotifier ServiceNotifier::from_environment() {
  std::string watchdog = env("WATCHDOG_USEC");
  // A watchdog meant for another process (the one that started us) is not ours to feed.
  const std::string pid = env("WATCHDOG_PID");
  if (!pid.empty() && pid != std::to_string(getpid())) {
    watchdog.clear();
  }
  return ServiceNotifier(env("NOTIFY_SOCKET"), watchdog);
}

ServiceNotifier::ServiceNotifier(const std::string& socket_name, const std::string& watchdog_usec) {
  sockaddr_un addr{};
  if (socket_name.size() < 2 || socket_name.size() >= sizeof addr.sun_path ||
      (socket_name[0] != '/' && socket_name[0] != '@')) {
    return;
  }
  address_ = socket_name;
  if (address_[0] == '@') {
    address_[0] = '\0';
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    return;
  }
  const WatchdogTimeout timeout = parse_usec(watchdog_usec);
  if (timeout.usec) {
    watchdog_ = *timeout.usec / 2;
  }
  if (timeout.clamped) {
    const std::size_t shown = 24;  // of a value that may be any number of digits
    warning_ = "WATCHDOG_USEC=" + watchdog_usec.substr(0, shown) +
               (watchdog_usec.size() > shown ? "..." : "") +
               " is longer than a timer can hold: taken as " +
               std::to_string(kLongestWatchdog.count()) + " (200 years)";
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : fd_(other.fd_),
      address_(std::move(other.address_)),
      watchdog_(other.watchdog_),
      warning_(std::move(other.warning_)) {
  other.fd_ = -1;
}

bool ServiceNotifier::send(const std::string& message) {
  if (fd_ < 0) {
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // A path counts its closing NUL, an abstract name does not, since there each counted byte is
  // part of the name: "/run/n" adds 7 to the offset, "@abc" adds 4.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_[0] == '\0' ? 0 : 1));
  const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&addr), length);
  return n == static_cast<ssize_t>(message.size());
}

ServiceWatchdog::ServiceWatchdog(boost::asio::io_context& io, ServiceNotifier& notifier)
    : notifier_(notifier), timer_(io.get_executor()) {
  if (notifier_.active() && notifier_.watchdog_interval()) {
    interval_ = *notifier_.watchdog_interval();
    notifier_.watchdog();
    arm();
  }
}

void ServiceWatchdog::cancel() {
  cancelled_ = true;
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void ServiceWatchdog::arm() {
  // Counted from now, not from the last expiry, so a late ping is not followed by a burst.
  timer_.expires_after(interval_);
  timer_.async_wait(with_memory(memory_, [this](const boost::system::error_code& ec) {
    // A wait that ended just before cancel() still comes here with success.
    if (ec || cancelled_) {
      return;
    }
    notifier_.watchdog();
    arm();
  }));
}

}  // namespace znehost
