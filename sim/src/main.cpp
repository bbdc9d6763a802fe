// tq8240r-sim: the TQ8240R unit simulator as a program, for scripts and bench work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Turns a command line into a running simulator and holds the process until a signal ends it.
// parse_args() fills a Config without touching files or sockets, then run() completes the register
// image in a fixed order: defaults, file, single settings, and last the per-unit copies that
// make_units() derives from it. The finished options go to either a TcpServer or a PtyServer,
// which serves from its own threads while the main thread sits in sigwait(). Errors in options
// travel as UsageError up to run(), which turns them into a line on stderr and an exit status
// through fail().
constexpr const char* kProgram = "tq8240r-sim";
// From project(VERSION) in the top CMakeLists.txt.
#ifndef TQSIM_VERSION
#define TQSIM_VERSION "unknown"
#endif

// Plain text with no link to the code: port and address defaults are set in Config, and ranges in
// the number_option() calls, so a change there has to be repeated here.
constexpr const char* kUsage =
    "Usage: tq8240r-sim [options]\n"
    "Answers Modbus TCP reads of the TQ8240R unit's 161 holding registers from a register\n"
    "image, for any unit id: function 3 for 1 to 161 registers within 0..160. Other functions\n"
    "get exception 01, a quantity of 0 or above 161 exception 03, registers beyond 160\n"
    "exception 02.\n"
    "\n"
    "The image is the unit's default one (readings and counters, every alarm off) unless\n"
    "--zero is given; --registers and then --set change it.\n"
    "\n"
    "  --zero            start from every register 0 instead\n"
    "  --registers FILE  load registers from JSON: {\"registers\": {\"71\": 1}} or\n"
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
    "                      twice (the reply, then a copy of it: in the same write, or with\n"
    "                      --chunk 331 --delay-ms N, N ms after)\n"
    "                      none (the default)\n"
    "  --fault-every K   give the fault to every K-th request only (default 1: every one)\n"
    "  --fault-limit N   give the fault N times only, then answer normally (default 0: no\n"
    "                    limit)\n"
    "  --units ID,ID,...  stand for a line of several units: answer only these unit ids\n"
    "                    (1..255), each from its own register image (the one above, then its\n"
    "                    own --unit-registers and --unit-set); others get no answer\n"
    "  --unit-registers ID=FILE\n"
    "                    load unit ID's own registers from FILE, over the image above\n"
    "  --unit-set ID:REG=VALUE\n"
    "                    set one register of unit ID's own image; repeatable\n"
    "  --unit-fault ID=KIND\n"
    "                    unit ID's replies get the fault KIND (as --fault), the others none\n"
    "  --baud N          with --pty: send at a line's speed of N bit/s (10 bits a byte), a\n"
    "                    request taking its own time on the line before the reply\n"
    "  --idle-timeout-ms N\n"
    "                    close a connection that has waited N ms for a whole request since it\n"
    "                    connected or since its last reply, or whose reply has not gone out\n"
    "                    for N ms (default 60000; 0: never)\n"
    "  --max-connections N\n"
    "                    connections served at once (default 64; at most what the open-file\n"
    "                    limit allows, which is raised to its hard limit when needed). A\n"
    "                    client connecting while all are taken is served in place of the\n"
    "                    connection that has waited longest for a request, among those with no\n"
    "                    request under way and none made or asked in the last second; when\n"
    "                    there is no such connection, it is closed at once. A client that\n"
    "                    closes frees its place at once, also during --delay-ms.\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "Prints 'listening on ADDR:PORT' or 'pty PATH' once serving; stops on SIGINT or SIGTERM.\n"
    "Exit status: 0 stopped by a signal, 1 cannot serve (port in use, no pty), 2 bad option\n"
    "or register file.\n";

// A command-line error: one line on stderr, exit status 2.
struct UsageError {
  // Holds the text without the program's name, which fail() puts in front.
  std::string message;
};

// Register files and settings are kept as text while parsing, since they must be applied in a set
// order whatever their order on the command line. opts is completed in stages: parse_args() fills
// the numbers and the fault, run() the registers, make_units() the units.
struct Config {
  tqsim::Options opts;
  bool zero = false;
  std::string registers_file;
  std::vector<std::string> sets;
  uint16_t port = 1502;
  std::string bind = "127.0.0.1";
  // The value alone cannot tell whether the option was given: "--pty --port 1502" must be refused
  // although 1502 is the default.
  bool port_given = false;
  bool bind_given = false;
  std::string tcp_option;  // the last connection option given, which a pty has no use for
  bool pty = false;
  std::string units;  // as given to --units
  std::vector<std::string> unit_registers, unit_sets, unit_faults;
  bool help = false;
  bool version = false;
};

