// The field map: the files it refuses and why, the values it makes of a record's bytes and how
// they read, and the shipped sample map against the simulator's default image and the shipped
// dashboard.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include "base/errors.h"
#include "cli/config.h"
#include "fields/field_map.h"
#include "host_run.h"
#include "json_file.h"

using host_testing::Process;
using host_testing::TempDir;
using znehost::FieldMap;
using znehost::HostError;
using znehost::MappedField;

namespace {

// Bound passed to each finish() call of the last test, where the real program runs as a process of
// its own.
constexpr std::chrono::milliseconds kLimit{10000};

// A record of zeros with `raw` in the field `name`, little-endian as the record holds it.
std::vector<uint8_t> record_with(const char* name, uint32_t raw) {
  std::vector<uint8_t> record(znehost::kRecordSize, 0);
  const znehost::Field* f = znehost::find_field(name);
  if (f == nullptr) {
    // ADD_FAILURE and a return rather than ASSERT, since gtest's fatal assertions only compile in
    // functions that return void. The caller goes on with a record of zeros, and the test is
    // already marked failed.
    ADD_FAILURE() << "no field " << name;
    return record;
  }
  // Lowest byte first: 0xFFCE in a field of two bytes is stored as 0xCE, then 0xFF. Bits of `raw`
  // past the field's width are dropped. The width must not exceed 4, because shifting a uint32_t
  // by 32 or more is undefined.
  for (std::size_t b = 0; b < f->width; ++b) {
    record[f->offset + b] = static_cast<uint8_t>(raw >> (8 * b));
  }
  return record;
}

// The message read_field_map() throws for the file `text`, with the file's path as "@"; "" when
// it takes the file.
std::string refusal(const std::string& text) {
  const TempDir dir;
  const std::string path = dir.write("map.json", text);
  try {
    znehost::read_field_map(path);
  } catch (const HostError& e) {
    // Checked here so that each refusal in the table is also held to the usage exit code. An
    // exception of another type is not caught and fails the calling test.
    EXPECT_EQ(e.exit_code(), znehost::kExitUsage);
    std::string message = e.what();
    // The directory differs from run to run, so the path has to go before a message can be
    // compared with fixed text. The search restarts from the front after each replacement and ends
    // because "@" cannot contain the longer path.
    for (auto at = message.find(path); at != std::string::npos; at = message.find(path)) {
      message.replace(at, path.size(), "@");
    }
    return message;
  }
  return "";
}

// `dir` ends with this function while the map lives on in the caller, so a FieldMap must hold what
// it needs and not go back to its file. A refused text leaves as an exception and fails the test.
FieldMap map_of(const std::string& text) {
  const TempDir dir;
  return znehost::read_field_map(dir.write("map.json", text));
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What a map file may not say, and where the message points.

TEST(FieldMap, RefusesABadFileSayingWhereAndWhy) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mostly point at the value at fault, not its key: in {"reg22":
  // {"name": "1st"}} the text "1st" starts at column 20. Faults of the JSON itself point at the
  // second key or the stray text. The two help texts with odd bytes are no UTF-8: a lead byte with
  // nothing after it, and an encoded surrogate. In the metric clash, name t with unit seconds and
  // plain name t_seconds both make tq8240r_t_seconds.
  const Case cases[] = {
      {"[1]",
       "fields @:1:1: expected an object from record fields to their descriptions, e.g. "
       "{\"reg22\": {\"name\": \"temperature_1\", \"scale\": 0.1}}"},
      {"{\"reg22\": {\"name\": \"t\"}} x", "fields @:1:26: Extra non-whitespace after JSON value."},
      {"{\"reg22\": {\"name\": \"a\", \"name\": \"b\"}}", "fields @:1:25: Duplicate key: 'name'"},
      {"{\"reg999\": {\"name\": \"x\"}}", "fields @:1:12: \"reg999\" is no field of the record"},
      {"{\"raw13_16\": {\"name\": \"x\"}}",
       "fields @:1:14: raw13_16 holds register bytes as received, not a number"},
      {"{\"update_time\": {\"name\": \"x\"}}",
       "fields @:1:17: update_time holds the record's time stamp, not a number"},
      {"{\"reg22\": 5}",
       "fields @:1:11: reg22: must be an object, e.g. {\"name\": \"temperature_1\"}"},
      {"{\"reg22\": {\"scale\": 0.1}}", "fields @:1:11: reg22: needs a \"name\""},
      // The position is that of the line and column the fault is on.
      {"{\n  \"reg22\": {\n    \"name\": \"t\",\n    \"colour\": \"red\"\n  }\n}",
       "fields @:4:15: reg22: unknown key \"colour\" (help, kind, name, offset, scale, type, "
       "unit)"},
      {"{\"reg22\": {\"name\": \"1st\"}}",
       "fields @:1:20: reg22: name \"1st\" is not an identifier (letters, digits and _, not first "
       "a digit, not starting with __, at most 100 characters)"},
      {"{\"reg22\": {\"name\": \"temp-1\"}}",
       "fields @:1:20: reg22: name \"temp-1\" is not an identifier (letters, digits and _, not "
       "first a digit, not starting with __, at most 100 characters)"},
      {"{\"reg22\": {\"name\": \"__t\"}}",
       "fields @:1:20: reg22: name \"__t\" is not an identifier (letters, digits and _, not first "
       "a digit, not starting with __, at most 100 characters)"},
      {"{\"reg22\": {\"name\": 7}}", "fields @:1:20: reg22: name must be a string"},
      {"{\"reg22\": {\"name\": \"t\", \"type\": \"int64\"}}",
       "fields @:1:33: reg22: unknown type \"int64\" (uint8, int8, uint16, int16, uint32, int32, "
       "float32)"},
      {"{\"reg22\": {\"name\": \"t\", \"type\": \"uint32\"}}",
       "fields @:1:33: reg22: type uint32 is wider than the field (2 bytes)"},
      {"{\"reg0\": {\"name\": \"t\", \"type\": \"int16\"}}",
       "fields @:1:32: reg0: type int16 is wider than the field (1 byte)"},
      {"{\"reg22\": {\"name\": \"t\", \"scale\": \"0.1\"}}",
       "fields @:1:34: reg22: scale must be a number"},
      {"{\"reg22\": {\"name\": \"t\", \"scale\": 0}}", "fields @:1:34: reg22: scale must not be 0"},
      {"{\"reg22\": {\"name\": \"t\", \"offset\": true}}",
       "fields @:1:35: reg22: offset must be a number"},
      {"{\"reg22\": {\"name\": \"t\", \"unit\": \"fahrenheit\"}}",
       "fields @:1:33: reg22: unknown unit \"fahrenheit\" (celsius, percent, ratio, seconds, "
       "volts, amperes, watts, joules, hertz, pascals, meters, bytes)"},
      {"{\"reg22\": {\"name\": \"t\", \"kind\": \"histogram\"}}",
       "fields @:1:33: reg22: unknown kind \"histogram\" (gauge or counter)"},
      {"{\"reg22\": {\"name\": \"t\", \"help\": \"two\\nlines\"}}",
       "fields @:1:33: reg22: help must be one line of UTF-8 of at most 1000 bytes"},
      {"{\"reg22\": {\"name\": \"t\", \"help\": \"caf\xe9\"}}",
       "fields @:1:33: reg22: help must be one line of UTF-8 of at most 1000 bytes"},
      {"{\"reg22\": {\"name\": \"t\", \"help\": \"\xed\xa0\x80\"}}",
       "fields @:1:33: reg22: help must be one line of UTF-8 of at most 1000 bytes"},
      // Clashes: two entries, an entry and another record field, two metrics, the alarms.
      {"{\"reg22\": {\"name\": \"t\"}, \"reg51\": {\"name\": \"t\"}}",
       "fields @:1:44: reg51: name t is also that of reg22"},
      {"{\"reg22\": {\"name\": \"reg25\"}}",
       "fields @:1:20: reg22: name reg25 is also that of reg25"},
      {"{\"reg22\": {\"name\": \"t\", \"unit\": \"seconds\"}, \"reg25\": {\"name\": "
       "\"t_seconds\"}}",
       "fields @:1:63: reg25: metric tq8240r_t_seconds is also that of reg22"},
      {"{\"reg22\": {\"name\": \"alarm\"}}",
       "fields @:1:20: reg22: metric tq8240r_alarm is also that of the alarms"},
  };
  // A text that is wrongly taken comes back as "", which matches no expected message, so it fails
  // here too. EXPECT lets the remaining cases run, and the streamed text tells which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
  }
}

TEST(FieldMap, RefusesAFileItCannotReadOrTooLarge) {
  const TempDir dir;
  EXPECT_THROW(znehost::read_field_map(dir.file("missing.json")), HostError);
  // A directory is a case of its own: Linux lets a program open it for reading, and only the read
  // fails.
  EXPECT_THROW(znehost::read_field_map(dir.file(".")), HostError);
  // The text is 1048585 bytes, 9 over the limit. It is valid JSON whose key "x" is no record
  // field, so the message below shows that the size is judged before the contents.
  const std::string big =
      dir.write("big.json", "{\"x\": \"" + std::string(1024 * 1024, 'a') + "\"}");
  try {
    znehost::read_field_map(big);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "a map over 1 MiB was read";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()), "fields " + big + ": larger than 1048576 bytes");
  }
}

