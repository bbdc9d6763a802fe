#include "loop/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/errors.h"
#include "loop/plugin.h"
#include "ports/port.h"
#include "service/notify.h"

namespace znehost {

namespace asio = boost::asio;

namespace {

// How long a stopped run waits for the history writer to store what is queued.
constexpr std::chrono::milliseconds kStopDrain{500};
// While a history of the first schema is converted at start: from how
// many rows the service manager is asked for more time and standard error tells the progress,
// how often, and how much time is asked for.
constexpr std::chrono::seconds kConvertTell{1};
constexpr std::chrono::microseconds kConvertExtend{10000000};
constexpr int64_t kConvertTellRows = 100000;
// How long a stopped run waits for a slow reader of standard output.
constexpr std::chrono::milliseconds kStopOutput{300};
// How long output to a regular file may wait in the buffer.
constexpr std::chrono::milliseconds kFileFlush{200};

int g_stop_write = -1;
int g_reload_write = -1;
volatile sig_atomic_t g_hangup_reloads = 0;

int& reload_signal_fd_storage() {
  static int fd = -1;
  return fd;
}

void signal_byte(int fd) {
  if (fd >= 0) {
    const int saved = errno;
    const char byte = 1;
    // Nothing to do about a full pipe: a byte is already waiting in it.
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    errno = saved;
  }
}

extern "C" void on_stop_signal(int) {
  signal_byte(g_stop_write);
}

extern "C" void on_hangup(int) {
  signal_byte(g_hangup_reloads != 0 ? g_reload_write : g_stop_write);
}

bool readable_now(int fd) {
  if (fd < 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

int install_stop_signals() {
  static int read_end = -1;
  if (read_end >= 0) {
    return read_end;
  }
  int stop[2];
  int reload[2];
  if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw runtime_failure(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  }
  if (pipe2(reload, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw runtime_failure(std::string("cannot create the reload pipe: ") + std::strerror(errno));
  }
  read_end = stop[0];
  g_stop_write = stop[1];
  g_reload_write = reload[1];
  reload_signal_fd_storage() = reload[0];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = on_hangup;
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return read_end;
}

int reload_signal_fd() {
  return reload_signal_fd_storage();
}

void sighup_reloads(bool reloads) {
  g_hangup_reloads = reloads ? 1 : 0;
}

namespace {}  // namespace

// The port a URI names, whatever its settings: the key under which devices share it and the
// config's "ports" names it. Empty for the built-in simulator, which is every device's own.
std::string port_key(const DeviceUri& uri) {
  switch (uri.kind) {
    case DeviceUri::Kind::sim:
      return {};
    case DeviceUri::Kind::tcp:
      return format_device_uri(uri);
    case DeviceUri::Kind::serial:
      return "serial:" + uri.path;
  }
  return {};
}

// Everything that can be checked without touching a port or loading a plug-in, first.
std::vector<PortPlan> plan_ports(const RunOptions& options) {
  if (options.devices.empty()) {
    throw usage_error("no device to poll");
  }
  std::vector<PortPlan> plans;
  plans.reserve(options.devices.size());
  // The devices of each port, by its key.
  std::map<std::string, std::vector<std::size_t>> on_port;
  for (std::size_t i = 0; i < options.devices.size(); ++i) {
    const DeviceSpec& spec = options.devices[i];
    PortPlan plan;
    plan.uri = parse_device_uri(spec.device);
    const std::string key = port_key(plan.uri);
    const auto port = key.empty() ? options.ports.end() : options.ports.find(key);
    if (port != options.ports.end() && !port->second.line.empty()) {
      if (spec.device.find('?') != std::string::npos) {
        throw usage_error("device " + std::to_string(spec.id) + ": the settings of " + key +
                          " are in \"ports\" and in its URI " + spec.device +
                          ": give them once, in \"ports\"");
      }
      plan.uri = parse_device_uri(key + "?" + port->second.line);
    }
    plan.pause = port != options.ports.end() && port->second.pause_ms
                     ? std::chrono::microseconds(1000ull * *port->second.pause_ms)
                     : default_pause(plan.uri);
    if (!key.empty()) {
      on_port[key].push_back(i);
    }
    plans.push_back(std::move(plan));
  }
  for (const auto& [key, devices] : on_port) {
    if (devices.size() < 2) {
      continue;  // a port of its own, as ever
    }
    std::map<unsigned, uint32_t> units;  // addr: the device that polls it
    if (plans[devices.front()].uri.kind == DeviceUri::Kind::tcp && options.ports.count(key) == 0) {
      // A TCP port that "ports" does not name is shared when its devices are distinct units
      // behind it (a gateway); devices that ask one unit id each keep a connection of their own,
      // as pollers of one unit (or of a server that takes several connections) always have.
      for (const std::size_t i : devices) {
        units.emplace(options.devices[i].addr, options.devices[i].id);
      }
      if (units.size() < devices.size()) {
        continue;
      }
      units.clear();
    }
    const PortPlan& first = plans[devices.front()];
    const std::string line =
        format_device_uri(first.uri) + " pause " + std::to_string(first.pause.count()) + "us";
    for (const std::size_t i : devices) {
      const DeviceSpec& spec = options.devices[i];
      const std::string uri = format_device_uri(plans[i].uri);
      if (uri != format_device_uri(first.uri)) {
        throw usage_error("devices " + std::to_string(options.devices[devices.front()].id) +
                          " and " + std::to_string(spec.id) + " name the line " + key +
                          " with different settings (" + format_device_uri(first.uri) + " and " +
                          uri + "): give the line's settings once, in \"ports\"");
      }
      const auto [at, added] = units.emplace(spec.addr, spec.id);
      if (!added) {
        throw usage_error("devices " + std::to_string(at->second) + " and " +
                          std::to_string(spec.id) + " both poll unit " + std::to_string(spec.addr) +
                          " on " + key + ": each unit on a shared port has its own addr");
      }
      plans[i].line = line;
    }
  }
  return plans;
}

namespace {

// What the metrics know of a device: it is up, and its values shown, while a record came within
// three of its intervals and its reply timeout.
DeviceEntry entry_of(const DeviceSpec& spec, const RunOptions& options) {
  DeviceEntry d;
  d.id = spec.id;
  d.name = spec.name;
  d.uri = spec.device;
  d.up_within = std::chrono::milliseconds(3ull * spec.interval_ms.value_or(options.interval_ms) +
                                          spec.timeout_ms.value_or(options.timeout_ms));
  d.fields = spec.fields;
  return d;
}

bool same_map(const std::shared_ptr<const FieldMap>& a, const std::shared_ptr<const FieldMap>& b) {
  if (a == b) {
    return true;
  }
  if (!a || !b || a->entries().size() != b->entries().size()) {
    return false;
  }
  for (std::size_t i = 0; i < a->entries().size(); ++i) {
    const MappedField& x = a->entries()[i];
    const MappedField& y = b->entries()[i];
    if (x.field.offset != y.field.offset || x.name != y.name || x.type != y.type ||
        x.scale != y.scale || x.offset != y.offset || x.unit != y.unit || x.kind != y.kind ||
        x.help != y.help) {
      return false;
    }
  }
  return true;
}

// Whether device `a` of the run `ra` is device `b` of the run `rb` as far as polling goes: the
// same plug-in, unit, settings, cache, field map, interval and timeout. Its name is for people
// only, and changes in place.
bool same_device(const DeviceSpec& a, const RunOptions& ra, const DeviceSpec& b,
                 const RunOptions& rb) {
  return a.plugin == b.plugin && a.device == b.device && a.addr == b.addr && a.id == b.id &&
         a.settings == b.settings && a.cache == b.cache && same_map(a.fields, b.fields) &&
         a.interval_ms.value_or(ra.interval_ms) == b.interval_ms.value_or(rb.interval_ms) &&
         a.timeout_ms.value_or(ra.timeout_ms) == b.timeout_ms.value_or(rb.timeout_ms);
}

bool same_address(const std::optional<MetricsAddress>& a, const std::optional<MetricsAddress>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a->host == b->host && a->port == b->port && a->ipv6 == b->ipv6;
}

// "7", "1, 2 and 3".
std::string id_list(const std::vector<uint32_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
  }
  return text;
}

// A duration as a config gives it: "90d", "12h", "30m", "45s".
std::string duration_text(std::chrono::seconds d) {
  const auto n = static_cast<uint64_t>(d.count());
  for (const auto& [unit, seconds] :
       {std::pair<char, uint64_t>{'d', 86400}, {'h', 3600}, {'m', 60}}) {
    if (n % seconds == 0) {
      return std::to_string(n / seconds) + unit;
    }
  }
  return std::to_string(n) + "s";
}

// Descriptors a run holds beside its devices' ports: the standard streams, the loop's own, the
// history's files, the metrics endpoint's listener and its connections (at most 256).
constexpr std::size_t kDescriptorsBesideDevices = 320;

// The descriptors the process has open now; 0 when they cannot be counted.
std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  std::size_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    n += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the directory's own
}

// What to say when the open-file limit cannot hold a port for each of `ports` devices beside the
// `beside` descriptors the run holds otherwise and those no port takes (ports/port.h); empty when
// it can. The limit it names to set leaves room for the metrics' connections too.
std::string descriptor_shortfall(std::size_t ports, std::size_t beside) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      ports + beside + kDescriptorsKept <= limit.rlim_cur) {
    return {};
  }
  const rlim_t held = beside + kDescriptorsKept;
  const rlim_t room = limit.rlim_cur > held ? limit.rlim_cur - held : 0;
  return "the open-file limit (" + std::to_string(limit.rlim_cur) + ") holds the ports of " +
         std::to_string(std::min<rlim_t>(room, ports)) + " of the " + std::to_string(ports) +
         " devices beside the " + std::to_string(kDescriptorsKept) +
         " descriptors kept for the metrics and the history: set LimitNOFILE=" +
         std::to_string(ports + kDescriptorsBesideDevices) +
         " (or more) in the unit (ulimit -n in a shell)";
}

// The order of Host::by_id_.
bool id_before(const std::pair<uint32_t, DeviceRunner*>& entry, uint32_t id) {
  return entry.first < id;
}

uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

Host::Host(RunOptions options, Output& out)
    : options_(std::move(options)),
      out_(out),
      shared_(io_, options_, out),
      doorbell_(io_),
      flush_timer_(io_.get_executor()),
      stop_wait_(io_),
      write_wait_(io_),
      reload_wait_(io_),
      notifier_(ServiceNotifier::from_environment()) {
  if (!notifier_.warning().empty()) {
    note(Priority::warning, notifier_.warning());
  }
  const std::vector<PortPlan> plans = plan_ports(options_);
  for (const DeviceSpec& spec : options_.devices) {
    auto& plugin = plugins_[spec.plugin];
    if (!plugin) {
      plugin = std::make_shared<Plugin>(spec.plugin);
    }
  }

#ifdef __GLIBC__
  // The config document is freed by now, but its pages are still the process's: they go back
  // first, so that the run's large buffers that fill only as they are used (the history queue's
  // slots and results) take memory only then, rather than the document's pages at once.
  malloc_trim(0);
#endif
  // A port per device, sized for before the first connect rather than grown while they connect;
  // and before the history's and the metrics' threads start, while a growth need not wait for the
  // other threads (a scrape can come as soon as the endpoint listens).
  reserve_descriptors(plans.size() + kDescriptorsBesideDevices);

  if (!options_.history.empty()) {
    HistoryWriter::Options h;
    h.path = options_.history;
    h.sync = options_.history_sync;
    h.store_within = std::chrono::milliseconds(options_.history_store_within_ms);
    h.keep = options_.history_keep;
    for (std::size_t t = 0; t < h.keep_steps.size(); ++t) {
      h.keep_steps[t] = options_.history_keep_steps[t];
    }
    // A database another program holds locked is waited for, but a stop request ends the wait.
    const int stop_fd = options_.stop_fd;
    h.stop_requested = [stop_fd] { return readable_now(stop_fd); };
    // Converting a large file of an earlier schema holds the start up: the service manager is
    // asked for more time while it goes on, and standard error says how far it is.
    h.converting = [this, last_told = std::chrono::steady_clock::time_point(),
                    began = std::chrono::steady_clock::time_point()](int64_t done,
                                                                     int64_t total) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (began == std::chrono::steady_clock::time_point()) {
        began = now;
      }
      // A start that folds in the last few seconds' rows again is not worth a word.
      if (total < kConvertTellRows || (now - last_told < kConvertTell && done < total)) {
        return;
      }
      last_told = now;
      notifier_.send("EXTEND_TIMEOUT_USEC=" + std::to_string(kConvertExtend.count()));
      {
        const double seconds = std::chrono::duration<double>(now - began).count();
        char line[160];
        std::snprintf(line, sizeof line, "%lld of %lld rows (%.0f %%) in %.1f s",
                      static_cast<long long>(done), static_cast<long long>(total),
                      100.0 * static_cast<double>(done) / static_cast<double>(total), seconds);
        note(Priority::notice,
             "history " + options_.history + ": converting to the current schema: " + line);
      }
    };
    h.building = [this](int64_t rows) {
      if (rows >= kConvertTellRows) {
        note(Priority::notice, "history " + options_.history + ": building the summaries of " +
                                   std::to_string(rows) + " rows while polling");
      }
    };
    history_ = std::make_unique<HistoryWriter>(h, [this] { doorbell_.ring(); });
    shared_.history = history_.get();
    results_.reserve(256);
  }

