// The device's reading of its settings document: the record's device id, the mode, and in mode 3
// the display names and alarm identities of the signals under "thresholdSetting", with the lines
// it writes on the way; then the framework's part, whose result is returned.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "support/device_fixture.h"
#include "support/stdout_capture.h"

using testing_support::DeviceUnderTest;
using testing_support::StdoutCapture;
using namespace std::string_literals;

namespace {

constexpr uint32_t kDeviceId = 7;

// The settings document written as JSON text. A document that does not parse fails the test.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "bad JSON in the test: " << text << ": " << errors;
  }
  return value;
}

// Names the instances of a table after the `name` field of their case.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

struct Outcome {
  int result = 0;
  std::string out;  // everything written to std::cout during the call
};

// A device with id 7 on a recording controller, and the call under test with std::cout captured.
class SettingsTest : public ::testing::Test {
 protected:
  Outcome init(const std::string& document) {
    const Json::Value settings = parse(document);
    Outcome o;
    StdoutCapture capture;
    o.result = t.dev->InitSetting(settings);
    o.out = capture.text();
    return o;
  }

  // The framework's InitSetting was reached exactly once, and nothing else was called.
  void expect_framework_called_once() const {
    EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"init_setting"});
  }

  void expect_no_signal_entries() const {
    EXPECT_TRUE(t.dev->alarm_ids_.empty());
    EXPECT_TRUE(t.dev->signal_names_.empty());
    EXPECT_TRUE(t.dev->alarm_levels_.empty());
    EXPECT_TRUE(t.dev->threshold_values_.empty());
  }

  DeviceUnderTest t{kDeviceId};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record's device id and the framework's part.

TEST_F(SettingsTest, EmptyDocumentCopiesDeviceIdWritesNothingAndReturnsFrameworkResult) {
  t.dev->data_id_ = 0x01020304;  // every byte differs, so a short or misplaced copy shows
  t.controller->init_setting_result = 5;
  const Outcome o = init("{}");
  EXPECT_EQ(o.result, 5);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(t.dev->b_mode_, 1);
  const std::vector<uint8_t> record = t.record_bytes();
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  expect_framework_called_once();
  expect_no_signal_entries();
}

