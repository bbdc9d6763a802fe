#include "loop/device_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include <boost/asio/post.hpp>

#include "base/errors.h"
#include "loop/plugin.h"
#include "loop/sim_unit.h"
#include "storage/cache.h"
#include "storage/history.h"
#include "zne/controller.h"
#include "zne_device.h"

namespace znehost {

namespace {

// Bytes dropped before a request, or in one round after its reply was rejected, at most: more
// than any late reply, and far less than a loop pass may spend. A unit that fills it has not
// stopped sending.
constexpr std::size_t kDiscardBudget = 64 * 1024;
// Reads of one readiness at most, before the loop serves the others: then the reading goes on
// in a later pass.
constexpr int kReadsPerPass = 16;
// Waits between attempts to open a port that failed to open, doubling from the interval.
constexpr std::chrono::milliseconds kMinBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{30000};
// Rounds of silence on a serial line before the hint on its framing.
constexpr unsigned kSilentRoundsForHint = 3;

// std::cout writes into `buffer` while this lives.
class CoutRedirect {
 public:
  explicit CoutRedirect(std::streambuf* buffer) : old_(std::cout.rdbuf(buffer)) {}
  ~CoutRedirect() { std::cout.rdbuf(old_); }
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;

 private:
  std::streambuf* old_;
};

// Copies `text` into `out`, `size` bytes (NUL-terminated, cut to fit): the length copied.
std::size_t copy_text(char* out, std::size_t size, std::string_view text) {
  const std::size_t len = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), len);
  out[len] = '\0';
  return len;
}

}  // namespace

void LineCollector::finish() {
  if (!partial_.empty()) {
    if (show_) {
      out_.log(device_, partial_);
    }
    partial_.clear();
  }
}

LineCollector::int_type LineCollector::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    put(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize LineCollector::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) {
    put(s[i]);
  }
  return n;
}

void LineCollector::put(char c) {
  if (c == '\n') {
    if (show_) {
      out_.log(device_, partial_);
    }
    partial_.clear();
  } else {
    partial_ += c;
  }
}

DeviceRunner::DeviceRunner(LoopShared& shared, const DeviceSpec& spec,
                           std::shared_ptr<Plugin> plugin)
    : shared_(shared),
      spec_(spec),
      plugin_(std::move(plugin)),
      timer_(shared.io.get_executor()),
      unit_key_(std::hash<std::string>{}(spec.device)) {
  stats_.device = spec.id;
}

DeviceRunner::~DeviceRunner() {
  leave_ready_set();
  leave_connect_queue();
  if (holds_connect_) {
    holds_connect_ = false;
    --shared_.connects;
  }
  leave_line();
  // The device's code is the plug-in's: it goes before the plug-in may be unloaded.
  device_.reset();
  own_port_.reset();
  sim_.reset();
}

template <typename Call>
void DeviceRunner::call_device(const char* what, Call&& call) {
  try {
    shared_.lines.set_device(spec_.id);
    CoutRedirect redirect(&shared_.lines);
    call();
  } catch (const std::exception& e) {
    shared_.lines.finish();
    throw runtime_failure("device " + std::to_string(spec_.id) + ": " + what +
                          " failed in the plug-in: " + e.what());
  }
  shared_.lines.finish();
}

void DeviceRunner::setup(const DeviceUri& uri, std::shared_ptr<SharedLine> line) {
  DeviceUri target = uri;
  if (uri.kind == DeviceUri::Kind::sim) {
    try {
      sim_ = std::make_unique<tqsim::TcpServer>(builtin_sim_options(), 0, "127.0.0.1");
    } catch (const std::exception& e) {
      throw runtime_failure(std::string("cannot start the built-in simulator: ") + e.what());
    }
    target.host = "127.0.0.1";
    target.port = sim_->port();
  }
  if (line) {
    line_ = std::move(line);
    line_->join();
    on_line_ = true;
    port_ = &line_->port();
  } else {
    own_port_ = make_port(shared_.io, shared_.ready, target, *this, next_memory_);
    port_ = own_port_.get();
  }
  if (uri.kind == DeviceUri::Kind::serial) {
    serial_bytes_ = std::make_unique<RoundBytes>();
  }

  device_ = plugin_->create_device();
  device_->data_id_ = spec_.id;
  device_->addr_ = static_cast<uint8_t>(spec_.addr);
  call_device("Init", [&] {
    device_->Init(std::weak_ptr<ZNEController>(shared_from_this()), spec_.id, spec_.settings);
    device_->InitSetting(spec_.settings);
  });
  restore_cache();
}

