// A program the tests start and stop: its arguments and environment, its standard output and
// error on pipes the test reads, every wait bounded by a deadline, signals, and a child that
// never outlives its test (killed when this goes, and when the test process dies).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // "NAME=value" entries that replace or join the test process's own environment.
    std::vector<std::string> env;
    // Descriptors to be the child's standard output or error in place of a pipe (-1: a pipe).
    // The caller keeps its own copy and may close it once the child is started.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Look argv[0] up in PATH when it has no '/'.
    bool search_path = false;
    // Start the child with standard input and output closed (stdout_fd is then not used).
    bool closed_stdin_stdout = false;
    // At destruction, a child still running is sent SIGTERM and given this long to end before
    // SIGKILL; zero sends SIGKILL at once.
    std::chrono::milliseconds stop_grace{0};
  };

  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
  ChildProcess(std::vector<std::string> argv, Options options) : grace_(options.stop_grace) {
    if (argv.empty()) {
      throw std::invalid_argument("child process: no program");
    }
    const std::string path = options.search_path ? find_in_path(argv[0]) : argv[0];
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> argv_p = pointers(argv);
    std::vector<char*> env_p = pointers(env);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int exec_report[2] = {-1, -1};  // closed by a successful exec; the errno of a failed one
    if ((options.stdout_fd < 0 && pipe2(out, O_CLOEXEC) != 0) ||
        (options.stderr_fd < 0 && pipe2(err, O_CLOEXEC) != 0) ||
        pipe2(exec_report, O_CLOEXEC) != 0) {
      close_all({out[0], out[1], err[0], err[1], exec_report[0], exec_report[1]});
      throw std::runtime_error("child process: pipe2 failed");
    }
    const int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out[1];
    const int child_err = options.stderr_fd >= 0 ? options.stderr_fd : err[1];
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec: the test process may have threads.
      // The child dies with the thread that started it, even when the test process is killed.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
      }
      // Signals as a shell would leave them: none blocked, none ignored.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) {
        sigaction(s, &dfl, nullptr);
      }
      if (options.closed_stdin_stdout) {
        if (dup2(child_err, STDERR_FILENO) < 0) {
          _exit(127);
        }
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
      } else {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(child_out, STDOUT_FILENO) < 0 ||
            dup2(child_err, STDERR_FILENO) < 0) {
          _exit(127);
        }
      }
      // Nothing else of the test's: a descriptor it holds must not be kept open by the child
      // (where close_range is missing, the test's own are close-on-exec as a rule).
      const int report = dup2(exec_report[1], 3);
      if (report != 3 || fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
        _exit(127);
      }
      syscall(SYS_close_range, 4u, ~0u, 0u);
      execve(path.c_str(), argv_p.data(), env_p.data());
      const int error = errno;
      [[maybe_unused]] const ssize_t n = write(report, &error, sizeof error);
      _exit(127);
    }
    close_all({out[1], err[1], exec_report[1]});
    if (pid_ < 0) {
      close_all({out[0], err[0], exec_report[0]});
      throw std::runtime_error("child process: fork failed");
    }
    // The constructor returns once the program runs: from then on, what the child holds open
    // is the program's own.
    pollfd started{exec_report[0], POLLIN, 0};
    int exec_error = 0;
    if (poll(&started, 1, 10000) != 1) {
      ADD_FAILURE() << "child " << pid_ << " did not start " << path << " within 10 s";
    } else if (read(exec_report[0], &exec_error, sizeof exec_error) > 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(exec_error);
    }
    close(exec_report[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    // A descriptor that becomes readable when the child ends; without one (an old kernel, an
    // emulator), waits look every few milliseconds.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }

  ~ChildProcess() {
    if (!status_) {
      if (grace_.count() > 0) {
        signal(SIGTERM);
        wait(grace_);
      }
      if (!status_) {
        signal(SIGKILL);
        if (!wait(std::chrono::seconds(10))) {
          ADD_FAILURE() << "child " << pid_ << " did not end after SIGKILL";
        }
      }
    }
    close_all({out_fd_, err_fd_, pidfd_});
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything read so far from standard output and error (when they are pipes).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Whether the child (or the emulator it runs in) has the file at `path` open now: a sign that
  // it has got past its start to where it uses the file.
  bool holds_open(const std::string& path) const {
    std::error_code error;
    const std::filesystem::path want = std::filesystem::weakly_canonical(path, error);
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(it->path(), unreadable) == want) {
        return true;
      }
    }
    return false;
  }

  // Sends `sig` unless the child has already been reaped. False when it could not be sent.
  bool signal(int sig) { return !status_ && kill(pid_, sig) == 0; }

  // Reads until `done(out())` holds or both pipes are closed, at most `limit`. True when done
  // held.
  template <typename Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    return pump(
        Clock::now() + limit, [&] { return done(out_); }, false);
  }

  // The next line of standard output not taken yet, without its newline; nullopt when none comes
  // within `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    pump(
        Clock::now() + limit, [&] { return out_.find('\n', taken_) != std::string::npos; }, false);
    const std::size_t nl = out_.find('\n', taken_);
    if (nl == std::string::npos) {
      return std::nullopt;
    }
    std::string line = out_.substr(taken_, nl - taken_);
    taken_ = nl + 1;
    return line;
  }
  // Standard output from the end of the last line taken, up to what has been read.
  std::string untaken_out() const { return out_.substr(taken_); }

  // Reads both pipes to their end, at most `limit`; true when both have closed.
  bool read_to_end(std::chrono::milliseconds limit) {
    return pump(
        Clock::now() + limit, [] { return false; }, false);
  }

  // The wait status once the child has ended, reading its pipes meanwhile so that it is never
  // held up writing to them; nullopt when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    pump(
        Clock::now() + limit, [] { return false; }, true);
    return status_;
  }

  // Waits for the end without reading the pipes (a reader that has stopped reading stays so),
  // at most `limit`: true when the child has ended.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (reap(); !status_ && Clock::now() < until; reap()) {
      if (pidfd_ >= 0) {
        pollfd end{pidfd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        poll(&end, 1, static_cast<int>(std::max<long long>(left, 0)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return status_.has_value();
  }

  // Reads everything and waits for the end, at most `limit` in all: the exit status, 128 + the
  // signal that ended it, or -1 (and the test fails) when it did not end in time.
  int finish(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    pump(
        until, [] { return false; }, false);
    pump(
        until, [] { return false; }, true);
    if (!status_) {
      ADD_FAILURE() << "child " << pid_ << " did not end within " << limit.count() << " ms";
      return -1;
    }
    return exit_code(*status_);
  }

  static int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Reads the pipes until `done()` holds, the deadline passes, or: with `until_exit`, the child
  // has ended and its pipes are closed; without, both pipes are closed. True when done() held.
  template <typename Done>
  bool pump(Clock::time_point until, Done done, bool until_exit) {
    for (;;) {
      if (done()) {
        return true;
      }
      reap();
      const bool pipes_closed = out_fd_ < 0 && err_fd_ < 0;
      if (pipes_closed && (!until_exit || status_)) {
        return false;
      }
      // A child ended whose pipes are held open by a descendant: its status is enough.
      if (until_exit && status_ && !readable_now()) {
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
      int timeout = static_cast<int>(left);
      if (until_exit && !status_) {
        if (pidfd_ >= 0) {
          fds[2].fd = pidfd_;
        } else if (timeout > 5) {
          timeout = 5;
        }
      }
      const int r = poll(fds, 3, timeout);
      if (r < 0 && errno != EINTR) {
        return false;
      }
      take(fds[0], out_fd_, out_);
      take(fds[1], err_fd_, err_);
    }
  }

  bool readable_now() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    return poll(fds, 2, 0) > 0;
  }

  static void take(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) {
      return;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(fd);
      fd = -1;
    }
  }

  void reap() {
    if (status_) {
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    }
  }

  static std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
      return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) {
        end = dirs.size();
      }
      const std::string candidate =
          (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      at = end + 1;
    }
    return name;  // exec fails, and the child ends with 127
  }

  static std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
      const std::string key = change.substr(0, change.find('=') + 1);
      bool replaced = false;
      for (std::string& e : env) {
        if (e.compare(0, key.size(), key) == 0) {
          e = change;
          replaced = true;
        }
      }
      if (!replaced) {
        env.push_back(change);
      }
    }
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) {
      out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
  }

  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pidfd_ = -1;
  std::chrono::milliseconds grace_;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  std::size_t taken_ = 0;  // standard output up to here has been taken as lines
};

}  // namespace testing_support