TEST_F(SettingsTest, FrameworkRunsLastAfterEveryLineAndTheDeviceId) {
  t.controller->init_setting_result = 9;
  std::string written_before;
  uint32_t dev_id_before = 0;
  std::map<std::string, std::string> ids_before;
  StdoutCapture capture;
  t.controller->on_init_setting = [&](ZNEVDevice& d) {
    written_before = capture.text();
    auto& dev = dynamic_cast<TQ8240R&>(d);
    dev_id_before = dev.data_.dev_id;
    ids_before = dev.alarm_ids_;
  };
  const int result = t.dev->InitSetting(parse(R"({
    "appSetting": {"b_mode": "3"},
    "thresholdSetting": {"s": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})"));
  const std::string written = capture.text();

  EXPECT_EQ(result, 9);
  EXPECT_EQ(written,
            "InitSetting 7 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here s\n"
            "mobile:s:a;b;c; level:0 value:0\n");
  EXPECT_EQ(written_before, written) << "the framework ran before the device had finished";
  EXPECT_EQ(dev_id_before, kDeviceId);
  EXPECT_EQ(ids_before, (std::map<std::string, std::string>{{"s", "a;b;c;"}}));
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// Documents of the wrong shape: nothing is read, nothing throws, the framework still runs. In
// mode 3 the device still writes "here 1", then finds no "thresholdSetting".

struct ShapeCase {
  const char* name;
  const char* document;
};

class InitSettingShape : public SettingsTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(InitSettingShape, ReadsNothingAndNeverThrows) {
  for (const int mode : {1, 3}) {
    SCOPED_TRACE("b_mode_ before the call: " + std::to_string(mode));
    t.controller->clear();
    t.controller->init_setting_result = 4;
    t.dev->data_.dev_id = 0;
    t.dev->b_mode_ = mode;
    Outcome o;
    EXPECT_NO_THROW(o = init(GetParam().document));
    EXPECT_EQ(o.result, 4);
    EXPECT_EQ(o.out, mode == 3 ? "here 1\n" : "");
    EXPECT_EQ(t.dev->b_mode_, mode);
    EXPECT_EQ(t.dev->data_.dev_id, kDeviceId);
    expect_framework_called_once();
    expect_no_signal_entries();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, InitSettingShape,
    ::testing::Values(ShapeCase{"Null", "null"}, ShapeCase{"EmptyObject", "{}"},
                      ShapeCase{"AppSettingString", R"({"appSetting": "3"})"},
                      ShapeCase{"AppSettingArray", R"({"appSetting": [{"b_mode": "3"}]})"},
                      ShapeCase{"AppSettingNumber", R"({"appSetting": 3})"},
                      ShapeCase{"AppSettingNull", R"({"appSetting": null})"},
                      ShapeCase{"AppSettingWithoutBMode", R"({"appSetting": {"mode": "3"}})"},
                      ShapeCase{
                          "DocumentArray",
                          R"([{"appSetting": {"b_mode": "3"}, "thresholdSetting": {"a": {}}}])"},
                      ShapeCase{"DocumentString", R"("appSetting")"},
                      ShapeCase{"DocumentNumber", "3"}, ShapeCase{"DocumentBoolean", "true"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// "b_mode": its text read as atoi() reads it, clamped to int's range. The device starts in mode 2
// here, so that a value left unchanged is told apart from one reset to the default.

struct BModeCase {
  const char* name;
  const char* b_mode;  // JSON text of the value
  int expected;
  const char* out;
};

class InitSettingBMode : public SettingsTest, public ::testing::WithParamInterface<BModeCase> {};

TEST_P(InitSettingBMode, SetsModeFromTheValuesText) {
  t.dev->b_mode_ = 2;
  const Outcome o = init(std::string(R"({"appSetting": {"b_mode": )") + GetParam().b_mode + "}}");
  EXPECT_EQ(t.dev->b_mode_, GetParam().expected);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(o.result, 1);
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Values, InitSettingBMode,
    ::testing::Values(
        BModeCase{"String3", R"("3")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Number3", "3", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Null", "null", 2, ""},
        BModeCase{"Letters", R"("abc")", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"EmptyString", R"("")", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"DigitsThenLetters", R"("3abc")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"LeadingSpaces", R"("  3")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Negative", R"("-3")", -3, "InitSetting 7 b_mode_:-3\n"},
        BModeCase{"NegativeNumber", "-3", -3, "InitSetting 7 b_mode_:-3\n"},
        BModeCase{"PlusSign", R"("+7")", 7, "InitSetting 7 b_mode_:7\n"},
        BModeCase{"TabNewlineSpace", R"("\t\n 5")", 5, "InitSetting 7 b_mode_:5\n"},
        BModeCase{"HugePositive", R"("99999999999999999999")", INT_MAX,
                  "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"HugeNegative", R"("-99999999999999999999")", INT_MIN,
                  "InitSetting 7 b_mode_:-2147483648\n"},
        BModeCase{"IntMax", R"("2147483647")", INT_MAX, "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"IntMin", R"("-2147483648")", INT_MIN, "InitSetting 7 b_mode_:-2147483648\n"},
        BModeCase{"JustAboveIntMax", R"("2147483648")", INT_MAX,
                  "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"WideIntegerNumber", "4294967299", INT_MAX, "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"Real", "3.7", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"True", "true", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"False", "false", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"Array", "[3]", 2, ""}, BModeCase{"EmptyArray", "[]", 2, ""},
        BModeCase{"Object", R"({"b_mode": 3})", 2, ""}),
    CaseName());

// The mode persists between calls: a later document without "appSetting" reads the signals
// again, and one that leaves mode 3 stops reading them.
TEST_F(SettingsTest, ModeThreeFromAnEarlierCallKeepsReadingSignals) {
  init(R"({"appSetting": {"b_mode": "3"}})");
  ASSERT_EQ(t.dev->b_mode_, 3);
  t.controller->clear();

  Outcome o =
      init(R"({"thresholdSetting": {"t": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}}})");
  EXPECT_EQ(o.out,
            "here 1\n"
            "here 2\n"
            "here t\n"
            "mobile:t:1;2;3; level:0 value:0\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"t", "1;2;3;"}}));
  expect_framework_called_once();

  t.controller->clear();
  o = init(R"({"appSetting": {"b_mode": 1},
               "thresholdSetting": {"u": {"NMAlarmID": "4", "ID": "5", "SignalNumber": "6"}}})");
  EXPECT_EQ(o.out, "InitSetting 7 b_mode_:1\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"t", "1;2;3;"}}));
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// "thresholdSetting" in mode 3 without members to visit: present unless absent or null, and only
// an object has members.

struct ThresholdCase {
  const char* name;
  const char* document;
  const char* out;
};

class InitSettingThreshold : public SettingsTest,
                             public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(InitSettingThreshold, WritesOnlyTheMarkersAndAddsNoEntries) {
  t.dev->b_mode_ = 3;
  const Outcome o = init(GetParam().document);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(t.dev->b_mode_, 3);
  expect_no_signal_entries();
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, InitSettingThreshold,
    ::testing::Values(
        ThresholdCase{"Absent", R"({"appSetting": {}})", "here 1\n"},
        ThresholdCase{"Null", R"({"thresholdSetting": null})", "here 1\n"},
        ThresholdCase{"EmptyObject", R"({"thresholdSetting": {}})", "here 1\nhere 2\n"},
        ThresholdCase{"String", R"({"thresholdSetting": "a"})", "here 1\nhere 2\n"},
        ThresholdCase{"Number", R"({"thresholdSetting": 0})", "here 1\nhere 2\n"},
        ThresholdCase{"False", R"({"thresholdSetting": false})", "here 1\nhere 2\n"},
        ThresholdCase{"EmptyArray", R"({"thresholdSetting": []})", "here 1\nhere 2\n"},
        ThresholdCase{
            "ArrayOfSignals",
            R"({"thresholdSetting": [{"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}]})",
            "here 1\nhere 2\n"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// One signal "k" in mode 3: its identity built from NMAlarmID, ID and SignalNumber, a line for
// each part that has no text, and the summary line.

struct IdentityCase {
  const char* name;
  const char* signal;    // JSON text of thresholdSetting.k
  const char* out;       // what follows "here 1", "here 2"
  const char* identity;  // alarm_ids_["k"]; nullptr when the signal is skipped
};

class InitSettingIdentity : public SettingsTest,
                            public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(InitSettingIdentity, BuildsIdentityAndWritesItsLines) {
  const IdentityCase& c = GetParam();
  t.dev->b_mode_ = 3;
  const Outcome o = init(std::string(R"({"thresholdSetting": {"k": )") + c.signal + "}}");
  EXPECT_EQ(o.out, std::string("here 1\nhere 2\n") + c.out);
  if (c.identity != nullptr) {
    EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"k", c.identity}}));
    EXPECT_EQ(t.dev->alarm_levels_, (std::map<std::string, int>{{"k", 0}}));
    EXPECT_EQ(t.dev->threshold_values_, (std::map<std::string, float>{{"k", 0.0f}}));
  } else {
    expect_no_signal_entries();
  }
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InitSettingIdentity,
    ::testing::Values(
        IdentityCase{"AllStrings", R"({"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"})",
                     "here k\nmobile:k:a;b;c; level:0 value:0\n", "a;b;c;"},
        IdentityCase{"NoParts", "{}",
                     "here k\n"
                     "7 NMAlarmID is missing\n"
                     "7 ID is missing\n"
                     "7 SignalNumber is missing\n"
                     "mobile:k:;;; level:0 value:0\n",
                     ";;;"},
        IdentityCase{"NullParts", R"({"NMAlarmID": null, "ID": null, "SignalNumber": null})",
                     "here k\n"
                     "7 NMAlarmID is missing\n"
                     "7 ID is missing\n"
                     "7 SignalNumber is missing\n"
                     "mobile:k:;;; level:0 value:0\n",
                     ";;;"},
        IdentityCase{"Numbers", R"({"NMAlarmID": 12, "ID": -4, "SignalNumber": 0})",
                     "here k\nmobile:k:12;-4;0; level:0 value:0\n", "12;-4;0;"},
        IdentityCase{"Booleans", R"({"NMAlarmID": true, "ID": false, "SignalNumber": "c"})",
                     "here k\nmobile:k:true;false;c; level:0 value:0\n", "true;false;c;"},
        IdentityCase{"EmptyStrings", R"({"NMAlarmID": "", "ID": "", "SignalNumber": ""})",
                     "here k\nmobile:k:;;; level:0 value:0\n", ";;;"},
        IdentityCase{"ArrayPart", R"({"NMAlarmID": ["x"], "ID": "b", "SignalNumber": "c"})",
                     "here k\n7 NMAlarmID is missing\nmobile:k:;b;c; level:0 value:0\n", ";b;c;"},
        IdentityCase{"ObjectPart", R"({"NMAlarmID": "a", "ID": {"x": 1}, "SignalNumber": "c"})",
                     "here k\n7 ID is missing\nmobile:k:a;;c; level:0 value:0\n", "a;;c;"},
        IdentityCase{"LastPartMissing", R"({"NMAlarmID": "a", "ID": "b"})",
                     "here k\n7 SignalNumber is missing\nmobile:k:a;b;; level:0 value:0\n",
                     "a;b;;"},
        IdentityCase{"SignalString", R"("a;b;c;")", "here k\n", nullptr},
        IdentityCase{"SignalNumber", "5", "here k\n", nullptr},
        IdentityCase{"SignalNull", "null", "here k\n", nullptr},
        IdentityCase{"SignalArray", R"([{"NMAlarmID": "a"}])", "here k\n", nullptr}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Several signals.

TEST_F(SettingsTest, SignalNamesAreTakenWhenPresentAndReplacedByALaterCall) {
  t.dev->b_mode_ = 3;
  init(R"({"thresholdSetting": {
      "a": {"SignalName": "Smoke"}, "b": {}, "c": {"SignalName": 12},
      "d": {"SignalName": null}, "e": {"SignalName": ["x"]}, "f": {"SignalName": true},
      "g": {"SignalName": {"x": "y"}}}})");
  EXPECT_EQ(t.dev->signal_names_,
            (std::map<std::string, std::string>{{"a", "Smoke"}, {"c", "12"}, {"f", "true"}}));

  // A later call replaces a name it gives, and keeps the names it does not mention or omits.
  init(R"({"thresholdSetting": {"a": {"SignalName": "Fire"}, "c": {}, "h": {"SignalName": "H"}}})");
  EXPECT_EQ(t.dev->signal_names_, (std::map<std::string, std::string>{
                                      {"a", "Fire"}, {"c", "12"}, {"f", "true"}, {"h", "H"}}));
}

TEST_F(SettingsTest, SignalsAreVisitedInByteOrderOfTheirNames) {
  t.dev->b_mode_ = 3;
  const Outcome o = init(R"({"thresholdSetting": {
      "b": {"NMAlarmID": "1", "ID": "1", "SignalNumber": "1"},
      "a9": 0, "a10": 0, "B": 0,
      "a": {"NMAlarmID": "2", "ID": "2", "SignalNumber": "2"}}})");
  EXPECT_EQ(o.out,
            "here 1\n"
            "here 2\n"
            "here B\n"
            "here a\n"
            "mobile:a:2;2;2; level:0 value:0\n"
            "here a10\n"
            "here a9\n"
            "here b\n"
            "mobile:b:1;1;1; level:0 value:0\n");
}

TEST_F(SettingsTest, LevelAndValueShowExistingEntriesAndCreateMissingOnes) {
  t.dev->b_mode_ = 3;
  t.dev->alarm_levels_["x"] = 2;
  t.dev->threshold_values_["x"] = 2.5f;
  t.dev->alarm_levels_["y"] = -1;
  t.dev->threshold_values_["y"] = 1234567.0f;
  t.dev->threshold_values_["z"] = 0.1f;  // a value without a level
  const Outcome o = init(R"({"thresholdSetting": {
      "w": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "x": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "y": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "z": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})");
  EXPECT_EQ(o.out,
            "here 1\nhere 2\n"
            "here w\nmobile:w:a;b;c; level:0 value:0\n"
            "here x\nmobile:x:a;b;c; level:2 value:2.5\n"
            "here y\nmobile:y:a;b;c; level:-1 value:1.23457e+06\n"
            "here z\nmobile:z:a;b;c; level:0 value:0.1\n");
  EXPECT_EQ(t.dev->alarm_levels_,
            (std::map<std::string, int>{{"w", 0}, {"x", 2}, {"y", -1}, {"z", 0}}));
  EXPECT_EQ(
      t.dev->threshold_values_,
      (std::map<std::string, float>{{"w", 0.0f}, {"x", 2.5f}, {"y", 1234567.0f}, {"z", 0.1f}}));
}

TEST_F(SettingsTest, LaterCallsAddToTheEntriesOfEarlierOnes) {
  t.dev->b_mode_ = 3;
  init(R"({"thresholdSetting": {
      "a": {"NMAlarmID": "a1", "ID": "a2", "SignalNumber": "a3", "SignalName": "A"},
      "b": {"NMAlarmID": "b1", "ID": "b2", "SignalNumber": "b3"}}})");
  t.controller->clear();
  const Outcome o = init(R"({"thresholdSetting": {
      "b": {"ID": "B2"},
      "c": {"NMAlarmID": "c1", "ID": "c2", "SignalNumber": "c3", "SignalName": "C"}}})");
  EXPECT_EQ(o.out,
            "here 1\nhere 2\n"
            "here b\n7 NMAlarmID is missing\n7 SignalNumber is missing\n"
            "mobile:b:;B2;; level:0 value:0\n"
            "here c\nmobile:c:c1;c2;c3; level:0 value:0\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{
                                   {"a", "a1;a2;a3;"}, {"b", ";B2;;"}, {"c", "c1;c2;c3;"}}));
  EXPECT_EQ(t.dev->signal_names_, (std::map<std::string, std::string>{{"a", "A"}, {"c", "C"}}));
  EXPECT_EQ(t.dev->alarm_levels_.size(), 3u);
  EXPECT_EQ(t.dev->threshold_values_.size(), 3u);
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// The integer reader on its own, held against the C library. Where the number at the start of a
// text fits an int, the reader must give what atoi() gives; atoi() is undefined elsewhere, and
// only there does the reader's own promise hold: the value clamped toward the number's sign.