// Both bounds are inclusive, and callers rely on them to make their narrowing casts lossless. For
// "--port 65536" the parse succeeds, but 65536 exceeds max and the option is refused; a number too
// long for unsigned long comes back as its maximum and fails the same test.
unsigned long number_option(const std::string& option, const std::string& value, unsigned long min,
                            unsigned long max) {
  unsigned long n = 0;
  // Hexadecimal is switched off here, so "0x10" is refused for options. n is compared only after a
  // successful parse.
  if (!tqsim::detail::parse_number(value, n, false) || n < min || n > max) {
    throw UsageError{option + ": '" + value + "' is not a number " + std::to_string(min) + ".." +
                     std::to_string(max)};
  }
  return n;
}

// An IPv4 or IPv6 address in numbers, an IPv6 one possibly with a zone ("fe80::1%eth0").
bool numeric_address(const std::string& text) {
  // Sized for the larger of the two address types, so it serves both calls; the bytes themselves
  // are not used.
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return true;
  }
  // inet_pton() takes no zone, so "fe80::1%eth0" is tested as "fe80::1" and the zone goes
  // unchecked here. Without a '%', find() gives npos and substr() keeps the whole text.
  const std::string address = text.substr(0, text.find('%'));
  return inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// A repeated single-value option overwrites the earlier one, while --set and the --unit- options
// accumulate. Checks that involve two options wait until the loop is over, so the order of options
// does not matter to them; they also apply when --help is given.
Config parse_args(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Both "--opt VALUE" and "--opt=VALUE".
    const std::size_t eq = arg.find('=');
    // Splits at the first '=' only, so "--set=71=1" becomes "--set" with the value "71=1". In the
    // form "--set 71=1" the second word is consumed by take_value() and never reaches this split.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Moves i past the word it consumes, so a branch must call it at most once. has_value, not an
    // empty value, decides: "--bind=" yields an empty string instead of swallowing the next word.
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
    } else if (arg == "--version") {
      no_value();
      config.version = true;
    } else if (arg == "--pty") {
      no_value();
      config.pty = true;
    } else if (arg == "--zero") {
      no_value();
      config.zero = true;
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
      // 0 means no chunking: the whole reply is then one piece.
      config.opts.chunk = static_cast<unsigned>(number_option(arg, take_value(), 0, 65535));
    } else if (arg == "--delay-ms") {
      config.opts.delay_ms = static_cast<unsigned>(number_option(arg, take_value(), 0, 600000));
    } else if (arg == "--fault") {
      const std::string name = take_value();
      if (!tqsim::parse_fault(name, config.opts.fault)) {
        throw UsageError{"--fault: unknown fault '" + name +
                         "' (none, exception, short, silent, garbage, close, flood, twice)"};
      }
    } else if (arg == "--fault-limit") {
      // Only requests that --fault-every has picked count towards the limit: with every 2 and
      // limit 1, request 2 is faulty and request 4 is answered normally.
      config.opts.fault_limit =
          static_cast<unsigned>(number_option(arg, take_value(), 0, 1000000000));
    } else if (arg == "--fault-every") {
      // The minimum is 1 because the responder takes the request number modulo this value. With 3,
      // requests 3, 6 and 9 are picked.
      config.opts.fault_every =
          static_cast<unsigned>(number_option(arg, take_value(), 1, 1000000000));
    } else if (arg == "--units") {
      config.units = take_value();
    } else if (arg == "--unit-registers") {
      config.unit_registers.push_back(take_value());
    } else if (arg == "--unit-set") {
      config.unit_sets.push_back(take_value());
    } else if (arg == "--unit-fault") {
      config.unit_faults.push_back(take_value());
    } else if (arg == "--baud") {
      // 0 is left out because opts.baud uses it for "no pacing"; the check after the loop reads a
      // nonzero value as the option having been given.
      config.opts.baud = static_cast<unsigned>(number_option(arg, take_value(), 300, 4000000));
    } else if (arg == "--idle-timeout-ms") {
      config.opts.idle_timeout_ms =
          static_cast<unsigned>(number_option(arg, take_value(), 0, 86400000));
      config.tcp_option = arg;
    } else if (arg == "--max-connections") {
      config.opts.max_connections =
          static_cast<unsigned>(number_option(arg, take_value(), 1, 1000000));
      config.tcp_option = arg;
    } else {
      // Shows argv[i] and not arg, which has lost any "=VALUE" part by now.
      throw UsageError{"unknown option '" + std::string(argv[i]) + "' (see --help)"};
    }
  }
  if (config.pty && (config.port_given || config.bind_given)) {
    throw UsageError{"--pty serves no TCP port: drop --port and --bind"};
  }
  if (config.pty && !config.tcp_option.empty()) {
    throw UsageError{"--pty has no connections: drop " + config.tcp_option};
  }
  if (config.opts.baud != 0 && !config.pty) {
    throw UsageError{"--baud paces a line: it goes with --pty"};
  }
  // run() skips make_units() when there are no units, so these options would otherwise be ignored
  // without a word.
  if (config.units.empty() &&
      !(config.unit_registers.empty() && config.unit_sets.empty() && config.unit_faults.empty())) {
    throw UsageError{"--unit-registers, --unit-set and --unit-fault need --units"};
  }
  // Tested here so that a malformed address counts as a bad option, status 2, while failing to
  // listen on a well-formed one gives status 1.
  if (!numeric_address(config.bind)) {
    throw UsageError{"cannot listen on " + config.bind + ":" + std::to_string(config.port) + ": '" +
                     config.bind + "' is not a numeric IPv4 or IPv6 address"};
  }
  return config;
}

