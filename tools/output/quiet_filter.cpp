// The quiet run's filter: in front of a format's sink, it lets through what a service's log
// needs and holds back the per-round lines, whose data goes to history and metrics.
//
// Printed: a device's first record, each alarm that changes, a device going down (no record
// in kDownRounds rounds, from its start on as after a record) and up again, the first bad reply
// of a run of the same kind and their count when the run ends, lost records, errors (port
// errors among them) when their text is not the device's last one, and what the output says of
// itself; the plug-in's own lines when asked for (--plugin-log). Held back: every other record
// and unchanged alarm, stored rows, timeouts, stale bytes.
//
// A run of bad replies ends with a bad reply of another kind, or with a round that published and
// had no bad reply. A unit that answers twice publishes every round and sends a stale copy in
// every round too (behind the reply, or ahead of the next one): its stale replies are one run,
// printed once, however many rounds publish meanwhile.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "output/formats.h"

namespace znehost {

namespace {

// Rounds without a record that make a device down: as the metrics' zne_up has it (three
// intervals), so that the log and the metrics agree, and one lost reply or a slow round is not
// yet news.
constexpr uint64_t kDownRounds = 3;

class QuietFilter final : public Sink {
 public:
  QuietFilter(std::unique_ptr<Sink> inner, OutputBuffer& buffer, EventClock& clock, bool plugin_log)
      : Sink(buffer, clock), inner_(std::move(inner)), plugin_log_(plugin_log) {}

  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const NamedValues& values) override {
    State& s = state(device);
    if (s.texts) {
      s.texts->last_error.clear();
    }
    s.showing = !s.had_record;
    const auto now = std::chrono::steady_clock::now();
    if (s.down) {
      // Down since its last record, or since it was set up if it never had one.
      inner_->device_up(device, std::chrono::duration<double>(now - s.since).count());
    }
    s.down = false;
    s.missed = 0;
    s.since = now;
    if (s.showing) {
      inner_->publish(device, data_id, data, len, flag, values);
    }
  }

  // Shown as it comes: once per device, before any round.
  void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                std::string_view read_at, const NamedValues& values) override {
    inner_->restored(device, data_id, data, len, read_at, values);
  }

  void alarm(uint32_t device, const AlarmView& a) override {
    if (state(device).showing) {
      inner_->alarm(device, a);
    } else if (a.changed) {
      inner_->alarm_change(device, a);
    }
  }

  void record_checked(const RoundRecord& r) override {
    State& s = state(r.device);
    if (s.showing) {
      inner_->record_checked(r);
    }
    s.showing = false;
    s.had_record = true;
  }

  void round_end(uint32_t device, bool published) override {
    State& s = state(device);
    if (published && !s.bad_in_round) {
      end_bad_run(device, s);
    }
    s.bad_in_round = false;
    if (!published && ++s.missed == kDownRounds && !s.down) {
      s.down = true;
      inner_->device_down(device, kDownRounds);
    }
  }

  void history(uint32_t, std::size_t, int64_t) override {}
  void no_reply(uint32_t, uint32_t, std::optional<double>, unsigned) override {}
  void dropped(uint32_t, uint64_t) override {}

  void lost(uint32_t device, std::string_view reason) override { inner_->lost(device, reason); }

  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint) override {
    State& s = state(device);
    s.bad_in_round = true;
    if (s.bad_count > 0 && code == s.texts->bad_code) {
      ++s.bad_count;
      return;
    }
    end_bad_run(device, s);
    s.text().bad_code = code;
    s.bad_count = 1;
    inner_->bad_reply(device, code, reason, hint);
  }

  void log(uint32_t device, std::string_view text) override {
    if (plugin_log_) {
      inner_->log(device, text);
    }
  }

  void error(uint32_t device, std::string_view text) override {
    State& s = state(device);
    if (text != (s.texts ? std::string_view(s.texts->last_error) : std::string_view())) {
      s.text().last_error = text;
      inner_->error(device, text);
    }
  }

  void alarm_change(uint32_t device, const AlarmView& a) override {
    inner_->alarm_change(device, a);
  }
  void device_added(const DeviceInfo& device) override {
    // Set up now: a device that never publishes is down from here (a reload that renames one
    // down already leaves its time as it is).
    State& s = state(device.id);
    if (!s.had_record && !s.down) {
      s.since = std::chrono::steady_clock::now();
    }
    inner_->device_added(device);
  }
  void device_down(uint32_t device, uint64_t rounds) override {
    inner_->device_down(device, rounds);
  }
  void device_up(uint32_t device, double down_s) override { inner_->device_up(device, down_s); }
  void bad_replies_ended(uint32_t device, std::string_view code, uint64_t count) override {
    inner_->bad_replies_ended(device, code, count);
  }
  void output_dropped(uint64_t events, double seconds) override {
    inner_->output_dropped(events, seconds);
  }
  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    inner_->stored_record(row, device, data_id, time, record, fields);
  }
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) override {
    inner_->decoded_record(record, fields);
  }
  void end_run(const RunSummary& summary, Log& err) override { inner_->end_run(summary, err); }

 private:
  struct State {
    bool had_record = false;
    bool showing = false;  // the record being published is printed
    bool down = false;
    bool bad_in_round = false;  // a bad reply came in the round now running
    uint64_t missed = 0;        // rounds since the last record
    // The last record; before the first, when the device was set up.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    uint64_t bad_count = 0;  // bad replies in a row, of the kind texts->bad_code
    // The kind of the bad replies in a row and the device's last error: made at the first of
    // either, so that a device that has had neither holds no strings.
    struct Texts {
      std::string bad_code;
      std::string last_error;
    };
    std::unique_ptr<Texts> texts;
    Texts& text() {
      if (!texts) {
        texts = std::make_unique<Texts>();
      }
      return *texts;
    }
  };

  // A round's events come one device at a time: the last device's state is at hand without a
  // look-up (the map's elements stay where they are, whatever is added).
  State& state(uint32_t device) {
    if (last_ == nullptr || last_device_ != device) {
      last_ = &devices_[device];
      last_device_ = device;
    }
    return *last_;
  }

  void end_bad_run(uint32_t device, State& s) {
    if (s.bad_count > 1) {
      inner_->bad_replies_ended(device, s.texts->bad_code, s.bad_count);
    }
    s.bad_count = 0;
  }

  std::unique_ptr<Sink> inner_;
  const bool plugin_log_;
  // By device id, hashed: a site's thousands of devices cost no walk down a tree each round.
  std::unordered_map<uint32_t, State> devices_;
  State* last_ = nullptr;
  uint32_t last_device_ = 0;
};

}  // namespace

std::unique_ptr<Sink> make_quiet_filter(std::unique_ptr<Sink> inner, OutputBuffer& buffer,
                                        EventClock& clock, bool plugin_log) {
  return std::make_unique<QuietFilter>(std::move(inner), buffer, clock, plugin_log);
}

}  // namespace znehost