namespace {

// What the C library says of the number at the start of `text`: whether it fits an int, and the
// value the reader must give. strtoll() reads the same number atoi() does (the same white space,
// sign and digits) and tells whether it fits: it reports ERANGE beyond long long, and its value
// says whether it lies within int.
struct LibraryReading {
  bool fits;
  int value;  // atoi()'s when the number fits, otherwise the clamp toward its sign
};

LibraryReading library_reading(const std::string& text) {
  errno = 0;
  const long long wide = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != ERANGE && wide >= INT_MIN && wide <= INT_MAX) {
    return {true, std::atoi(text.c_str())};
  }
  return {false, wide < 0 ? INT_MIN : INT_MAX};
}

// `text` with every byte outside printable ASCII written as <NN> in hex.
std::string shown(const std::string& text) {
  std::ostringstream out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '<') {
      out << ch;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out << '<' << kHex[c >> 4] << kHex[c & 0xF] << '>';
    }
  }
  return out.str();
}

// Checks the reader on every text; counts the texts whose number fits and those clamped.
void expect_reader_agrees(const std::vector<std::string>& texts, std::size_t& fitting,
                          std::size_t& clamped) {
  std::size_t wrong = 0;
  for (const std::string& text : texts) {
    const int got = uni_data::parse_int_prefix(text);
    const LibraryReading expected = library_reading(text);
    ++(expected.fits ? fitting : clamped);
    if (got != expected.value && ++wrong <= 10) {
      ADD_FAILURE() << "text \"" << shown(text) << "\": read as " << got << ", expected "
                    << expected.value << (expected.fits ? " (atoi)" : " (clamped)");
    }
  }
  EXPECT_EQ(wrong, 0u) << "texts read wrongly, of " << texts.size();
}

}  // namespace