namespace {

// Where a record holds the packed time of its round.
constexpr std::size_t time_offset() {
  for (const Field& f : kFields) {
    if (f.encoding == Encoding::time) {
      return f.offset;
    }
  }
  return 0;
}
constexpr std::size_t kTimeOffset = time_offset();

}  // namespace

// A restored record is the last reading of an earlier run, not one of this run: the plug-in runs
// a full round on it (stamping it with the time of the restore, publishing it and asking for it to
// be stored), but the host keeps it as it was in the file. It is not stored as history, not
// counted as a record of the run (the exit status, the metrics' records), and not written back
// with the restore's time; it is shown once as a `restored` event with the time it was read at,
// and the metrics show its values as stale until a record of this run comes.
void DeviceRunner::restore_cache() {
  if (spec_.cache.empty()) {
    return;
  }
  cached_ = std::make_unique<CachedRecord>();
  auto cached = read_cache(spec_.cache);
  if (!cached) {
    return;  // nothing cached yet
  }
  int taken = 0;
  published_ = false;
  shared_.alarm_count = 0;
  shared_.record_len = 0;
  restoring_ = true;
  try {
    call_device("LoadFromCache", [&] {
      taken = device_->LoadFromCache(cached->data(), static_cast<int>(cached->size()));
    });
  } catch (...) {
    restoring_ = false;
    throw;
  }
  restoring_ = false;
  published_ = false;
  if (taken == 0) {
    throw runtime_failure("cache " + spec_.cache + ": the plug-in refused the cached record");
  }
  cached_->len = cached->size();
  std::memcpy(cached_->bytes.data(), cached->data(), cached_->len);

  // When the cached record was read: its own time, local as the host stamped it.
  const zne::PackedTime t = zne::unpack_ttime(cached->data() + kTimeOffset);
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  parts.tm_isdst = -1;
  const std::time_t read_at = t.year > 0 ? std::mktime(&parts) : std::time_t(-1);
  std::string time_text;
  if (read_at != std::time_t(-1)) {
    time_text =
        history_time_text(int64_t{read_at} * 1000, static_cast<int32_t>(parts.tm_gmtoff / 60));
  }
  NamedValues named;
  if (spec_.fields && !spec_.fields->empty() && data_id_ == kModel.data_id) {
    shared_.values = spec_.fields->apply(cached->data());
    named = NamedValues{spec_.fields.get(), shared_.values.data()};
  }
  shared_.out.restored(spec_.id, data_id_, cached->data(), cached->size(), time_text, named);

  if (snapshot_) {
    snapshot_->record_published(data_id_, cached->data(), cached->size());
    // Stale from the start: older than the up check takes, and by the system clock as old as it is.
    const auto up_within = 3 * interval() + timeout();
    const double now_unix =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double age_s =
        read_at != std::time_t(-1) ? std::max(now_unix - static_cast<double>(read_at), 0.0) : 0.0;
    snapshot_->record_unix_seconds = now_unix - age_s;
    snapshot_->record_at =
        Clock::now() - up_within - std::chrono::seconds(1) -
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(age_s));
  }
}

// Where in its interval a device's first slot falls: the fractional part of the id times the
// golden ratio (Fibonacci hashing), so that consecutive ids spread evenly over the interval, the
// same for a device in every run.
std::chrono::microseconds first_slot_offset(uint32_t id, std::chrono::milliseconds interval) {
  const double fraction = static_cast<uint32_t>(id * 2654435769u) / 4294967296.0;
  return std::chrono::microseconds(
      static_cast<int64_t>(std::chrono::duration<double, std::micro>(interval).count() * fraction));
}

void DeviceRunner::start() {
  if (interval().count() == 0 && !prompt_) {
    // Back to back: a reply is taken as soon as it comes, not at the next tick.
    prompt_ = true;
    shared_.ready.add_prompt();
  }
  const Clock::time_point now = Clock::now();
  slot_ = now;
  if (shared_.spread_first_rounds) {
    slot_ += first_slot_offset(spec_.id, interval());
  }
  if (slot_ <= now) {
    begin_round();
  } else {
    wake_at(slot_);
  }
}

void DeviceRunner::stop() {
  stopped_ = true;
  finished_ = true;
  phase_ = Phase::idle;
  wait_pending_ = false;
  timer_.cancel();
  leave_ready_set();
  leave_connect_queue();
  release_connect();
  if (line_) {
    leave_line();
  } else if (port_ != nullptr) {
    port_->close();
  }
}

