// The status page's module: escaping, the sparkline history, and what the page and its JSON say
// of devices in known states (the browser test loads the real page from a real run).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/record.h"
#include "metrics/metrics.h"
#include "metrics/status_page.h"

namespace znehost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatusPageEscape, HtmlAndJson) {
  struct Case {
    std::string in;
    std::string html;
    std::string json;
  };
  const Case cases[] = {
      {"rack 3", "rack 3", "\"rack 3\""},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
       "\"\\u003cimg src=x onerror=alert(1)\\u003e\""},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d", "\"a\\\"b'c\\u0026d\""},
      {"back\\slash", "back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\ttab\rcr",
       "line\nfeed\ttab\xEF\xBF\xBD"
       "cr",
       "\"line\\nfeed\\ttab\\rcr\""},
      {std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD",
       "\"nul\\u0000bell\\u0007\""},
      // Well-formed UTF-8 passes; U+2028 ends a line in JavaScript and is escaped in JSON.
      {"\xE7\x83\x9F\xE6\x84\x9F 23.5 \xC2\xB0"
       "C",
       "\xE7\x83\x9F\xE6\x84\x9F 23.5 \xC2\xB0"
       "C",
       "\"\xE7\x83\x9F\xE6\x84\x9F 23.5 \xC2\xB0"
       "C\""},
      {"a\xE2\x80\xA8z", "a\xE2\x80\xA8z", "\"a\\u2028z\""},
      // A sequence cut short (a name cut to fit), an overlong form, a surrogate, a stray byte.
      {"cut\xE7\x83", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "\"cut\\ufffd\\ufffd\""},
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xFF", "\xEF\xBF\xBD", "\"\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string html;
    std::string json;
    append_html(html, c.in);
    append_json_string(json, c.in);
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(json, c.json) << c.in;
  }
}

// Steps of kMinStep: the mean of the records in each, gaps where none came, the window sliding.
TEST(StatusPageHistory, StepsGapsAndWindow) {
  const auto origin = Clock::now();
  ValueHistory h(2, 1000ms, 3000ms, origin);
  ASSERT_EQ(h.step(), ValueHistory::kMinStep);
  const auto step = h.step();
  auto add = [&](std::chrono::milliseconds at, double a, double b) {
    const double v[] = {a, b};
    h.add(origin + at, 1000.0 + std::chrono::duration<double>(at).count(), v);
  };
  ValueHistory::Window w;
  h.read(origin, w);
  ASSERT_EQ(w.points.size(), 2 * ValueHistory::kSteps);
  for (float p : w.points) {
    EXPECT_TRUE(std::isnan(p));
  }
  EXPECT_EQ(w.up_since_unix, 0);

  add(0ms, 10, -1);
  add(1000ms, 20, -2);  // same step: the mean
  // Step 2; step 1 is a gap, and the gap of more than 3 s starts a new run.
  add(2 * step, 30, -3);
  add(2 * step + 1000ms, 31, -4);
  constexpr std::size_t last = ValueHistory::kSteps - 1;
  h.read(origin + 2 * step + 2000ms, w);  // the window ends at step 2
  EXPECT_FLOAT_EQ(w.points[last - 2], 15);
  EXPECT_TRUE(std::isnan(w.points[last - 1]));
  EXPECT_FLOAT_EQ(w.points[last], 30.5);
  EXPECT_FLOAT_EQ(w.points[ValueHistory::kSteps + last], -3.5);
  EXPECT_DOUBLE_EQ(w.up_since_unix, 1000.0 + std::chrono::duration<double>(2 * step).count());

  // Later, without records: the points move left, the newest steps are gaps.
  h.read(origin + 2 * step + 2000ms + 10 * step, w);
  EXPECT_FLOAT_EQ(w.points[last - 12], 15);
  EXPECT_FLOAT_EQ(w.points[last - 10], 30.5);
  EXPECT_TRUE(std::isnan(w.points[last]));
  // A whole window later nothing is left of them, and a new record starts a fresh ring.
  const auto later = 2 * step + 2000ms + ValueHistory::kSteps * step;
  add(later, 50, -5);
  h.read(origin + later, w);
  for (std::size_t k = 0; k < last; ++k) {
    EXPECT_TRUE(std::isnan(w.points[k])) << k;
  }
  EXPECT_FLOAT_EQ(w.points[last], 50);
  EXPECT_LE(ValueHistory::kBytesPerValue, 1024u);
}

