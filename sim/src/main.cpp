// tq8240r-sim: the TQ8240R unit simulator as a program, for scripts and bench work.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "parse_number.h"
#include "tqsim/simulator.h"

namespace {

constexpr const char* kProgram = "tq8240r-sim";

constexpr const char* kUsage =
    "Usage: tq8240r-sim [options]\n"
    "Answers Modbus TCP reads of the TQ8240R unit's 161 holding registers from a register\n"
    "image: function 3 for 1 to 161 registers within 0..160, exception 01 for other functions,\n"
    "02 for addresses out of range, for any unit id.\n"
    "\n"
    "  --registers FILE  load the register image from JSON: {\"registers\": {\"71\": 1}} or\n"
    "                    {\"registers\": [v0, v1, ...]}\n"
    "  --set REG=VALUE   set one register (decimal or 0x hex); repeatable, applied after\n"
    "                    --registers\n"
    "  --port N          TCP port to listen on (default 1502; 0 picks a free port)\n"
    "  --bind ADDR       numeric address to listen on (default 127.0.0.1)\n"
    "  --pty             serve over a pseudo-terminal instead of TCP\n"
    "  --chunk N         send each reply in pieces of N bytes\n"
    "  --delay-ms N      wait N ms before each reply, and between pieces when chunked\n"
    "  --fault KIND      what a faulty reply does:\n"
    "                      exception (a 9-byte exception reply, code 04)\n"
    "                      short (the first 100 bytes of the reply)\n"
    "                      silent (no answer)\n"
    "                      garbage (331 pseudo-random bytes)\n"
    "                      close (the first 50 bytes, then the connection is closed)\n"
    "                      flood (10000 pseudo-random bytes)\n"
    "                      none (the default)\n"
    "  --fault-every K   give the fault to every K-th request only (default 1: every one)\n"
    "  --help            show this text\n"
    "\n"
    "Prints 'listening on ADDR:PORT' or 'pty PATH' once serving; stops on SIGINT or SIGTERM.\n";

// A command-line error: one line on stderr, exit status 2.
struct UsageError {
  std::string message;
};

struct Config {
  tqsim::Options opts;
  std::string registers_file;
  std::vector<std::string> sets;
  uint16_t port = 1502;
  std::string bind = "127.0.0.1";
  bool port_given = false;
  bool bind_given = false;
  bool pty = false;
  bool help = false;
};

unsigned long number_option(const std::string& option, const std::string& value, unsigned long min,
                            unsigned long max) {
  unsigned long n = 0;
  if (!tqsim::detail::parse_number(value, n, false) || n < min || n > max) {
    throw UsageError{option + ": '" + value + "' is not a number " + std::to_string(min) + ".." +
                     std::to_string(max)};
  }
  return n;
}

Config parse_args(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Both "--opt VALUE" and "--opt=VALUE".
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto take_value = [&]() -> std::string {
      if (has_value) {
        return value;
      }
      if (i + 1 >= argc) {
        throw UsageError{arg + " needs a value"};
      }
      return argv[++i];
    };
    const auto no_value = [&]() {
      if (has_value) {
        throw UsageError{arg + " takes no value"};
      }
    };

    if (arg == "--help" || arg == "-h") {
      no_value();
      config.help = true;
    } else if (arg == "--pty") {
      no_value();
      config.pty = true;
    } else if (arg == "--registers") {
      config.registers_file = take_value();
    } else if (arg == "--set") {
      config.sets.push_back(take_value());
    } else if (arg == "--port") {
      config.port = static_cast<uint16_t>(number_option(arg, take_value(), 0, 65535));
      config.port_given = true;
    } else if (arg == "--bind") {
      config.bind = take_value();
      config.bind_given = true;
    } else if (arg == "--chunk") {
      config.opts.chunk = static_cast<unsigned>(number_option(arg, take_value(), 0, 65535));
    } else if (arg == "--delay-ms") {
      config.opts.delay_ms = static_cast<unsigned>(number_option(arg, take_value(), 0, 600000));
    } else if (arg == "--fault") {
      const std::string name = take_value();
      if (!tqsim::parse_fault(name, config.opts.fault)) {
        throw UsageError{"--fault: unknown fault '" + name +
                         "' (none, exception, short, silent, garbage, close, flood)"};
      }
    } else if (arg == "--fault-every") {
      config.opts.fault_every =
          static_cast<unsigned>(number_option(arg, take_value(), 1, 1000000000));
    } else {
      throw UsageError{"unknown option '" + std::string(argv[i]) + "' (see --help)"};
    }
  }
  if (config.pty && (config.port_given || config.bind_given)) {
    throw UsageError{"--pty serves no TCP port: drop --port and --bind"};
  }
  return config;
}

int fail(const std::string& message, int status) {
  std::cerr << kProgram << ": " << message << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  try {
    config = parse_args(argc, argv);
  } catch (const UsageError& e) {
    return fail(e.message, 2);
  }
  if (config.help) {
    std::cout << kUsage << std::flush;
    return 0;
  }

  std::string error;
  if (!config.registers_file.empty() &&
      !tqsim::load_registers(config.registers_file, config.opts, error)) {
    return fail(error, 1);
  }
  for (const std::string& set : config.sets) {
    if (!tqsim::apply_set(set, config.opts, error)) {
      return fail("--set: " + error, 2);
    }
  }

  // SIGINT and SIGTERM are taken by sigwait() below: blocked before the server's threads start,
  // so that they inherit the mask and only this thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    return fail("cannot block SIGINT and SIGTERM", 1);
  }

  std::unique_ptr<tqsim::TcpServer> tcp;
  std::unique_ptr<tqsim::PtyServer> pty;
  try {
    if (config.pty) {
      pty = std::make_unique<tqsim::PtyServer>(config.opts);
      std::cout << "pty " << pty->path() << std::endl;
    } else {
      tcp = std::make_unique<tqsim::TcpServer>(config.opts, config.port, config.bind);
      const bool v6 = config.bind.find(':') != std::string::npos;
      std::cout << "listening on " << (v6 ? "[" + config.bind + "]" : config.bind) << ":"
                << tcp->port() << std::endl;
    }
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }

  int received = 0;
  if (sigwait(&stop_signals, &received) != 0) {
    return fail("cannot wait for SIGINT or SIGTERM", 1);
  }
  if (tcp) {
    tcp->stop();
  }
  if (pty) {
    pty->stop();
  }
  return 0;
}
