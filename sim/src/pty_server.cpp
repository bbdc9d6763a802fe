// The simulated unit on a pseudo-terminal, standing in for the serial line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "stream.h"
#include "tqsim/simulator.h"

namespace tqsim {

struct PtyServer::Impl {
  explicit Impl(const Options& opts);
  ~Impl();
  void stop();

  detail::Responder responder;
  detail::StopSignal stop_signal;
  int master = -1;
  // The server keeps the slave open itself: the master then never sees a hang-up when a client
  // closes its end, and the line settings stay as they are between clients.
  int slave = -1;
  std::string path;
  std::thread thread;
  std::mutex stop_mutex;
};

PtyServer::Impl::Impl(const Options& opts) : responder(opts) {
  try {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
      detail::throw_errno("cannot open a pseudo-terminal");
    }
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
      detail::throw_errno("cannot unlock the pseudo-terminal");
    }
    char name[PATH_MAX];
    if (ptsname_r(master, name, sizeof name) != 0) {
      detail::throw_errno("cannot name the pseudo-terminal");
    }
    path = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      detail::throw_errno("cannot open " + path);
    }
    // Raw bytes both ways, 8 data bits, no parity, one stop bit: no echo, no line editing, no
    // CR/NL translation, no signals from control characters in the registers.
    termios tio{};
    if (tcgetattr(slave, &tio) != 0) {
      detail::throw_errno("cannot read the settings of " + path);
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) {
      detail::throw_errno("cannot set raw mode on " + path);
    }
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
      detail::throw_errno("cannot make the pseudo-terminal non-blocking");
    }
    thread = std::thread([this] { detail::serve_stream(master, responder, stop_signal); });
  } catch (...) {
    if (slave >= 0) {
      close(slave);
    }
    if (master >= 0) {
      close(master);
    }
    throw;
  }
}

PtyServer::Impl::~Impl() {
  stop();
  close(slave);
  close(master);
}

void PtyServer::Impl::stop() {
  const std::lock_guard<std::mutex> lock(stop_mutex);
  if (thread.joinable()) {
    stop_signal.raise();
    thread.join();
  }
}

PtyServer::PtyServer(Options opts) : impl_(std::make_unique<Impl>(opts)) {}

PtyServer::~PtyServer() = default;

const std::string& PtyServer::path() const {
  return impl_->path;
}

void PtyServer::stop() {
  impl_->stop();
}

std::size_t PtyServer::requests() const {
  return impl_->responder.requests();
}

void PtyServer::set_registers(const Registers& registers) {
  impl_->responder.set_registers(registers);
}

}  // namespace tqsim