// The writer never waits and a reader never sees half of a round: every round writes one
// number into all values, so any window whose values disagree at a step was torn.
TEST(StatusPageHistory, ReaderNeverSeesHalfARound) {
  constexpr std::size_t kValues = 16;
  const auto origin = Clock::now();
  ValueHistory h(kValues, 5000ms, 20000ms, origin);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    double v[kValues];
    for (int round = 1; round <= 20000; ++round) {
      std::fill_n(v, kValues, round);
      // A new step every round, so that each one rewrites a point and clears none.
      h.add(origin + round * h.step(), round, v);
    }
    done = true;
  });
  ValueHistory::Window w;
  std::size_t reads = 0;
  while (!done || reads == 0) {
    h.read(origin + 20000 * h.step(), w);
    ++reads;
    for (std::size_t k = 0; k < ValueHistory::kSteps; ++k) {
      for (std::size_t v = 1; v < kValues; ++v) {
        const float a = w.points[k];
        const float b = w.points[v * ValueHistory::kSteps + k];
        ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << "step " << k << " value " << v;
      }
    }
  }
  writer.join();
}

// Values with units and decimals, as a field map gives them.
class TwoValues final : public RecordValues {
 public:
  std::size_t size() const override { return 2; }
  std::string_view name(std::size_t i) const override {
    return i == 0 ? "temperature_1" : "<b>odd</b>";
  }
  std::string_view unit(std::size_t i) const override {
    return i == 0 ? "\xC2\xB0"
                    "C"
                  : "";
  }
  int decimals(std::size_t i) const override { return i == 0 ? 1 : 0; }
  void read(const uint8_t* record, double* out) const override {
    out[0] = record[0] * 0.1 + 10;  // 23.5 for a first byte of 135
    out[1] = std::nan("");
  }
};

DeviceSnapshot device_with_record(uint32_t id, uint8_t first_byte, bool smoke) {
  DeviceSnapshot s;
  s.device = id;
  std::vector<uint8_t> record(kRecordSize, 0);
  record[0] = first_byte;
  s.record_published(kModel.data_id, record.data(), record.size());
  for (const AlarmSignal& a : kModel.alarms) {
    s.alarm_checked(a.signal, "\xE5\x91\x8A</li><script>x</script>", smoke && a.label == "smoke");
  }
  DeviceStats stats;
  stats.device = id;
  stats.rounds = 1;
  stats.records = 1;
  s.copy_counters(stats);
  return s;
}