  // The metrics endpoint listens before any device is set up: a port it cannot have is an
  // error at once.
  if (options_.metrics) {
    metrics_ = std::make_shared<MetricsStore>(std::vector<DeviceEntry>{});
    watch_publishes();
    metrics_server_ = metrics_server_at(*options_.metrics);
    shared_.metrics = metrics_.get();
    if (options_.on_metrics_listening) {
      options_.on_metrics_listening(metrics_server_->port());
    }
  }

  // What is open now is what the run holds beside its ports; the ports open once polling starts.
  descriptors_beside_ports_ = open_descriptors();
  const std::string shortfall = descriptor_shortfall(plans.size(), descriptors_beside_ports_);
  if (!shortfall.empty()) {
    note(Priority::warning, shortfall);
  }

  // Each device's spec becomes its own, and the run's options keep none of them. Those moved
  // out are let go of an eighth at a time, so that a site's specs are not held twice over, in
  // the devices and in the emptied ones, when set-up ends.
  std::vector<DeviceSpec> specs = std::move(options_.devices);
  options_.devices.clear();
  const std::size_t block = std::max<std::size_t>(specs.size() / 8, 1024);
  std::size_t taken = 0;  // the specs before specs[0] that went to their devices
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (readable_now(options_.stop_fd)) {
      summary_.stopped = true;
      break;
    }
    add_device(std::move(specs[i - taken]), plans[i]);
    if (i + 1 - taken == block) {
      specs.erase(specs.begin(), specs.begin() + static_cast<std::ptrdiff_t>(block));
      specs.shrink_to_fit();
      taken += block;
    }
  }
  specs = {};
  rebuild_status();
  report_lines();

#ifdef __GLIBC__
  // Set-up (the config document, the plug-in's settings) leaves free memory between what stays;
  // the pages of it that are wholly free go back to the system before polling starts.
  malloc_trim(0);
#endif
}