// A name may be its own field's name, and an empty map maps nothing.
TEST(FieldMap, TakesItsOwnFieldNameAndAnEmptyMap) {
  // The clash check has to leave out the entry's own field: reg22 named reg25 is refused in the
  // table above, reg22 named reg22 is not.
  EXPECT_EQ(refusal("{\"reg22\": {\"name\": \"reg22\", \"scale\": 0.1}}"), "");
  // Only the exact metric tq8240r_alarm is reserved, so a name that merely ends in "alarm" is
  // taken.
  EXPECT_EQ(refusal("{\"smoke_alarm\": {\"name\": \"smoke_alarm\", \"kind\": \"gauge\"}}"), "");
  // The help holds characters of two, three and four bytes, so a check that took only ASCII or
  // only short sequences would refuse it.
  EXPECT_EQ(refusal("{\"reg22\": {\"name\": \"t\", \"help\": \"Temperatur, \u00b0C, \xe2\x84\x83 "
                    "\xf0\x9f\x8c\xa1\"}}"),
            "");
  EXPECT_TRUE(map_of("{}").empty());
}

// ---------------------------------------------------------------------------------------------
// Values: the raw field read as its type, scaled, and shown with the digits its scale needs.

TEST(FieldMap, MakesValuesOfTheRecordAndShowsThem) {
  float f = 23.5f;
  uint32_t float_bits = 0;
  // memcpy is the defined way to get a float's bits; reading it through a uint32_t pointer would
  // break the aliasing rules. 23.5 is exact in a float, with the bits 0x41BC0000.
  std::memcpy(&float_bits, &f, sizeof f);
  struct Case {
    const char* field;
    const char* entry;
    uint32_t raw;
    double value;
    const char* text;
    const char* metric;
  };
  // A value is raw * scale + offset: 6350 * 0.01 - 40 = 23.5. With no type the field is read as
  // unsigned at its full width, and with no scale it is taken as it is. The metric is tq8240r_,
  // the name, the unit and, for a counter, _total; a name that already ends in the unit, such as
  // uptime_seconds, does not get it twice.
  const Case cases[] = {
      {"reg22", R"({"name": "temperature_1", "type": "int16", "scale": 0.1, "unit": "celsius"})",
       0xFFCE, -5.0, "temperature_1=-5.0 °C", "tq8240r_temperature_1_celsius"},
      // The record's width decides the type: 0xFFCE is 65486 unsigned.
      {"reg22", R"({"name": "t"})", 0xFFCE, 65486, "t=65486", "tq8240r_t"},
      {"reg25", R"({"name": "humidity_1", "scale": 0.1, "unit": "percent"})", 456, 45.6,
       "humidity_1=45.6 %", "tq8240r_humidity_1_percent"},
      {"reg22", R"({"name": "t", "scale": 0.1})", 0, 0, "t=0.0", "tq8240r_t"},
      {"reg22", R"({"name": "t", "scale": 0.01, "offset": -40, "unit": "celsius"})", 6350, 23.5,
       "t=23.50 °C", "tq8240r_t_celsius"},
      {"reg22", R"({"name": "t", "scale": 0.5, "offset": 0.25})", 3, 1.75, "t=1.75", "tq8240r_t"},
      {"reg3_4", R"({"name": "running_time", "unit": "seconds"})", 100000, 100000,
       "running_time=100000 s", "tq8240r_running_time_seconds"},
      {"reg3_4", R"({"name": "uptime_seconds", "unit": "seconds"})", 7, 7, "uptime_seconds=7 s",
       "tq8240r_uptime_seconds"},
      {"reg76_77", R"({"name": "events", "kind": "counter"})", 12, 12, "events=12",
       "tq8240r_events_total"},
      {"reg76_77", R"({"name": "energy", "kind": "counter", "unit": "joules", "scale": 1000})", 3,
       3000, "energy=3000 J", "tq8240r_energy_joules_total"},
      {"reg0", R"({"name": "t", "type": "int8"})", 0xFF, -1, "t=-1", "tq8240r_t"},
      {"reg3_4", R"({"name": "t", "type": "int32"})", 0xFFFFFFFF, -1, "t=-1", "tq8240r_t"},
      // A narrower type takes the low bits: the second register of a pair.
      {"reg3_4", R"({"name": "t", "type": "int16"})", 0x0001FFFE, -2, "t=-2", "tq8240r_t"},
      {"reg3_4", R"({"name": "t", "type": "float32", "unit": "volts"})", float_bits, 23.5,
       "t=23.5 V", "tq8240r_t_volts"},
      {"dev_id", R"({"name": "unit", "type": "uint32"})", 4000000000u, 4e9, "unit=4000000000",
       "tq8240r_unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.entry);
    const FieldMap map = map_of(std::string("{\"") + c.field + "\": " + c.entry + "}");
    // Fatal, because the next line would index an empty vector.
    ASSERT_EQ(map.entries().size(), 1u);
    const MappedField& e = map.entries()[0];
    // The record is a temporary that ends with this statement, so the values must be numbers of
    // their own and not refer to its bytes.
    const auto values = map.apply(record_with(c.field, c.raw).data());
    // 0.1 has no exact binary form, so scaled values are compared with a tolerance. The text below
    // can be compared exactly because it is rounded to the entry's decimals.
    EXPECT_NEAR(values[0], c.value, 1e-9);
    EXPECT_EQ(znehost::named_text(e, values[0]), c.text);
    EXPECT_EQ(e.metric, c.metric);
  }
}

// A float that is no number reads as Prometheus writes it; -0 reads as 0.
TEST(FieldMap, ShowsFloatsThatAreNoNumberAsPrometheusDoes) {
  const FieldMap map = map_of(R"({"reg3_4": {"name": "t", "type": "float32"}})");
  const MappedField& e = map.entries()[0];
  // Only the first element spells out its type, which is enough for the braced list to be deduced;
  // the others convert to it. The bits are a quiet NaN, the two infinities and negative zero.
  for (const auto& [bits, text] : {std::pair<uint32_t, const char*>{0x7FC00000, "t=NaN"},
                                   {0x7F800000, "t=+Inf"},
                                   {0xFF800000, "t=-Inf"},
                                   {0x80000000, "t=0"}}) {
    EXPECT_EQ(znehost::named_text(e, map.apply(record_with("reg3_4", bits).data())[0]), text);
  }
}

// The text of a value is what printf gives ("%.7g" for a float32, "%.*f" with the entry's
// decimals), over magnitudes from the tiny to the largest float and halfway cases, with -0 as 0.
TEST(FieldMap, ValueTextIsPrintfsAtEveryMagnitude) {
  // 0.125 and 2.5 are exact in binary, so they are true halfway cases: with no decimals printf
  // makes 2.5 a "2". -0.0499 with one decimal would come out of printf as "-0.0".
  const double values[] = {
      0.0,   -0.0, 0.125,   -0.125,   2.5,     -2.5, 0.04999,  -0.0499,
      23.45, 1e-7, 1.0 / 3, -2.0 / 3, 65535.5, 1e15, -1.25e20, 3.4028234663852886e38,
      1e55,  -1e56};
  // -1 marks a float32 entry, whose digits follow the value instead of a fixed count. The entry is
  // built by hand, so no map file is involved.
  for (const int decimals : {-1, 0, 1, 2, 6}) {
    MappedField e;
    e.name = "t";
    e.decimals = decimals;
    for (const double v : values) {
      char want[512];
      // Anything that rounds to zero is replaced by plain 0.0 before printing, which takes away
      // the minus sign. With one decimal the bound is 0.05, so -0.0499 is expected as "0.0". For a
      // float32 only zero itself counts, and -0.0 == 0.0 holds.
      const double shown =
          (decimals < 0 ? v == 0.0 : std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) ? 0.0 : v;
      // Receives the length of printf's whole text, which `want` is large enough to hold. 1e55
      // with six decimals takes 63 characters: 56 digits, the point and 6 more. When that does not
      // fit the real buffer, the expected text becomes "1e+55".
      int len = 0;
      if (decimals < 0) {
        len = std::snprintf(want, sizeof want, "%.7g", shown);
      } else {
        len = std::snprintf(want, sizeof want, "%.*f", decimals, shown);
      }
      // Past the buffer (1e55 and -1e56 with six decimals): the shortest form that reads back
      // as the same number, not printf's text cut short.
      if (len >= static_cast<int>(znehost::kValueTextSize)) {
        *std::to_chars(want, want + sizeof want, v).ptr = '\0';
      }
      char got[znehost::kValueTextSize];
      // The returned length leaves out the terminating zero, which must still be there at got[n],
      // so a text can have at most kValueTextSize - 1 characters.
      const std::size_t n = znehost::format_value(e, v, got);
      EXPECT_EQ(std::string(got, n), want) << v << " with " << decimals << " decimals";
      EXPECT_EQ(got[n], '\0');
    }
  }
}

TEST(FieldMap, DecimalsFollowTheScaleAndOffset) {
  struct Case {
    double scale;
    double offset;
    int decimals;
  };
  // The count covers whichever of scale and offset needs more digits: scale 1 with offset -273.15
  // gives 2. Sign does not matter, and a scale with no finite decimal form, such as 1/3, stops at
  // 6.
  for (const Case& c :
       {Case{1, 0, 0}, Case{10, 0, 0}, Case{0.1, 0, 1}, Case{0.5, 0, 1}, Case{0.25, 0, 2},
        Case{0.001, 0, 3}, Case{1, -273.15, 2}, Case{-0.1, 0, 1}, Case{1.0 / 3, 0, 6}}) {
    EXPECT_EQ(znehost::decimals_for(c.scale, c.offset), c.decimals) << c.scale << " " << c.offset;
  }
}

// Entries are in the record's order whatever the file's, each found by its field and name, and
// every value lands at its own entry's index.
TEST(FieldMap, KeepsRecordOrderAndIndexesValuesLikeItsEntries) {
  // The file names reg51, reg22, dev_id; the record holds them the other way round.
  const FieldMap map = map_of(
      R"({"reg51": {"name": "b", "scale": 0.1}, "reg22": {"name": "a"}, "dev_id": {"name": "c"}})");
  ASSERT_EQ(map.entries().size(), 3u);
  EXPECT_EQ(map.entries()[0].name, "c");
  EXPECT_EQ(map.entries()[1].name, "a");
  EXPECT_EQ(map.entries()[2].name, "b");
  EXPECT_EQ(map.index_of(*znehost::find_field("reg51")), 2);
  // An unmapped field gives -1, so the result has to be checked before it is cast to an index;
  // find() gives a null pointer for the same case.
  EXPECT_EQ(map.index_of(*znehost::find_field("reg25")), -1);
  ASSERT_NE(map.find("reg22"), nullptr);
  EXPECT_EQ(map.find("reg22")->name, "a");
  EXPECT_EQ(map.find("reg25"), nullptr);

  std::vector<uint8_t> record = record_with("reg22", 7);
  // 241 fits in one byte and the low byte comes first, so the high byte can stay 0. Scaled by 0.1
  // it reads 24.1.
  record[znehost::find_field("reg51")->offset] = 241;
  const auto values = map.apply(record.data());
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], 7);
  EXPECT_NEAR(values[2], 24.1, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// The shipped sample map against the simulator's default image, and the dashboard's metrics.

namespace {

const std::string kSampleMap = std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json";

// Takes the simulator's registers through a reply and the tests' reference decoder to a record, so
// the sample map is checked on bytes the host's own decoder did not make.
std::vector<uint8_t> default_image_record() {
  std::vector<uint8_t> record(znehost::kRecordSize, 0);
  testing_support::reference_decode(host_testing::reply_for(tqsim::default_registers()).data(),
                                    record.data());
  return record;
}

}  // namespace

TEST(FieldMap, SampleMapReadsTheSimulatorsDefaultImage) {
  const FieldMap map = znehost::read_field_map(kSampleMap);
  const auto values = map.apply(default_image_record().data());
  // A field missing from the map yields a text naming it, so the comparison fails readably instead
  // of following a null pointer. Once find() has succeeded, index_of() cannot be -1 and the cast
  // is sound.
  const auto text_of = [&](const char* field) {
    const MappedField* e = map.find(field);
    if (e == nullptr) {
      return std::string("unmapped ") + field;
    }
    return znehost::named_text(*e, values[static_cast<std::size_t>(map.index_of(e->field))]);
  };
  EXPECT_EQ(text_of("reg22"), "temperature_1=23.5 °C");
  EXPECT_EQ(text_of("reg51"), "temperature_2=24.1 °C");
  EXPECT_EQ(text_of("reg25"), "humidity_1=45.6 %");
  EXPECT_EQ(text_of("reg54"), "humidity_2=47.8 %");
  EXPECT_EQ(text_of("reg26"), "temperature_1_high_limit=30.0 °C");
  EXPECT_EQ(text_of("reg56"), "temperature_2_low_limit=5.0 °C");
  EXPECT_EQ(text_of("reg57"), "humidity_2_high_limit=80.0 %");
  EXPECT_EQ(text_of("reg3_4"), "running_time=100000 s");
  EXPECT_EQ(text_of("reg76_77"), "events=12");
  EXPECT_EQ(text_of("reg1"), "sensors=2");
  EXPECT_EQ(text_of("smoke_alarm"), "smoke_input=0");
  EXPECT_EQ(text_of("smoke2_alarm"), "smoke_2_input=0");
  EXPECT_EQ(map.find("reg76_77")->metric, "tq8240r_events_total");
  // -5.0 °C as the unit sends it.
  std::vector<uint8_t> cold = default_image_record();
  const MappedField& t1 = *map.find("reg22");
  // -5.0 at a scale of 0.1 is raw -50, which is 0xFFCE in 16 bits, low byte first.
  cold[t1.field.offset] = 0xCE;
  cold[t1.field.offset + 1] = 0xFF;
  const auto cold_values = map.apply(cold.data());
  EXPECT_EQ(znehost::named_text(t1, cold_values[static_cast<std::size_t>(map.index_of(t1.field))]),
            "temperature_1=-5.0 °C");
}

// Every tq8240r_ metric the dashboard queries is one the sample map makes (or the alarms), so
// that the dashboard and the map cannot drift apart.
TEST(FieldMap, DashboardQueriesOnlyMetricsOfTheSampleMap) {
  const FieldMap map = znehost::read_field_map(kSampleMap);
  // The alarm metric does not come from a map entry, so it has to be put in by hand.
  std::set<std::string> metrics = {"tq8240r_alarm"};
  for (const MappedField& e : map.entries()) {
    metrics.insert(e.metric);
  }
  jsonfile::Document dashboard;
  std::string error;
  ASSERT_TRUE(jsonfile::read(std::string(TQ_SOURCE_DIR) + "/deploy/grafana/zne-host.json",
                             {1024 * 1024, 64}, dashboard, error))
      << error;
  std::size_t queried = 0;
  std::set<std::string> seen;
  // Greedy, so a match runs to the first character that cannot be in a name: tq8240r_events_total
  // is compared whole, and a label part in braces is left off.
  const std::regex metric("tq8240r_[A-Za-z0-9_]+");
  for (const Json::Value& panel : dashboard.root["panels"]) {
    // A panel without targets gives a null value here, which JsonCpp iterates zero times.
    for (const Json::Value& target : panel["targets"]) {
      // Has to be a named string: the regex iterator keeps positions inside it, which would dangle
      // if asString() were passed directly.
      const std::string expr = target["expr"].asString();
      for (std::sregex_iterator it(expr.begin(), expr.end(), metric), end; it != end; ++it) {
        EXPECT_EQ(metrics.count(it->str()), 1u) << it->str() << " in " << expr;
        seen.insert(it->str());
        ++queried;
      }
    }
  }
  // Guards against an empty pass: with no panels or no matches, the loop above would have checked
  // nothing.
  EXPECT_GE(queried, 8u);
  for (const char* m :
       {"tq8240r_temperature_1_celsius", "tq8240r_humidity_1_percent", "tq8240r_alarm"}) {
    EXPECT_EQ(seen.count(m), 1u) << m << " is on no panel";
  }
}

// ---------------------------------------------------------------------------------------------
// The map as the command line and the config take it.

TEST(FieldMap, ConfigTakesAMapForAllDevicesOrItsOwn) {
  const TempDir dir;
  dir.write("own.json", R"({"reg51": {"name": "t2"}})");
  const auto no_settings = [](const std::string&) { return Json::Value(); };
  // site.json is never written. Its path only gives the directory in which "own.json" is looked up
  // and the name used in messages.
  const auto specs = znehost::read_config_text(
                         R"({"fields": {"reg22": {"name": "t1"}},
          "devices": [{"id": 1}, {"id": 2, "fields": "own.json"}, {"id": 3}]})",
                         dir.file("site.json"), no_settings)
                         .devices;
  ASSERT_EQ(specs.size(), 3u);
  // Fatal, because the lines below follow these pointers.
  ASSERT_TRUE(specs[0].fields && specs[1].fields && specs[2].fields);
  EXPECT_EQ(specs[0].fields, specs[2].fields);  // one map shared
  EXPECT_NE(specs[0].fields->find("reg22"), nullptr);
  // A device's own map replaces the shared one and is not merged with it: reg22 is gone for device
  // 2.
  EXPECT_EQ(specs[1].fields->find("reg22"), nullptr);
  EXPECT_NE(specs[1].fields->find("reg51"), nullptr);

  const auto none =
      znehost::read_config_text(R"({"devices": [{"id": 1}]})", dir.file("a.json"), no_settings)
          .devices;
  // With no map in the config the pointer is null, so users of a device's spec must test it first.
  EXPECT_EQ(none[0].fields, nullptr);

  struct Case {
    const char* config;
    const char* message;
  };
  // A fault inside a map written in the config is placed at the start of that map, column 25 here,
  // and the text names the field. A map in a file of its own is reported under that file's name
  // instead.
  const Case bad[] = {
      {R"({"fields": 3, "devices": [{}]})",
       "config @/s.json:1:12: fields: must be an object or a file name"},
      {R"({"devices": [{"fields": {"reg22": {"name": "t", "type": "float32"}}}]})",
       "config @/s.json:1:25: devices[0].fields: reg22: type float32 is wider than the field (2 "
       "bytes)"},
      {R"({"devices": [{"fields": "missing.json"}]})",
       "fields @/missing.json: cannot open: No such file or directory"},
  };
  for (const Case& c : bad) {
    try {
      znehost::read_config_text(c.config, dir.file("s.json"), no_settings);
      ADD_FAILURE() << "taken: " << c.config;
    } catch (const HostError& e) {
      std::string message = e.what();
      // This prefix includes the closing slash, hence the "@/" put in its place.
      const std::string base = dir.file("");
      if (message.find(base) != std::string::npos) {
        message.replace(message.find(base), base.size(), "@/");
      }
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(e.exit_code(), znehost::kExitUsage);
    }
  }
}