TEST(StatusPageBoard, PageAndJsonTellTheStateAndEscapeEverything) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  std::vector<StatusDevice> devices(3);
  devices[0] = {7, hostile, "tcp://127.0.0.1:1502/\"><script>", std::make_shared<TwoValues>(),
                1000ms};
  devices[1] = {8, "", "sim", std::make_shared<TwoValues>(), 1000ms};
  devices[2] = {9, "never", "tcp://127.0.0.1:1", nullptr, 1000ms};
  StatusBoard board(devices, 3000ms);

  std::vector<DeviceSnapshot> snaps(3);
  snaps[0] = device_with_record(7, 135, true);
  snaps[1] = device_with_record(8, 135, false);
  snaps[2].device = 9;
  board.round_ended(0, snaps[0]);
  board.round_ended(1, snaps[1]);
  // Device 8 last published 10 s ago: down.
  snaps[1].record_at -= 10s;
  snaps[1].record_unix_seconds -= 10;
  const auto now = Clock::now();
  const double now_unix = 1.8e9;

  const std::string page = board.page(snaps, now, now_unix);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<b>odd"), std::string::npos);
  EXPECT_EQ(page.find("/\"><script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // One script, the page's own.
  EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
  EXPECT_NE(page.find("data-device=\"7\" data-state=\"up\""), std::string::npos);
  EXPECT_NE(page.find("data-device=\"8\" data-state=\"down\""), std::string::npos);
  EXPECT_NE(page.find("data-device=\"9\" data-state=\"down\""), std::string::npos);
  EXPECT_NE(page.find("data-alarm=\"smoke\""), std::string::npos);
  EXPECT_NE(page.find(">smoke <b>ON</b>"), std::string::npos);
  EXPECT_NE(page.find(">water leak <b>off</b>"), std::string::npos);
  EXPECT_NE(page.find("23.5<span class=\"u\"> \xC2\xB0"
                      "C</span>"),
            std::string::npos);
  EXPECT_NE(page.find("no record yet"), std::string::npos);
  // Device 9 has no field map: the record's fields by name.
  EXPECT_NE(page.find("1 up</b>, <b>2 down</b>, <b>1 alarm on</b>"), std::string::npos);
  EXPECT_NE(page.find("<title>2 down · 1 alarm on · zne-host</title>"), std::string::npos);

  const std::string json = board.json(snaps, now, now_unix);
  EXPECT_EQ(json.find('<'), std::string::npos);
  Json::Value doc;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &doc, &errors)) << errors;
  const Json::Value& d = doc["devices"];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["name"].asString(), hostile);
  EXPECT_EQ(d[0]["uri"].asString(), "tcp://127.0.0.1:1502/\"><script>");
  EXPECT_TRUE(d[0]["up"].asBool());
  EXPECT_FALSE(d[1]["up"].asBool());
  EXPECT_NEAR(d[1]["age_s"].asDouble(), 10, 0.5);
  EXPECT_TRUE(d[1]["name"].isNull());
  EXPECT_TRUE(d[2]["last_record"].isNull());
  ASSERT_EQ(d[0]["alarms"].size(), kModel.alarms.size());
  EXPECT_EQ(d[0]["alarms"][0]["label"].asString(), "smoke");
  EXPECT_TRUE(d[0]["alarms"][0]["on"].asBool());
  EXPECT_FALSE(d[1]["alarms"][0]["on"].asBool());
  EXPECT_EQ(d[0]["alarms"][0]["name"].asString(), "\xE5\x91\x8A</li><script>x</script>");
  const Json::Value& v = d[0]["values"];
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["unit"].asString(),
            "\xC2\xB0"
            "C");
  EXPECT_DOUBLE_EQ(v[0]["value"].asDouble(), 23.5);
  EXPECT_TRUE(v[1]["value"].isNull());
  ASSERT_EQ(v[0]["history"].size(), ValueHistory::kSteps);
  EXPECT_DOUBLE_EQ(
      v[0]["history"][static_cast<Json::ArrayIndex>(ValueHistory::kSteps - 1)].asDouble(), 23.5);
  EXPECT_TRUE(v[0]["history"][0].isNull());
  // The record's own fields for the device without a map.
  EXPECT_EQ(d[2]["values"][0]["name"].asString(), "dev_id");
  EXPECT_TRUE(d[2]["values"][0]["value"].isNull());
}