Host::~Host() = default;

// Up while a record came within three intervals and a reply timeout, of the slowest device.
std::chrono::milliseconds Host::up_within() const {
  uint64_t up_ms = 3ull * options_.interval_ms + options_.timeout_ms;
  for (const Device& d : devices_) {
    up_ms = std::max<uint64_t>(up_ms, 3ull * d.spec.interval_ms.value_or(options_.interval_ms) +
                                          d.spec.timeout_ms.value_or(options_.timeout_ms));
  }
  return std::chrono::milliseconds(up_ms);
}

void Host::announce(const DeviceSpec& spec) {
  DeviceInfo info;
  info.id = spec.id;
  info.name = spec.name;
  info.uri = spec.device;
  info.fields = spec.fields.get();
  info.interval_ms = spec.interval_ms.value_or(options_.interval_ms);
  info.timeout_ms = spec.timeout_ms.value_or(options_.timeout_ms);
  out_.device_added(info);
}

DeviceRunner& Host::add_device(DeviceSpec spec, const PortPlan& plan) {
  Device& d = devices_.emplace_back(Device{std::move(spec), nullptr, std::nullopt, plan.line,
                                           format_device_uri(plan.uri), plan.pause});
  std::shared_ptr<SharedLine> line;
  if (!plan.line.empty()) {
    std::weak_ptr<SharedLine>& held = lines_[plan.line];
    line = held.lock();
    if (!line) {
      line = std::make_shared<SharedLine>(io_, shared_.ready, plan.uri, plan.pause);
      held = line;
    }
  }
  try {
    d.runner = std::make_shared<DeviceRunner>(shared_, d.spec, plugins_.at(d.spec.plugin));
    if (metrics_) {
      d.metrics_slot = metrics_->add(entry_of(d.spec, options_));
      d.runner->set_metrics_slot(*d.metrics_slot);
    }
    d.runner->setup(plan.uri, std::move(line));
    announce(d.spec);
  } catch (...) {
    if (d.metrics_slot) {
      metrics_->remove(*d.metrics_slot);
    }
    devices_.pop_back();
    throw;
  }
  const auto at = std::lower_bound(by_id_.begin(), by_id_.end(), d.spec.id, id_before);
  if (at != by_id_.end() && at->first == d.spec.id) {
    at->second = d.runner.get();
  } else {
    by_id_.insert(at, {d.spec.id, d.runner.get()});
  }
  return *d.runner;
}