TEST(FieldMap, EveryCommandRefusesABadMapWithStatus2) {
  const TempDir dir;
  const std::string bad =
      dir.write("bad.json", "{\"reg22\": {\"name\": \"t\", \"unit\": \"feet\"}}");
  const std::string good = dir.write("good.json", read_file(kSampleMap));
  // Two hex digits per byte, as decode takes a record on its command line.
  const std::string record(znehost::kRecordSize * 2, '0');
  // Not created: the bad map must be reported before the missing database is noticed.
  const std::string db = dir.file("none.db");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Each case keeps the map's path as its third argument; the check of the message below relies on
  // args[2].
  const Case cases[] = {
      {{"run", "--fields", bad, "--rounds", "1"}, 2},
      {{"decode", "--fields", bad, record}, 2},
      {{"history", "--fields", bad, "--db", db}, 2},
      {{"decode", "--fields", good, record}, 0},
  };
  for (const Case& c : cases) {
    Process p(c.args);
    const int status = p.finish(kLimit);
    std::string line;
    for (const auto& a : c.args) {
      line += a + " ";
    }
    EXPECT_EQ(status, c.status) << line << "\n" << p.err();
    if (c.status == 2 && c.args[2] == bad) {
      // Compared whole, so any further line on standard error fails the test. Column 33 is where
      // "feet" starts.
      EXPECT_EQ(p.err(), "zne-host: fields " + bad +
                             ":1:33: reg22: unknown unit \"feet\" (celsius, percent, ratio, "
                             "seconds, volts, amperes, watts, joules, hertz, pascals, meters, "
                             "bytes)\n")
          << line;
    }
  }
  // site.json does not exist here either, so the message shows that the two options are refused
  // together before the config is opened.
  Process with_config({"run", "--fields", good, "--config", dir.file("site.json")});
  with_config.finish(kLimit);
  EXPECT_EQ(with_config.err(),
            "zne-host: --fields cannot be combined with --config (set it in the config file)\n");
}