// Each device is up within its own window, as the metrics have it: a record 5 s old is current
// for a device polled every 10 s, and stale for one polled every second.
TEST(StatusPageBoard, EachDeviceIsUpWithinItsOwnWindow) {
  std::vector<StatusDevice> devices(2);
  devices[0] = {1, "fast", "sim", std::make_shared<TwoValues>(), 1000ms, 3000ms};
  devices[1] = {2, "slow", "sim", std::make_shared<TwoValues>(), 10000ms, 32000ms};
  StatusBoard board(devices, 32000ms);
  std::vector<DeviceSnapshot> snaps = {device_with_record(1, 135, false),
                                       device_with_record(2, 135, false)};
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    board.round_ended(i, snaps[i]);
    snaps[i].record_at -= 5s;
    snaps[i].record_unix_seconds -= 5;
  }
  const std::string page = board.page(snaps, Clock::now(), 1.8e9);
  EXPECT_NE(page.find("data-device=\"1\" data-state=\"down\""), std::string::npos);
  EXPECT_NE(page.find("data-device=\"2\" data-state=\"up\""), std::string::npos);
  EXPECT_NE(page.find("1 up</b>, <b>1 down</b>"), std::string::npos);
}

// Values as the page and the JSON write them, with the digits the field map asks for.
TEST(StatusPageBoard, ValueText) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  static const Case cases[] = {
      {23.5, 1, "23.5"},
      {-5, 1, "-5.0"},
      {0.05, 2, "0.05"},
      {0.004, 3, "0.004"},
      {-0.04, 1, "0.0"},
      {-0.06, 1, "-0.1"},
      {0.5, 0, "1"},
      {4294967295, 0, "4294967295"},
      {100000, 0, "100000"},
      {1234.5678, -1, "1234.568"},
      {1e20, 0, "1e+20"},
      {std::nan(""), 1, "null"},
      // Digits are written eight at a time: either side of a word's edge, with and without
      // decimals, and the most the fixed-point form takes before the shortest form takes over.
      {0, 0, "0"},
      {9, 0, "9"},
      {10, 0, "10"},
      {99999999, 0, "99999999"},
      {100000000, 0, "100000000"},
      {8388607.5, 1, "8388607.5"},
      {16777215, 1, "16777215.0"},
      {123456789.5, 1, "123456789.5"},
      {-1234567.25, 2, "-1234567.25"},
      {8999999999999999, 0, "8999999999999999"},
      {4503599627370497, 0, "4503599627370497"},  // 2^52 + 1: no rounding to even
      {9e15, 0, "9e+15"},
      {0, 6, "0.000000"},
      {1.5, 6, "1.500000"},
      {0.000001, 6, "0.000001"},
      {-0.5, 0, "-1"},
  };
  class Table final : public RecordValues {
   public:
    std::size_t size() const override { return std::size(cases); }
    std::string_view name(std::size_t) const override { return "v"; }
    std::string_view unit(std::size_t) const override { return ""; }
    int decimals(std::size_t i) const override { return cases[i].decimals; }
    void read(const uint8_t*, double* out) const override {
      for (std::size_t i = 0; i < size(); ++i) {
        out[i] = cases[i].value;
      }
    }
  };
  StatusBoard board({{1, "", "sim", std::make_shared<Table>(), 1000ms}}, 3000ms);
  const DeviceSnapshot s = device_with_record(1, 0, false);
  board.round_ended(0, s);
  const std::string json = board.json({s}, Clock::now(), 1.8e9);
  std::size_t at = 0;
  for (const Case& c : cases) {
    at = json.find("\"value\":", at);
    ASSERT_NE(at, std::string::npos);
    at += 8;
    EXPECT_EQ(json.substr(at, json.find(',', at) - at), c.text) << c.value;
    // The newest point of its history is the same number, where a float holds it exactly.
    if (std::fabs(c.value) > 16777216) {
      continue;
    }
    const std::size_t history_end = json.find("]}", at);
    const std::size_t newest = json.rfind(',', history_end) + 1;
    EXPECT_EQ(json.substr(newest, history_end - newest), c.text) << c.value;
  }
}

TEST(StatusPageBoard, PolicyAllowsOnlyThePagesOwnStyleAndScript) {
  const std::string& p = status_page_policy();
  EXPECT_EQ(p.find("unsafe"), std::string::npos);
  EXPECT_NE(p.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(p.find("style-src 'sha256-"), std::string::npos);
  EXPECT_NE(p.find("script-src 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace znehost