void Host::report_lines() {
  struct Load {
    std::string port;
    std::chrono::microseconds each{0};  // one exchange and the pause after it
    std::size_t devices = 0;
    double asked = 0;  // exchanges a second
  };
  std::map<std::string, Load> loads;
  for (const Device& d : devices_) {
    if (d.line.empty()) {
      continue;
    }
    Load& load = loads[d.line];
    if (load.devices++ == 0) {
      load.port = d.uri;
      load.each = exchange_time(parse_device_uri(d.uri)) + d.pause;
    }
    const unsigned interval = d.spec.interval_ms.value_or(options_.interval_ms);
    if (interval > 0) {
      load.asked += 1000.0 / interval;
    }
  }
  for (const auto& [key, load] : loads) {
    if (load.each.count() == 0) {
      continue;  // a gateway without a pause: what its line carries is not known here
    }
    const double carried = 1e6 / static_cast<double>(load.each.count());
    if (load.asked <= carried) {
      continue;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "its %zu devices ask %.2f exchanges a second, it carries about %.2f (%.0f ms "
                  "each); about %.0f %% of the rounds will be skipped",
                  load.devices, load.asked, carried,
                  static_cast<double>(load.each.count()) / 1000.0,
                  100.0 * (1.0 - carried / load.asked));
    note(Priority::warning, "port " + load.port + " is over-subscribed: " + figures);
  }
}

void Host::watch_publishes() {
  status_shared_ = std::make_shared<StatusShared>();
  status_ = std::make_shared<StatusBoard>(std::vector<StatusDevice>{}, up_within());
  status_shared_->board = status_;
  status_of_slot_.clear();
  // The status page's sparklines are fed from the rounds the store is handed, on the loop.
  metrics_->on_publish([this](std::size_t slot, const DeviceSnapshot& s) {
    if (slot < status_of_slot_.size() && status_of_slot_[slot] >= 0) {
      status_->round_ended(static_cast<std::size_t>(status_of_slot_[slot]), s);
    }
  });
}

std::unique_ptr<MetricsServer> Host::metrics_server_at(const MetricsAddress& at) {
  const std::shared_ptr<const MetricsStore> store = metrics_;
  const std::shared_ptr<StatusShared> shown = status_shared_;
  // The status page at / beside the metrics, from the board of this moment.
  WebOptions web;
  web.config = options_.web_config;
  // Said on the loop's thread, as every other line of the run.
  web.note = [this](bool refused, const std::string& line) {
    asio::post(
        io_, [this, refused, line] { note(refused ? Priority::warning : Priority::notice, line); });
  };
  return std::make_unique<MetricsServer>(
      at, store, status_routes([store, shown] {
        StatusView view;
        std::vector<std::size_t> slots;
        {
          std::lock_guard<std::mutex> lock(shown->mutex);
          view.board = shown->board;
          slots = shown->slots;
        }
        const std::vector<DeviceSnapshot> all = store->snapshots();
        for (const std::size_t slot : slots) {
          view.snapshots.push_back(slot < all.size() ? all[slot] : DeviceSnapshot{});
        }
        return view;
      }),
      std::move(web));
}