TEST(ParseIntPrefix, ReadsTheseTextsAsAtoiDoesOrClampsWhereItIsUndefined) {
  std::vector<std::string> texts;
  const auto add = [&texts](std::initializer_list<std::string> more) {
    texts.insert(texts.end(), more);
  };
  // No number, and a number followed by other bytes.
  add({""s, "   "s, "abc"s, "-"s, "+"s, ".5"s, "0x1A"s, "1e5"s, "3.7"s, "3abc"s, "3 4"s});
  // White space, and bytes that are not. Octal escapes take three digits: "\0165" is 016, '5'.
  add({"  3"s, "\t\n\v\f\r 5"s, "\b5"s, "\0165"s, "\2405"s, "\0345"s, "  -12x34"s});
  add({"\0005"s, " \0005"s, "4\0002"s});
  // Signs and leading zeros.
  add({"-3"s, "+7"s, "-0"s, "+0"s, "007"s, "+-3"s, "--3"s, "- 3"s, "+ 3"s});
  add({"0000000000000000000000042"s, "-00000000000000002147483648"s});
  add({"+00000000000000002147483647"s});
  // Around int's limits, and beyond.
  add({"2147483647"s, "2147483648"s, "2147483650"s, "-2147483647"s, "-2147483648"s});
  add({"-2147483649"s, "4294967295"s, "4294967296"s, "4294967299"s});
  add({"9223372036854775807"s, "9223372036854775808"s, "-9223372036854775808"s});
  add({"-9223372036854775809"s, "99999999999999999999"s, "-99999999999999999999"s});
  add({std::string(400, '9'), "-" + std::string(400, '9')});
  std::size_t fitting = 0, clamped = 0;
  expect_reader_agrees(texts, fitting, clamped);
  EXPECT_GT(fitting, 0u);
  EXPECT_GT(clamped, 0u);
}