void DeviceRunner::leave_line() {
  if (on_line_) {
    on_line_ = false;
    line_->leave(*this);
  }
}

void DeviceRunner::line_turn() {
  if (stopped_ || finished_ || phase_ != Phase::queued) {
    line_->release(*this, line_->clean());
    return;
  }
  phase_ = Phase::idle;
  // Slots that passed wholly while the line was taken by others are skipped, as those that pass
  // while a round of its own runs.
  const auto step = interval();
  const Clock::time_point now = Clock::now();
  if (step.count() > 0 && now >= slot_ + step) {
    const int64_t missed = (now - slot_) / step;
    stats_.rounds_skipped += static_cast<uint64_t>(missed);
    slot_ += missed * step;
  }
  begin_round();
}

void DeviceRunner::wake_at(Clock::time_point at) {
  // On the tick, with the other devices due in it.
  at = shared_.ready.on_tick(at);
  if (wait_pending_ && wake_at_ <= at) {
    return;  // on_timer() waits again for the rest
  }
  wait_pending_ = true;
  wake_at_ = at;
  timer_.expires_at(at);
  HandlerMemory* memory = &timer_memory_;
  if (memory->in_use()) {
    if (!spare_timer_memory_) {
      spare_timer_memory_ = std::make_unique<HandlerMemory>();
    }
    memory = spare_timer_memory_.get();
  }
  const uint64_t generation = ++timer_generation_;
  timer_.async_wait(with_memory(*memory, [this, generation](const boost::system::error_code& ec) {
    if (ec || generation != timer_generation_) {
      return;  // replaced by a later wait, or stopped
    }
    wait_pending_ = false;
    on_timer();
  }));
}