// A board of the devices of the run as they are now, in their order: a kept device's sparklines
// start again with it.
void Host::rebuild_status() {
  if (!metrics_) {
    return;
  }
  std::vector<StatusDevice> shown;
  std::vector<std::size_t> slots;
  status_of_slot_.clear();
  for (const Device& d : devices_) {
    if (!d.metrics_slot) {
      continue;
    }
    const std::size_t slot = *d.metrics_slot;
    // Up as the metrics have it: within three of its intervals and its reply timeout.
    shown.push_back({d.spec.id, d.spec.name, d.spec.device, field_map_values(d.spec.fields),
                     std::chrono::milliseconds(d.spec.interval_ms.value_or(options_.interval_ms)),
                     entry_of(d.spec, options_).up_within});
    if (status_of_slot_.size() <= slot) {
      status_of_slot_.resize(slot + 1, -1);
    }
    status_of_slot_[slot] = static_cast<int>(slots.size());
    slots.push_back(slot);
  }
  status_ = std::make_shared<StatusBoard>(std::move(shown), up_within());
  std::lock_guard<std::mutex> lock(status_shared_->mutex);
  status_shared_->board = status_;
  status_shared_->slots = std::move(slots);
}

void Host::take_results() {
  if (!history_) {
    return;
  }
  results_.clear();
  history_->take_results(results_);
  for (const HistoryResult& r : results_) {
    // A record of a device that a reload took out (or restarted) is its old runner's: it was
    // handed over before the runner stopped, so its ticket is no later than the runner's last.
    DeviceRunner* to = nullptr;
    for (const Device& d : retiring_) {
      if (d.spec.id == r.device && d.runner->unsettled() > 0 &&
          r.ticket <= d.runner->last_ticket()) {
        to = d.runner.get();
        break;
      }
    }
    if (to == nullptr) {
      const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), r.device, id_before);
      to = it != by_id_.end() && it->first == r.device ? it->second : nullptr;
    }
    if (to != nullptr) {
      to->history_result(r);
    } else {
      --shared_.unsettled;
    }
  }
}

// The run is over when every device has done its rounds and every record is accounted for, or
// when the output failed.
void Host::check_end() {
  if (out_.writes_a_file()) {
    arm_file_flush();
  } else if (!out_.flush()) {
    summary_.output_failure = out_.failure();
    over_ = true;
  } else {
    arm_write_wait();
  }
  if (over_ || (finished_ == devices_.size() && shared_.unsettled == 0)) {
    over_ = true;
    io_.stop();
  }
}

// Output to a regular file is written out at most every kFileFlush (and whenever the buffer
// fills), as stdio does for files: nobody reads a file line by line as it grows, save a
// `tail -f`, which a fraction of a second does not hurt. A terminal or a pipe gets each round's
// lines as the round ends.
void Host::arm_file_flush() {
  if (flush_armed_ || !out_.pending()) {
    return;
  }
  flush_armed_ = true;
  flush_timer_.expires_after(kFileFlush);
  flush_timer_.async_wait(with_memory(flush_memory_, [this](const boost::system::error_code& ec) {
    flush_armed_ = false;
    if (!ec && !out_.flush()) {
      summary_.output_failure = out_.failure();
      over_ = true;
      io_.stop();
    }
  }));
}

// Never a write that waits: what a slow reader has not taken is written when it can be, and
// what does not fit the output's queue meanwhile is dropped and counted (OutputBuffer).
void Host::arm_write_wait() {
  if (write_armed_ || !out_.wants_write() || out_.write_fd() < 0) {
    return;
  }
  if (!write_wait_.is_open()) {
    boost::system::error_code ec;
    write_wait_.assign(::dup(out_.write_fd()), ec);
    if (ec) {
      return;
    }
  }
  write_armed_ = true;
  write_wait_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [this](const boost::system::error_code& ec) {
                           write_armed_ = false;
                           if (ec) {
                             return;
                           }
                           if (!out_.flush()) {
                             summary_.output_failure = out_.failure();
                             over_ = true;
                             io_.stop();
                             return;
                           }
                           arm_write_wait();
                         });
}

void Host::watch_stop_fd() {
  if (options_.stop_fd < 0) {
    return;
  }
  stop_wait_.assign(::dup(options_.stop_fd));
  stop_wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                          if (!ec) {
                            summary_.stopped = true;
                            over_ = true;
                            io_.stop();
                          }
                        });
}

void Host::watch_reload_fd() {
  if (options_.reload_fd < 0) {
    return;
  }
  if (!reload_wait_.is_open()) {
    reload_wait_.assign(::dup(options_.reload_fd));
  }
  reload_wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this](const boost::system::error_code& ec) {
                            if (ec) {
                              return;
                            }
                            // Signals that came together make one reload.
                            const int fd = reload_wait_.native_handle();
                            bool asked = false;
                            char bytes[64];
                            while (readable_now(fd)) {
                              const ssize_t n = ::read(fd, bytes, sizeof bytes);
                              if (n <= 0) {
                                break;  // the pipe's writer is gone: no reload to come
                              }
                              asked = true;
                            }
                            if (!asked) {
                              return;
                            }
                            if (!options_.reload) {
                              // A run without a config file ends as on SIGTERM.
                              summary_.stopped = true;
                              over_ = true;
                              io_.stop();
                              return;
                            }
                            reload();
                            watch_reload_fd();
                            check_end();
                          });
}