// Every combination of a lead (white space, or a byte that is not), a sign, a run of digits and a
// tail: digit runs of every length from 1 to 24 in several patterns, with and without leading
// zeros, and the numbers on both sides of int's and long long's limits.
TEST(ParseIntPrefix, AgreesWithAtoiOverASweepOfTexts) {
  const std::vector<std::string> leads = {"",     " ",           "\t", "\n",   "\v",    "\f",
                                          "\r",   " \t\n\v\f\r", "\b", "\x0e", "\x1f",  "\x7f",
                                          "\x85", "\xa0",        "x",  "0x",   "\000"s, " \000 "s};
  const std::vector<std::string> signs = {"", "+", "-", "+-", "-+", "--", "++", "- ", "+ "};
  // Digit runs: none, zero, and both sides of the limits of int, unsigned, long long and
  // unsigned long long.
  std::vector<std::string> digits = {"", "0"};
  for (const unsigned long long limit : {2147483647ull, 4294967295ull, 9223372036854775807ull}) {
    for (const unsigned long long near : {limit - 1, limit, limit + 1, limit + 2})
      digits.push_back(std::to_string(near));
  }
  digits.push_back("18446744073709551615");
  digits.push_back("18446744073709551616");
  const std::string patterns[] = {"1234567890", "9876543210", "9999999999", "1000000000"};
  for (std::size_t length = 1; length <= 24; ++length) {
    for (const std::string& pattern : patterns) {
      std::string run;
      for (std::size_t i = 0; i < length; ++i)
        run += pattern[i % pattern.size()];
      digits.push_back(run);
    }
  }
  for (std::size_t zeros : {1u, 12u}) {
    const std::size_t count = digits.size();
    for (std::size_t i = 0; i < count; ++i)
      digits.push_back(std::string(zeros, '0') + digits[i]);
  }
  const std::vector<std::string> tails = {"", "x", " 5", ".9", "e9", "-1", "\0007"s};

  std::vector<std::string> texts;
  for (const std::string& lead : leads)
    for (const std::string& sign : signs)
      for (const std::string& run : digits)
        for (const std::string& tail : tails)
          texts.push_back(lead + sign + run + tail);
  std::size_t fitting = 0, clamped = 0;
  expect_reader_agrees(texts, fitting, clamped);
  RecordProperty("texts", static_cast<int>(texts.size()));
  EXPECT_GT(fitting, texts.size() / 2) << "most texts hold a number that fits";
  EXPECT_GT(clamped, 1000u) << "and many one beyond int";
}