void DeviceRunner::on_timer() {
  if (stopped_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  switch (phase_) {
    case Phase::queued:
      return;  // the line tells when its turn comes
    case Phase::idle:
      if (finished_) {
        return;
      }
      if (now < slot_) {
        wake_at(slot_);
      } else {
        round_due();
      }
      return;
    case Phase::opening:
      if (connect_queued_) {
        return;  // the connect's deadline begins with its turn
      }
      if (now < deadline_at_) {
        wake_at(deadline_at_);
        return;
      }
      // A connect that gets no answer (a unit behind a switch, powered off) is abandoned at the
      // reply timeout: closing the port ends it without a callback.
      port_->close();
      port_opened("cannot " + std::string(port_->opens_by_connecting() ? "connect to " : "open ") +
                  port_->name() + ": timed out");
      return;
    case Phase::waiting:
      if (now < deadline_at_) {
        wake_at(deadline_at_);
      } else {
        time_out();
      }
      return;
  }
}

void DeviceRunner::round_due() {
  if (!shared_.ready.ticks()) {
    begin_round();
    return;
  }
  if (due_) {
    return;
  }
  due_ = true;
  shared_.due.push_back(this);
  if (!shared_.due_posted) {
    // Posted: it runs once every timer of the tick has.
    shared_.due_posted = true;
    LoopShared* const shared = &shared_;
    boost::asio::post(shared_.io,
                      with_memory(shared_.due_memory, [shared] { shared->begin_due(); }));
  }
}

void LoopShared::begin_due() {
  due_posted = false;
  // A port whose other end closed since the set was last read is seen before its request.
  ready.read();
  due.erase(std::remove(due.begin(), due.end(), nullptr), due.end());
  std::sort(due.begin(), due.end(), [](const DeviceRunner* a, const DeviceRunner* b) {
    return a->unit_key_ != b->unit_key_ ? a->unit_key_ < b->unit_key_ : a->spec_.id < b->spec_.id;
  });
  // By index: a round that begins may stop another device, which leaves a null here.
  for (std::size_t i = 0; i < due.size(); ++i) {
    DeviceRunner* const d = due[i];
    if (d == nullptr) {
      continue;
    }
    d->due_ = false;
    if (!d->stopped_ && !d->finished_ && d->phase_ == DeviceRunner::Phase::idle) {
      d->begin_round();
    }
  }
  due.clear();
}

void DeviceRunner::begin_round() {
  if (line_ && !line_->take(*this)) {
    phase_ = Phase::queued;
    return;
  }
  starting_ = true;
  struct Started {
    bool& flag;
    ~Started() { flag = false; }
  } started{starting_};
  ++round_seq_;
  round_start_ = Clock::now();
  reopened_ = 0;
  // A unit that closes its end after each reply (many gateways do) is connected to again at
  // once: a request written to the closed connection would wait out the timeout unanswered.
  // After a round that took its whole reply the port is waited on until the next: while that
  // wait is pending, nothing has come and the other end has not closed, which takes no system
  // call to know.
  if (port_->is_open() && (port_->waiting() || !port_->closed_by_peer())) {
    send_request();
    return;
  }
  port_->close();
  if (line_) {
    if (const std::string* error = line_->open_held_off(round_start_)) {
      // The line failed to open for another device a moment ago: the same failure, without an
      // attempt of its own, until the line tries again.
      port_error(*error);
      ++open_failures_;
      end_round(open_back_off());
      return;
    }
  }
  open_port();
}

void DeviceRunner::open_port() {
  phase_ = Phase::opening;
  if (!port_->opens_by_connecting()) {
    deadline_at_ = Clock::now() + timeout();
    wake_at(deadline_at_);
    port_->open();
    return;
  }
  if (shared_.connects < shared_.connects_at_once) {
    connect_now();
    return;
  }
  // Waits for a connect under way to end, which each does within its own timeout; the slots
  // that pass meanwhile are skipped.
  connect_queued_ = true;
  connect_next_ = nullptr;
  if (shared_.connect_queue_tail != nullptr) {
    shared_.connect_queue_tail->connect_next_ = this;
  } else {
    shared_.connect_queue_head = this;
  }
  shared_.connect_queue_tail = this;
}

// The connect, and the round with it, has the reply timeout from its turn on.
void DeviceRunner::connect_now() {
  ++shared_.connects;
  holds_connect_ = true;
  round_start_ = Clock::now();
  deadline_at_ = round_start_ + timeout();
  wake_at(deadline_at_);
  port_->open();
}

void DeviceRunner::release_connect() {
  if (!holds_connect_) {
    return;
  }
  holds_connect_ = false;
  --shared_.connects;
  // The next in line connects now; opening only starts the connect, whose end comes later.
  while (shared_.connects < shared_.connects_at_once && shared_.connect_queue_head != nullptr) {
    DeviceRunner* next = shared_.connect_queue_head;
    next->leave_connect_queue();
    next->connect_now();
  }
}

void DeviceRunner::leave_connect_queue() {
  if (!connect_queued_) {
    return;
  }
  connect_queued_ = false;
  DeviceRunner* before = nullptr;
  for (DeviceRunner* d = shared_.connect_queue_head; d != this; d = d->connect_next_) {
    before = d;
  }
  (before != nullptr ? before->connect_next_ : shared_.connect_queue_head) = connect_next_;
  if (shared_.connect_queue_tail == this) {
    shared_.connect_queue_tail = before;
  }
  connect_next_ = nullptr;
}

void DeviceRunner::port_opened(const std::string& error) {
  if (stopped_ || phase_ != Phase::opening) {
    return;
  }
  release_connect();
  if (!error.empty()) {
    port_error(error);
    ++open_failures_;
    const auto wait = open_back_off();
    if (line_) {
      // Once for every device of the line: the next attempt waits as long.
      line_->open_failed(error, round_start_ + wait);
    }
    end_round(wait);
    return;
  }
  open_failures_ = 0;
  if (line_) {
    line_->opened();
  }
  send_request();
}

std::chrono::milliseconds DeviceRunner::open_back_off() const {
  // Doubling from the interval (at least kMinBackoff), up to kMaxBackoff.
  auto wait = std::max(interval(), kMinBackoff);
  for (unsigned i = 1; i < open_failures_ && wait < kMaxBackoff; ++i) {
    wait *= 2;
  }
  return std::min(wait, kMaxBackoff);
}

void DeviceRunner::port_error(const std::string& text) {
  ++stats_.port_errors;
  copy_text(stats_.last_port_error.data(), stats_.last_port_error.size(), text);
  shared_.out.error(spec_.id, text);
}

void DeviceRunner::send_request() {
  std::string error;
  // After a round that took its whole reply nothing is due on the port; after any other, the
  // rest of a late or rejected reply may still come, and is dropped before the request. (Bytes
  // no one asked for, after a whole reply, fail the reply screen instead.)
  const bool clean = line_ ? line_->clean() : clean_;
  const long dropped =
      clean ? 0
            : port_->discard_pending(shared_.read_buffer.data(), shared_.read_buffer.size(),
                                     kDiscardBudget, error);
  if (dropped > 0) {
    shared_.out.dropped(spec_.id, static_cast<uint64_t>(dropped));
  }
  if (dropped >= static_cast<long>(kDiscardBudget)) {
    port_->close();
    port_error("the unit sends without pause (" + std::to_string(dropped) +
               " bytes dropped before the request); reconnecting");
    end_round();
    return;
  }
  if (dropped < 0) {
    port_error(error);
    // Once more in this round, on a fresh port.
    if (reopened_++ == 0) {
      open_port();
      return;
    }
    end_round();
    return;
  }

  phase_ = Phase::waiting;
  after_rejected_ = 0;
  published_ = false;
  send_failed_ = false;
  if (serial_bytes_) {
    serial_bytes_->len = 0;
  }
  shared_.alarm_count = 0;
  shared_.record_len = 0;
  // Until the device sends its request, nothing that arrives can be its reply.
  screen_.reset();
  call_device("RefreshStatus", [&] { device_->RefreshStatus(); });
  if (published_) {
    print_published();
    end_round();
    return;
  }
  if (send_failed_) {
    end_round();
    return;
  }
  // The wait ends at the reply's deadline, or at the next slot if that comes first: a reply in
  // time then leaves the wait as the next round needs it.
  deadline_at_ = round_start_ + timeout();
  const auto step = interval();
  wake_at(step.count() > 0 ? std::min(deadline_at_, slot_ + step) : deadline_at_);
  expect_reply(true);
  port_->wait_readable();
}

void DeviceRunner::leave_ready_set() {
  expect_reply(false);
  if (due_) {
    due_ = false;
    std::replace(shared_.due.begin(), shared_.due.end(), this, static_cast<DeviceRunner*>(nullptr));
  }
  if (prompt_) {
    prompt_ = false;
    shared_.ready.remove_prompt();
  }
}

void DeviceRunner::expect_reply(bool expecting) {
  if (expecting == expecting_) {
    return;
  }
  expecting_ = expecting;
  if (expecting) {
    shared_.ready.expect();
  } else {
    shared_.ready.expected();
  }
}

// Between rounds the wait only tells that something came or the other end closed: the next
// round looks which.
void DeviceRunner::port_readable() {
  if (!stopped_ && phase_ == Phase::waiting) {
    read_reply();
  }
}

// Takes what the port has and, once the reply's header has passed the screen, hands it to the
// device. A rejected reply is reported once; what arrives after it is dropped until the round's
// timeout, so that none of it is taken for the next reply. An exception reply that is whole
// ends the round at once: the unit has answered.
void DeviceRunner::read_reply() {
  uint8_t* const chunk = shared_.read_buffer.data();
  const std::size_t cap = shared_.read_buffer.size();
  for (int pass = 0; pass < kReadsPerPass; ++pass) {
    std::string error;
    const long n = port_->read_some(chunk, cap, error);
    if (n < 0) {
      // The round ends by its timeout; the next round reopens the port.
      expect_reply(false);
      port_error(error);
      return;
    }
    if (n == 0) {
      port_->wait_readable();
      return;
    }
    if (serial_bytes_) {
      serial_bytes_->add(chunk, static_cast<std::size_t>(n));
    }
    const bool was_rejected = screen_.state() == ReplyScreen::State::rejected;
    const ReplyScreen::State state =
        screen_.take(chunk, static_cast<std::size_t>(n), shared_.pieces);
    // A reply to an earlier request (or a copy of this one's, behind it), dropped: not this
    // round's fault, which goes on. Each is counted, as the other bad replies are.
    for (std::size_t i = 0; i < screen_.stale(); ++i) {
      ++stats_.bad_replies;
      ++stats_.bad_by_fault[static_cast<std::size_t>(ReplyFault::stale_reply)];
      shared_.out.bad_reply(spec_.id, "stale_reply", screen_.stale_reason(i), "");
    }
    if (screen_.surplus() > 0) {
      shared_.out.dropped(spec_.id, screen_.surplus());
    }
    if (state == ReplyScreen::State::rejected) {
      if (was_rejected) {
        // Whatever follows a rejected reply is dropped until the round's timeout; a unit that
        // keeps sending would have it read for ever, so it is cut off like one that sends
        // before the request.
        after_rejected_ += static_cast<std::size_t>(n);
        if (after_rejected_ >= kDiscardBudget) {
          shared_.out.dropped(spec_.id, after_rejected_);
          port_->close();
          port_error("the unit sends without pause (" + std::to_string(after_rejected_) +
                     " bytes dropped after a rejected reply); reconnecting");
          end_round();
          return;
        }
      } else {
        ++stats_.bad_replies;
        ++stats_.bad_by_fault[static_cast<std::size_t>(screen_.fault())];
        if (screen_.fault() == ReplyScreen::Fault::exception) {
          count_exception(screen_.exception());
        }
        std::string hint;
        if (screen_.exception() == 0x03 && !hinted_quantity_) {
          // Said once per device: a standard server or gateway refuses a read this large.
          hinted_quantity_ = true;
          hint =
              "the unit, or a gateway between, refuses a read of 161 registers; many gateways "
              "allow at most 125 in one read, and this unit is polled with one read of all 161: "
              "the gateway must pass it, and its 331-byte reply";
        }
        shared_.out.bad_reply(spec_.id, screen_.code(), screen_.reason(), hint);
        if (screen_.answered()) {
          check_for_rtu();
          end_round();
          return;
        }
      }
    } else {
      published_ = false;
      shared_.alarm_count = 0;
      shared_.record_len = 0;
      for (const ReplyScreen::Piece& piece : shared_.pieces) {
        // process() takes a non-const pointer; the device only reads the bytes.
        auto* bytes = const_cast<unsigned char*>(piece.data);
        call_device("process",
                    [&] { device_->process(bytes, static_cast<unsigned int>(piece.len)); });
      }
      if (published_) {
        print_published();
        end_round();
        return;
      }
    }
    if (static_cast<std::size_t>(n) < cap) {
      // The port had no more: later bytes wake the wait.
      port_->wait_readable();
      return;
    }
  }
  // More is waiting than one pass takes: go on after the others have had their turn.
  boost::asio::post(shared_.io, with_memory(next_memory_, [this] { port_readable(); }));
}

void DeviceRunner::check_for_rtu() {
  if (!serial_bytes_) {
    return;
  }
  if (looks_like_rtu(serial_bytes_->bytes, serial_bytes_->len, static_cast<uint8_t>(spec_.addr))) {
    char what[64];
    std::snprintf(what, sizeof what, "unit %u, function 0x%02x, %zu bytes, CRC-16 matches",
                  spec_.addr, serial_bytes_->bytes[1], serial_bytes_->len);
    shared_.out.error(
        spec_.id,
        std::string("the reply looks like a Modbus RTU frame (") + what +
            "): this unit's serial line carries the same MBAP frames as Modbus TCP, not RTU; "
            "set the unit, or the converter in between, to that framing");
    // Said once.
    serial_bytes_.reset();
  }
}

void DeviceRunner::count_exception(uint8_t code) {
  for (DeviceStats::ExceptionCount& e : stats_.exceptions) {
    if (e.count == 0 || e.code == code) {
      e.code = code;
      ++e.count;
      return;
    }
  }
  ++stats_.other_exceptions;
}

void DeviceRunner::check_for_silence() {
  if (!serial_bytes_ || hinted_silence_) {
    return;
  }
  if (serial_bytes_->len != 0) {
    silent_rounds_ = 0;
    return;
  }
  if (++silent_rounds_ == kSilentRoundsForHint) {
    // Said once: a unit that never answers on a serial line is most often set to the wrong
    // framing, and the same words every round would only bury the other events.
    hinted_silence_ = true;
    shared_.out.error(
        spec_.id, "no byte came back on the serial line in " +
                      std::to_string(kSilentRoundsForHint) +
                      " rounds: the unit, or the converter in between, may be set to Modbus RTU; "
                      "this unit's serial line carries the same MBAP frames as Modbus TCP, not "
                      "RTU (check too the wiring, the baud rate and the unit address)");
  }
}

void DeviceRunner::time_out() {
  check_for_rtu();
  check_for_silence();
  if (screen_.state() == ReplyScreen::State::rejected) {
    // Reported as a bad reply already; the round ends as a timeout would.
    end_round();
    return;
  }
  std::optional<double> age;
  if (last_publish_) {
    age = std::chrono::duration<double>(Clock::now() - *last_publish_).count();
  }
  // What the device holds, and the header bytes still held by the screen.
  const auto held = static_cast<uint32_t>(device_->recv_len_ + screen_.held());
  ++stats_.no_replies;
  shared_.out.no_reply(spec_.id, held, age, static_cast<unsigned>(timeout().count()));
  if (port_->retransmitting()) {
    // Not even the request got through, though sent again: the link is down. The next round
    // connects afresh, which finds the link back within a round of its return, where this
    // connection would wait out the kernel's retransmissions (seconds, growing) and then carry
    // every request queued meanwhile to the unit at once.
    port_->close();
  }
  end_round();
}

void DeviceRunner::end_round(std::chrono::milliseconds back_off) {
  expect_reply(false);
  const bool published = published_;
  phase_ = Phase::idle;
  published_ = false;
  // What came behind the reply and is not all in yet is dropped before the next request.
  clean_ = published && port_->is_open() && !screen_.trailing();
  if (line_) {
    // The next device waiting for the line may go, after the line's pause.
    line_->release(*this, clean_);
  }
  ++stats_.rounds;
  const uint64_t limit = shared_.options.rounds;
  if (limit != 0 && stats_.rounds >= limit) {
    finished_ = true;
    if (line_) {
      leave_line();
    } else {
      port_->close();
    }
  }
  const Clock::time_point now = Clock::now();
  if (!finished_) {
    const auto step = interval();
    if (step.count() == 0) {
      // No interval: back to back, or after the back-off.
      slot_ = std::max(now, round_start_ + back_off);
    } else {
      // The next slot, or with a back-off the first slot that far after this one.
      const auto slots =
          std::max<int64_t>(1, (back_off + step - std::chrono::milliseconds(1)) / step);
      slot_ += slots * step;
      if (now >= slot_ + step) {
        // Slots that passed wholly while this round ran are skipped; the round of the slot now
        // under way begins at once.
        const int64_t missed = (now - slot_) / step;
        stats_.rounds_skipped += static_cast<uint64_t>(missed);
        slot_ += missed * step;
      }
    }
  }
  publish_metrics();
  shared_.out.round_end(spec_.id, published);
  if (shared_.options.on_round_end) {
    shared_.options.on_round_end(spec_.id, stats_.rounds, published);
  }
  if (!finished_ && !stopped_) {
    if (clean_ && !line_) {
      port_->wait_readable();
    }
    if (slot_ > now) {
      wake_at(slot_);
    } else if (!starting_) {
      // Due already: straight on, with no timer or posted handler to go through.
      begin_round();
    } else {
      // A round that ended as it started (a port that failed at once): the next goes through the
      // loop, so that such rounds never nest.
      const uint64_t round = round_seq_;
      boost::asio::post(shared_.io, with_memory(next_memory_, [this, round] {
                          if (!stopped_ && round == round_seq_) {
                            begin_round();
                          }
                        }));
    }
  }
  if (shared_.round_ended) {
    shared_.round_ended(finished_);
  }
}

void DeviceRunner::print_published() {
  if (shared_.record_len > 0) {
    shared_.out.record_checked(RoundRecord{spec_.id, data_id_, shared_.record.data(),
                                           shared_.record_len, flag_, shared_.alarms.data(),
                                           shared_.alarm_count, shared_.named});
  }
}

void DeviceRunner::publish_metrics() {
  if (shared_.metrics != nullptr) {
    snapshot_->copy_counters(stats_);
    shared_.metrics->publish(metrics_slot_, *snapshot_);
  }
}

void DeviceRunner::write_cache() const {
  if (!cached_ || cached_->len == 0) {
    return;
  }
  znehost::write_cache(spec_.cache, cached_->bytes.data(), cached_->len);
}

void DeviceRunner::history_result(const HistoryResult& result) {
  --shared_.unsettled;
  --unsettled_;
  if (result.row > 0) {
    ++stats_.stored;
    shared_.out.history(spec_.id, kRecordSize, result.row);
  } else {
    if (result.error[0] != '\0') {
      shared_.out.error(spec_.id, result.error);
    }
    ++stats_.lost;
    shared_.out.lost(spec_.id, result.reason);
  }
}

int DeviceRunner::Send(ZNESPDevice&, const unsigned char* data, unsigned int len) {
  // Whatever arrives from here on is screened against this request; on a shared line, a late
  // reply to one of the line's last requests is stale, whichever device sent it.
  if (line_) {
    line_->arm_with_earlier(screen_);
  }
  screen_.arm(data, len);
  std::string error;
  if (!port_->write_now(data, len, error)) {
    send_failed_ = true;
    port_error(error);
    return 0;
  }
  if (line_) {
    line_->sent(data, len);
  }
  return static_cast<int>(len);
}

int DeviceRunner::Publish(ZNEVDevice&, int data_id, const unsigned char* data, unsigned int len,
                          bool flag) {
  if (restoring_) {
    data_id_ = data_id;
    flag_ = flag;
    return 1;  // shown as restored, once the restore is done (restore_cache)
  }
  published_ = true;
  // Kept for the record's report with its checks, and for the cache if the device has one.
  shared_.record_len = std::min<std::size_t>(len, shared_.record.size());
  std::memcpy(shared_.record.data(), data, shared_.record_len);
  if (cached_) {
    cached_->len = shared_.record_len;
    std::memcpy(cached_->bytes.data(), data, cached_->len);
  }
  last_publish_ = Clock::now();
  data_id_ = data_id;
  flag_ = flag;
  ++stats_.records;
  if (shared_.metrics != nullptr) {
    snapshot_->record_published(data_id, data, len);
  }
  shared_.named = NamedValues{};
  if (spec_.fields && !spec_.fields->empty() && data_id == kModel.data_id &&
      kModel.is_record(len)) {
    shared_.values = spec_.fields->apply(data);
    shared_.named = NamedValues{spec_.fields.get(), shared_.values.data()};
  }
  shared_.out.publish(spec_.id, data_id, data, len, flag, shared_.named);
  return 1;
}

int DeviceRunner::SaveHistory(ZNEVDevice&, const unsigned char* data, unsigned int len) {
  HistoryWriter* const history = shared_.history;
  if (history == nullptr || restoring_) {
    return 0;  // a restored record was stored when it was read
  }
  HistoryRecord& r = shared_.pending;
  if (len > sizeof r.bytes) {
    ++stats_.lost;
    shared_.out.lost(spec_.id, "record of " + std::to_string(len) + " bytes is too long to store");
    return 0;
  }
  r.device = spec_.id;
  r.data_id = data_id_;
  r.ticket = shared_.next_ticket++;
  stamp_now(r);
  r.len = len;
  std::memcpy(r.bytes, data, len);
  if (!history->submit(r)) {
    ++stats_.lost;
    shared_.out.lost(spec_.id, "history queue full");
    return 0;
  }
  ++shared_.unsettled;
  ++unsettled_;
  last_ticket_ = r.ticket;
  return 1;
}

std::size_t LoopShared::check_signal(const std::string& signal) {
  for (std::size_t i = 0; i < check_signals.size(); ++i) {
    if (check_signals[i].signal == signal) {
      return i;
    }
  }
  if (check_signals.size() == kMaxCheckSignals) {
    return kMaxCheckSignals;
  }
  check_signals.push_back(CheckSignal{signal, alarm_label(signal)});
  return check_signals.size() - 1;
}

int DeviceRunner::CheckBool(ZNEVDevice&, int, const std::string& signal, const std::string& code,
                            const std::string& name, const std::string&, bool state,
                            unsigned short seq) {
  if (restoring_) {
    // The checks of a restored record: its states, stale as its values, for the metrics only.
    // The first round of this run reports each check as first.
    if (shared_.metrics != nullptr) {
      snapshot_->alarm_checked(signal, name, state);
    }
    return 1;
  }
  std::size_t slot = kMaxDeviceChecks;  // none
  // The checks come in the same order every round: the slot after the last one found is tried
  // first.
  for (std::size_t n = 0; n < check_count_; ++n) {
    const std::size_t i = (next_check_ + n) % check_count_;
    if (shared_.check_signals[check_signal_[i]].signal == signal) {
      slot = i;
      next_check_ = static_cast<uint8_t>(i + 1);
      break;
    }
  }
  const bool first = slot == kMaxDeviceChecks;
  const auto bit = [](std::size_t i) { return static_cast<uint8_t>(1u << i); };
  const bool changed = !first && ((check_states_ & bit(slot)) != 0) != state;
  std::string_view label;
  if (first) {
    const std::size_t index = shared_.check_signal(signal);
    label = index < shared_.check_signals.size() ? shared_.check_signals[index].label
                                                 : alarm_label(signal);
    if (index < shared_.check_signals.size() && check_count_ < kMaxDeviceChecks) {
      slot = check_count_++;
      check_signal_[slot] = static_cast<uint8_t>(index);
    }
  } else {
    label = shared_.check_signals[check_signal_[slot]].label;
  }
  if (slot != kMaxDeviceChecks) {
    check_states_ =
        static_cast<uint8_t>(state ? check_states_ | bit(slot) : check_states_ & ~bit(slot));
  }
  if (shared_.metrics != nullptr) {
    snapshot_->alarm_checked(signal, name, state);
  }
  shared_.out.alarm(spec_.id, AlarmView{signal, code, name, label, state, seq, first, changed});
  if (shared_.alarm_count < LoopShared::kMaxChecks) {
    auto& text = shared_.alarm_names[shared_.alarm_count];
    const std::size_t len = copy_text(text.data(), text.size(), name);
    shared_.alarms[shared_.alarm_count++] =
        AlarmView{{}, {}, std::string_view(text.data(), len), label, state, seq, first, changed};
  }
  return 1;
}

}  // namespace znehost