void Host::note(Priority priority, const std::string& line) {
  if (options_.log != nullptr) {
    options_.log->write(priority, line);
  }
}

// The config is read again and checked in full (device URIs parsed, new plug-ins loaded) before
// anything of the run changes. Reading it on the loop's thread is quick: the file is small, and
// the readers refuse what is not a regular file before reading, so no FIFO can hold the loop.
void Host::reload() {
  notifier_.send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_usec()));
  RunOptions next;
  std::vector<PortPlan> plans;
  std::map<std::string, std::shared_ptr<Plugin>> loaded;
  try {
    next = options_.reload();
    plans = plan_ports(next);
    for (const DeviceSpec& spec : next.devices) {
      if (plugins_.count(spec.plugin) == 0 && loaded.count(spec.plugin) == 0) {
        loaded.emplace(spec.plugin, std::make_shared<Plugin>(spec.plugin));
      }
    }
  } catch (const std::exception& e) {
    note(Priority::error, "reload failed, the running config stays: " + std::string(e.what()));
    notifier_.ready();
    return;
  }
  plugins_.merge(loaded);
  apply(std::move(next), plans);
  // Plug-ins no device uses any more (a retiring device still holds its own).
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    it = it->second.use_count() == 1 ? plugins_.erase(it) : std::next(it);
  }
  notifier_.ready();
}

void Host::apply(RunOptions next, const std::vector<PortPlan>& plans) {
  const std::string what = "reload " + options_.config + ": ";
  // What only a start sets up: the history writer and the output.
  std::vector<std::string> kept;
  auto keep = [&kept](bool changed, const char* key, const std::string& still) {
    if (changed) {
      kept.push_back(std::string(key) + " needs a restart (still " + still + ")");
    }
  };
  keep(next.history != options_.history, "history",
       options_.history.empty() ? "none" : options_.history);
  keep(next.history_sync != options_.history_sync, "history_sync",
       options_.history_sync == HistorySync::full ? "full" : "normal");
  keep(next.history_store_within_ms != options_.history_store_within_ms, "history_wait_ms",
       std::to_string(options_.history_store_within_ms));
  keep(next.history_keep != options_.history_keep, "history_keep",
       options_.history_keep.count() == 0 ? "every row" : duration_text(options_.history_keep));
  for (std::size_t t = 0; t < options_.history_keep_steps.size(); ++t) {
    const std::chrono::seconds was = options_.history_keep_steps[t];
    keep(next.history_keep_steps[t] != was, t == 0 ? "history_keep_5m" : "history_keep_1h",
         was.count() == 0 ? "every step" : duration_text(was));
  }
  keep(next.format != options_.format, "format", options_.format.name());
  keep(next.quiet != options_.quiet, "quiet", options_.quiet ? "true" : "false");
  keep(next.plugin_log != options_.plugin_log, "plugin_log",
       options_.plugin_log ? "true" : "false");

  // Devices out of the next config, or whose entry changed, go first: a restarted one's cache is
  // written before its new runner reads it, its port closed before the new one opens it.
  std::map<uint32_t, std::size_t> wanted;  // id: index in next.devices
  for (std::size_t i = 0; i < next.devices.size(); ++i) {
    wanted.emplace(next.devices[i].id, i);
  }
  std::vector<uint32_t> removed;
  std::vector<uint32_t> restarted;
  std::vector<uint32_t> unchanged;
  std::map<uint32_t, std::list<Device>::iterator> staying;
  bool renamed = false;
  for (auto it = devices_.begin(); it != devices_.end();) {
    const auto here = it++;
    const uint32_t id = here->spec.id;
    const auto w = wanted.find(id);
    if (w == wanted.end()) {
      removed.push_back(id);
      retire(here);
    } else if (!same_device(here->spec, options_, next.devices[w->second], next) ||
               here->line != plans[w->second].line ||
               here->uri != format_device_uri(plans[w->second].uri)) {
      // A device moved to another port, or whose port is now shared (or no longer), or whose
      // shared line's settings changed, starts again on it.
      restarted.push_back(id);
      retire(here);
    } else {
      // The same in effect; its own interval and timeout may now be given at another level.
      const DeviceSpec& n = next.devices[w->second];
      here->spec.interval_ms = n.interval_ms;
      here->spec.timeout_ms = n.timeout_ms;
      const bool new_name = here->spec.name != n.name;
      renamed = renamed || new_name;
      here->spec.name = n.name;
      if (new_name) {
        announce(here->spec);
      }
      unchanged.push_back(id);
      staying.emplace(id, here);
    }
  }

  // What applies at once: the rounds (from each device's next round end), the run's interval
  // and timeout (only restarted and new devices take them), and below, the metrics.
  options_.rounds = next.rounds;
  options_.ports = next.ports;
  options_.interval_ms = next.interval_ms;
  options_.timeout_ms = next.timeout_ms;

  // Retiring devices may still hold their ports while the new ones open theirs.
  reserve_descriptors(retiring_.size() + next.devices.size() + kDescriptorsBesideDevices);
  const std::string shortfall =
      descriptor_shortfall(next.devices.size(), descriptors_beside_ports_);
  if (!shortfall.empty()) {
    note(Priority::warning, what + shortfall);
  }

  // In the order of the new config: devices kept go where they now stand, new ones are set up.
  std::vector<uint32_t> added;
  std::vector<DeviceRunner*> starting;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < next.devices.size(); ++i) {
    const DeviceSpec& spec = next.devices[i];
    const auto stays = staying.find(spec.id);
    if (stays != staying.end()) {
      devices_.splice(devices_.end(), devices_, stays->second);
      continue;
    }
    try {
      starting.push_back(&add_device(spec, plans[i]));
      if (std::find(restarted.begin(), restarted.end(), spec.id) == restarted.end()) {
        added.push_back(spec.id);
      }
    } catch (const std::exception& e) {
      failed.push_back("device " + std::to_string(spec.id) + " not started: " + e.what());
    }
  }

  std::string line;
  auto part = [&line](const char* name, const std::vector<uint32_t>& ids) {
    if (!ids.empty()) {
      line += (line.empty() ? "" : "; ") + std::string(name) + " " + id_list(ids);
    }
  };
  part("added", added);
  part("removed", removed);
  part("restarted", restarted);
  part("unchanged", unchanged);
  note(Priority::notice, what + "devices " + line);
  for (const std::string& k : kept) {
    note(Priority::warning, what + k);
  }
  for (const std::string& f : failed) {
    note(Priority::error, what + f);
  }
  // The metrics last: a store made now takes every device of the run at once. A server kept
  // reads its web config again (a renewed certificate, changed users) without closing anything.
  options_.web_config = next.web_config;
  if (!same_address(options_.metrics, next.metrics)) {
    move_metrics(next.metrics);
  } else if (metrics_server_) {
    metrics_server_->reload_web(options_.web_config);
  }
  if (metrics_) {
    // A kept device's name may have changed.
    for (const auto& [id, device] : staying) {
      if (device->metrics_slot) {
        metrics_->describe(*device->metrics_slot, entry_of(device->spec, options_));
      }
    }
    if (!added.empty() || !removed.empty() || !restarted.empty() || renamed) {
      rebuild_status();
    }
  }
  report_lines();
  for (DeviceRunner* runner : starting) {
    runner->start();
  }
  // A server made for the new config answers once its devices are in it.
  if (metrics_server_) {
    metrics_server_->serve();
  }
  reap();
}