// Returns the status it was given, so that callers can report and leave in one statement. Using
// stderr keeps stdout for the line that scripts read.
int fail(const std::string& message, int status) {
  std::cerr << kProgram << ": " << message << std::endl;
  return status;
}

// Descriptors the program needs besides its connections: stdio, the listener, the event loop's
// own, and a margin for an accept that comes while a closed connection is being let go.
constexpr rlim_t kSpareDescriptors = 32;

// Makes room in the open-file limit for `connections` at once, raising the soft limit up to the
// hard one if needed. False, with `error` set, when even the hard limit is too low.
bool fit_file_limit(unsigned connections, std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::string("cannot read the open-file limit: ") + std::strerror(errno);
    return false;
  }
  // Widened before the addition, so that the sum is not computed in unsigned int. 64 connections
  // ask for 96 descriptors.
  const rlim_t wanted = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t hard = limit.rlim_max;
    if (hard != RLIM_INFINITY && hard < wanted) {
      // rlim_t is unsigned: a hard limit of 20 minus the 32 spares would wrap to a huge number, so
      // it is reported as 0. A hard limit of 1024 gives 992.
      const rlim_t most = hard > kSpareDescriptors ? hard - kSpareDescriptors : 0;
      error = "--max-connections " + std::to_string(connections) +
              " is more than the open-file limit allows (at most " + std::to_string(most) +
              " with a hard limit of " + std::to_string(hard) + " files)";
      return false;
    }
    // Only the soft limit changes; the hard one goes back as it was read, which needs no
    // privilege.
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      error = "cannot raise the open-file limit to " + std::to_string(wanted) + ": " +
              std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The unit named by the ID before `separator` in `text` ("2=file.json", "2:71=1"), and the rest.
tqsim::Options::Unit& unit_of(Config& config, const std::string& option, const std::string& text,
                              char separator, std::string& rest) {
  // The first separator counts, so "2:71=1" gives ID 2 and the rest "71=1", and a file name may
  // itself contain '='. The reference returned points into config.opts.units and is valid only
  // while that vector does not grow.
  const std::size_t at = text.find(separator);
  const std::string id = text.substr(0, at);
  unsigned long n = 0;
  if (at == std::string::npos || !tqsim::detail::parse_number(id, n, false) || n < 1 || n > 255) {
    throw UsageError{option + ": '" + text + "' is not ID" + separator + "... with an ID 1..255"};
  }
  rest = text.substr(at + 1);
  for (tqsim::Options::Unit& unit : config.opts.units) {
    if (unit.id == n) {
      return unit;
    }
  }
  throw UsageError{option + ": unit " + id + " is not one of --units " + config.units};
}

