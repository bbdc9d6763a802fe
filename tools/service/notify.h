// The service manager's readiness and watchdog protocol: datagrams of "KEY=VALUE" lines sent to
// the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or "@name" in the abstract namespace).
//
// zne-host sends READY=1 once every device is set up and the metrics endpoint listens,
// WATCHDOG=1 from its event loop at half of $WATCHDOG_USEC, and STOPPING=1 when the run ends.
// Without $NOTIFY_SOCKET nothing is sent. The protocol is a few lines, so it is spoken here
// rather than through libsystemd: one socket opened at start and written without waiting, so
// that a service manager slow to read can never stall the loop (a ping it misses is dropped).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/handler_memory.h"

namespace znehost {

class ServiceNotifier {
 public:
  // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID. Inactive when NOTIFY_SOCKET is unset
  // or empty, or names no usable socket.
  static ServiceNotifier from_environment();

  // `socket_name` as $NOTIFY_SOCKET holds it (empty: inactive); `watchdog_usec` as
  // $WATCHDOG_USEC (empty or 0: no watchdog).
  ServiceNotifier(const std::string& socket_name, const std::string& watchdog_usec);
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool active() const { return fd_ >= 0; }
  // How often to send WATCHDOG=1 (half the manager's timeout); none without a watchdog.
  std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }
  // What the caller should say once, at start, about $WATCHDOG_USEC: empty, or that it was longer
  // than a timer holds and what it was taken as.
  const std::string& warning() const { return warning_; }

  // Each sends one datagram; false when it could not be sent (or the notifier is inactive).
  bool ready() { return send("READY=1"); }
  bool stopping() { return send("STOPPING=1"); }
  bool watchdog() { return send("WATCHDOG=1"); }
  bool send(const std::string& message);

 private:
  int fd_ = -1;
  std::string address_;  // sockaddr_un's sun_path bytes, a leading NUL for the abstract namespace
  std::optional<std::chrono::microseconds> watchdog_;
  std::string warning_;
};

// Sends WATCHDOG=1 at the notifier's interval from a timer on `io`: the pings stop whenever the
// loop stops turning, which is what the manager's watchdog is there to see. Does nothing
// without a watchdog.
class ServiceWatchdog {
 public:
  ServiceWatchdog(boost::asio::io_context& io, ServiceNotifier& notifier);
  ~ServiceWatchdog() { cancel(); }
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  // No ping after this, not even from a wait that had already ended when it was called.
  void cancel();

 private:
  void arm();

  ServiceNotifier& notifier_;
  LoopTimer timer_;
  HandlerMemory memory_;  // the timer's wait, so that a ping allocates nothing
  std::chrono::microseconds interval_{0};
  bool cancelled_ = false;
};

}  // namespace znehost