void Host::move_metrics(const std::optional<MetricsAddress>& to) {
  const std::string what = "reload " + options_.config + ": metrics ";
  if (!to) {
    shared_.metrics = nullptr;
    metrics_server_.reset();
    metrics_.reset();
    status_.reset();
    status_shared_.reset();
    for (Device& d : devices_) {
      d.metrics_slot.reset();
    }
    options_.metrics.reset();
    note(Priority::notice, what + "no longer served");
    return;
  }
  if (!metrics_) {
    metrics_ = std::make_shared<MetricsStore>(std::vector<DeviceEntry>{});
    watch_publishes();
    try {
      metrics_server_ = metrics_server_at(*to);
    } catch (const std::exception& e) {
      metrics_.reset();
      status_.reset();
      status_shared_.reset();
      note(Priority::error, what + "not served: " + e.what());
      return;
    }
    shared_.metrics = metrics_.get();
    for (Device& d : devices_) {
      d.metrics_slot = metrics_->add(entry_of(d.spec, options_));
      d.runner->set_metrics_slot(*d.metrics_slot);
    }
    rebuild_status();
  } else {
    // The new address is tried while the old one serves; if it cannot be had, the old one is
    // let go first (the same port on another address), and taken back when that fails too.
    std::unique_ptr<MetricsServer> moved;
    try {
      moved = metrics_server_at(*to);
    } catch (const std::exception&) {
      metrics_server_.reset();
      try {
        moved = metrics_server_at(*to);
      } catch (const std::exception& e) {
        try {
          metrics_server_ = metrics_server_at(*options_.metrics);
          note(Priority::warning, what + "stay at " + options_.metrics->text() + ": " + e.what());
        } catch (const std::exception& again) {
          note(Priority::error, what + "not served: " + e.what() + "; and " + again.what());
          move_metrics(std::nullopt);
        }
        return;
      }
    }
    metrics_server_ = std::move(moved);
  }
  options_.metrics = to;
  MetricsAddress at = *to;
  at.port = metrics_server_->port();
  note(Priority::notice, what + "at " + at.text());
  if (options_.on_metrics_listening) {
    options_.on_metrics_listening(at.port);
  }
}

void Host::retire(std::list<Device>::iterator device) {
  Device& d = *device;
  if (d.runner->finished()) {
    --finished_;
  }
  d.runner->stop();
  const auto at = std::lower_bound(by_id_.begin(), by_id_.end(), d.spec.id, id_before);
  if (at != by_id_.end() && at->first == d.spec.id) {
    by_id_.erase(at);
  }
  if (d.metrics_slot) {
    metrics_->remove(*d.metrics_slot);
    d.metrics_slot.reset();
  }
  write_cache(d, true);
  retiring_.splice(retiring_.end(), devices_, device);
}