// The units of --units, each with the image made so far, then its own registers, sets and fault.
void make_units(Config& config) {
  // Needs the common image finished, as each unit starts from it. All units are added before any
  // per-unit option is applied, because unit_of() looks them up and hands out references into the
  // vector.
  std::size_t at = 0;
  for (;;) {
    // min() turns npos into the end of the text. "1,17" gives the pieces 0..1 and 2..4, then
    // stops. An empty piece, as in "1,,2" or after a trailing comma, is refused by
    // number_option().
    const std::size_t end = std::min(config.units.find(',', at), config.units.size());
    const std::string id = config.units.substr(at, end - at);
    const unsigned long n = number_option("--units", id, 1, 255);
    // Compares numbers, not text, so "2,02" is a duplicate too.
    for (const tqsim::Options::Unit& unit : config.opts.units) {
      if (unit.id == n) {
        throw UsageError{"--units: unit " + id + " given twice"};
      }
    }
    tqsim::Options::Unit unit;
    unit.id = static_cast<uint8_t>(n);
    unit.registers = config.opts.registers;
    config.opts.units.push_back(unit);
    if (end == config.units.size()) {
      break;
    }
    at = end + 1;
  }
  std::string rest;
  std::string error;
  // Files come before settings, so --unit-set wins over --unit-registers wherever each stood on
  // the command line.
  for (const std::string& text : config.unit_registers) {
    tqsim::Options::Unit& unit = unit_of(config, "--unit-registers", text, '=', rest);
    // load_registers() works on an Options, so the unit's image is lent to a temporary one.
    // Registers the file does not name keep their values, and a second file for the same unit
    // builds on the first.
    tqsim::Options one;
    one.registers = unit.registers;
    if (!tqsim::load_registers(rest, one, error)) {
      throw UsageError{error};
    }
    unit.registers = one.registers;
  }
  for (const std::string& text : config.unit_sets) {
    tqsim::Options::Unit& unit = unit_of(config, "--unit-set", text, ':', rest);
    tqsim::Options one;
    one.registers = unit.registers;
    if (!tqsim::apply_set(rest, one, error)) {
      throw UsageError{"--unit-set: " + error};
    }
    unit.registers = one.registers;
  }
  for (const std::string& text : config.unit_faults) {
    tqsim::Options::Unit& unit = unit_of(config, "--unit-fault", text, '=', rest);
    // With --units the responder uses this fault in place of the one from --fault. --fault-every
    // and --fault-limit still apply, counted over the requests of all units together.
    if (!tqsim::parse_fault(rest, unit.fault)) {
      throw UsageError{"--unit-fault: unknown fault '" + rest +
                       "' (none, exception, short, silent, garbage, close, flood)"};
    }
  }
}

// Everything but the signal wait; what main() runs inside its catch-all.
int run(int argc, char** argv) {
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
  if (config.version) {
    std::cout << kProgram << " " << TQSIM_VERSION << std::endl;
    return 0;
  }

  if (!config.zero) {
    config.opts.registers = tqsim::default_registers();
  }
  std::string error;
  // A pty has no connections, so the process limit is left alone for it.
  if (!config.pty && !fit_file_limit(config.opts.max_connections, error)) {
    return fail(error, 2);
  }
  if (!config.registers_file.empty() &&
      !tqsim::load_registers(config.registers_file, config.opts, error)) {
    return fail(error, 2);
  }
  // Applied in the order given, so the last setting of a register stands.
  for (const std::string& set : config.sets) {
    if (!tqsim::apply_set(set, config.opts, error)) {
      return fail("--set: " + error, 2);
    }
  }

  if (!config.units.empty()) {
    try {
      make_units(config);
    } catch (const UsageError& e) {
      return fail(e.message, 2);
    }
  }

  // SIGINT and SIGTERM are taken by sigwait() below: blocked before the server's threads start,
  // so that they inherit the mask and only this thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Unblocked, either signal would end the process by its default action and stop() would not run.
  // One that arrives between here and sigwait() stays pending and is picked up there.
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    return fail("cannot block SIGINT and SIGTERM", 1);
  }

  // Declared outside the try block so that the server lives through the wait below. Just one of
  // the two gets set.
  std::unique_ptr<tqsim::TcpServer> tcp;
  std::unique_ptr<tqsim::PtyServer> pty;
  try {
    if (config.pty) {
      pty = std::make_unique<tqsim::PtyServer>(config.opts);
      // Printed once the constructor has returned, when the terminal is open and its thread
      // started, so a script can wait for this line. endl flushes it, which matters when stdout is
      // a pipe.
      std::cout << "pty " << pty->path() << std::endl;
    } else {
      tcp = std::make_unique<tqsim::TcpServer>(config.opts, config.port, config.bind);
      // A numeric IPv4 address has no colon. The brackets keep an IPv6 address apart from the
      // port: "[::1]:1502".
      const bool v6 = config.bind.find(':') != std::string::npos;
      // Asks the server for its port because with --port 0 the number in config is not the one in
      // use.
      std::cout << "listening on " << (v6 ? "[" + config.bind + "]" : config.bind) << ":"
                << tcp->port() << std::endl;
    }
  } catch (const std::runtime_error& e) {
    return fail(e.what(), 1);
  }

  int received = 0;
  // sigwait() returns an error number, 0 for success. Which signal came makes no difference, so
  // received is not looked at.
  if (sigwait(&stop_signals, &received) != 0) {
    return fail("cannot wait for SIGINT or SIGTERM", 1);
  }
  if (tcp) {
    tcp->stop();
  }
  if (pty) {
    // Wakes the serving thread and joins it. The destructor calls stop again, which then finds no
    // thread to join.
    pty->stop();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing ends the program with an abort: whatever escapes is one line and status 1.
  try {
    // Catching here also makes sure the stack is unwound, so a server that exists at that point is
    // destroyed properly; for an uncaught exception the language does not promise that.
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  } catch (...) {
    return fail("unexpected error", 1);
  }
}