void Host::reap() {
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    const auto here = it++;
    if (here->runner->unsettled() > 0) {
      continue;
    }
    const DeviceSummary s{here->runner->stats(), here->runner->port_name()};
    summary_.removed_lost += s.lost;
    note(summary_priority(s), summary_line(s));
    // The cancelled waits of its port and timer are still queued, with the runner's memory: it
    // goes in a handler queued after them.
    auto gone = std::make_shared<std::list<Device>>();
    gone->splice(gone->end(), retiring_, here);
    asio::post(io_, [gone] {});
  }
}

void Host::write_cache(const Device& device, bool report_now) {
  try {
    device.runner->write_cache();
  } catch (const std::exception& e) {
    summary_.cache_failures.push_back(e.what());
    if (report_now) {
      out_.error(device.spec.id, e.what());
    }
  }
}

void Host::wind_down() {
  // The pings end first: nothing is sent after STOPPING=1.
  if (watchdog_) {
    watchdog_->cancel();
  }
  notifier_.stopping();
  for (const Device& d : devices_) {
    d.runner->stop();
  }
  shared_.ready.cancel();
  flush_timer_.cancel();
  doorbell_.cancel();
  boost::system::error_code ignored;
  stop_wait_.cancel(ignored);
  write_wait_.cancel(ignored);
  reload_wait_.cancel(ignored);
  // What was waiting ends now, with operation_aborted: its handlers run (and do nothing, every
  // device being stopped), so that no operation is left holding memory of a device's.
  io_.restart();
  io_.poll();
}

RunSummary Host::run() {
  over_ = summary_.stopped;
  shared_.round_ended = [this](bool device_finished) {
    finished_ += device_finished ? 1 : 0;
    check_end();
  };
  doorbell_.listen([this] {
    take_results();
    reap();
    check_end();
  });
  watch_stop_fd();
  watch_reload_fd();

  // Rounds from the restored caches: their lines go out before polling starts.
  if (!out_.flush()) {
    summary_.output_failure = out_.failure();
    over_ = true;
  }
  // Every device is set up: the metrics answer from now on.
  if (metrics_server_) {
    metrics_server_->serve();
  }
  // Every device is set up and the metrics listen: the service manager hears it, then a ping
  // from the loop at each watchdog interval (service/notify.h). Nothing without $NOTIFY_SOCKET.
  notifier_.ready();
  watchdog_.emplace(io_, notifier_);
  if (!over_) {
    // A plug-in call that throws ends the run; it still ends as every run does.
    try {
      for (const Device& d : devices_) {
        d.runner->start();
      }
      io_.run();
    } catch (const HostError& e) {
      summary_.failure = e.what();
      summary_.failure_status = e.exit_code();
    } catch (const std::exception& e) {
      summary_.failure = e.what();
      summary_.failure_status = kExitRuntime;
    }
  }

  wind_down();
  if (history_) {
    // What is still queued gets a moment to be stored; whatever is not is reported lost.
    history_->close(summary_.stopped ? kStopDrain
                                     : std::chrono::milliseconds(options_.history_store_within_ms));
    take_results();
  }
  // Every record is settled now: devices a reload took out have their lines, and go.
  reap();
  io_.restart();
  io_.poll();
  // A reader that is slow gets what is queued: as long as it takes, unless stopped, and for a
  // moment after a stop, which must end the run however the reader does.
  if (summary_.stopped) {
    out_.finish(-1, kStopOutput);
  } else {
    out_.finish(options_.stop_fd, std::nullopt);
  }
  if (out_.failed() && summary_.output_failure.empty()) {
    summary_.output_failure = out_.failure();
  }
  // Every cache that can be written is, whatever another one does.
  for (const Device& d : devices_) {
    write_cache(d, false);
  }
  // The summary needs each device's figures and port, not the plug-in's device, which is most
  // of a device's memory: those go first, and their pages back to the system, so that the end
  // of a large run needs no more memory than its polling did.
  for (const Device& d : devices_) {
    d.runner->release_device();
  }
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  summary_.devices.reserve(devices_.size());
  for (const Device& d : devices_) {
    summary_.devices.push_back(DeviceSummary{d.runner->stats(), d.runner->port_name()});
  }
  return std::move(summary_);
}

RunSummary run_host(RunOptions options, Output& out) {
  Host host(std::move(options), out);
  return host.run();
}

int run_status(const RunSummary& summary) {
  if (!summary.failure.empty()) {
    return summary.failure_status;
  }
  if (!summary.cache_failures.empty()) {
    return kExitRuntime;
  }
  if (!summary.output_failure.empty()) {
    return kExitOutput;
  }
  bool lost = summary.removed_lost > 0;
  bool silent = false;
  for (const DeviceSummary& s : summary.devices) {
    lost = lost || s.lost > 0;
    silent = silent || s.records == 0;
  }
  if (lost) {
    return kExitLost;
  }
  return silent || summary.devices.empty() ? kExitNoRecord : kExitOk;
}

}  // namespace znehost
