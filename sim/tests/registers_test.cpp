// Register images from JSON files: both forms, and every way a file can be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <string>

#include "tqsim/simulator.h"

namespace {

// Texts are written to a temporary file and loaded with tqsim::load_registers, then the resulting
// image or the exact error line is checked. The fixture gives each test a file of its own and
// fills the image with 0x7777, so a register the loader did not touch can be told from one set to
// 0. LoadRegistersRefuses reuses the fixture for a table of bad files. The last test needs no file
// and checks the built-in default image.
class LoadRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name contains a slash, as in "WithOneLineNamingFileAndPlace/empty",
    // which would otherwise point into a directory that does not exist.
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
    // The process id keeps test processes that run at the same time off each other's files.
    path_ =
        ::testing::TempDir() + "tqsim_registers_" + std::to_string(getpid()) + "_" + name + ".json";
    opts_.registers.fill(0x7777);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() reads it. Truncating lets one test write several texts in turn.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  // opts_ is not reset between calls, so a second load in the same test starts from the image the
  // first one left.
  bool load(const std::string& text) {
    write(text);
    return tqsim::load_registers(path_, opts_, error_);
  }

  std::string path_;
  tqsim::Options opts_;
  std::string error_;
};

TEST_F(LoadRegisters, ObjectSetsTheNamedRegistersOnly) {
  // Covers both ends of the register range and of the value range. Writing 0 to register 0 must
  // replace the 0x7777 there.
  ASSERT_TRUE(load(R"({"registers": {"71": 1, "22": 43981, "0": 0, "160": 65535}})")) << error_;
  tqsim::Registers want{};
  want.fill(0x7777);
  want[71] = 1;
  want[22] = 43981;
  want[0] = 0;
  want[160] = 65535;
  EXPECT_EQ(opts_.registers, want);
}

TEST_F(LoadRegisters, ArraySetsRegistersFromZero) {
  ASSERT_TRUE(load(R"({"registers": [10, 11, 12]})")) << error_;
  EXPECT_EQ(opts_.registers[0], 10);
  EXPECT_EQ(opts_.registers[1], 11);
  EXPECT_EQ(opts_.registers[2], 12);
  // An array shorter than the unit leaves the remaining registers alone and does not clear them.
  EXPECT_EQ(opts_.registers[3], 0x7777);

  // The longest array allowed: 161 values, 1000 to 1160, one for each register.
  std::string all = R"({"registers": [)";
  for (int i = 0; i < 161; ++i) {
    all += (i ? "," : "") + std::to_string(1000 + i);
  }
  ASSERT_TRUE(load(all + "]}")) << error_;
  EXPECT_EQ(opts_.registers[0], 1000);
  EXPECT_EQ(opts_.registers[160], 1160);
}

struct BadFile {
  const char* name;
  std::string text;
  const char* error;  // what follows the path in the error
};

// A register file whose array holds `n` zeros.
std::string array_of_zeros(int n) {
  std::string text = R"({"registers": [)";
  for (int i = 0; i < n; ++i) {
    // JSON allows no trailing comma, so the comma goes before each element but the first: n = 3
    // gives [0,0,0].
    text += (i ? ",0" : "0");
  }
  return text + "]}";
}

class LoadRegistersRefuses : public LoadRegisters, public ::testing::WithParamInterface<BadFile> {};

TEST_P(LoadRegistersRefuses, WithOneLineNamingFileAndPlace) {
  const BadFile& c = GetParam();
  // Some cases hold good values ahead of the bad one: in arrayValue, 1 and 2 are valid before
  // 70000 is met. Comparing with this copy shows that none of them was stored.
  const tqsim::Registers before = opts_.registers;
  EXPECT_FALSE(load(c.text));
  // For a bad key the position is that of its value, which is why the longer key "161" gives
  // column 12 where "ab" gives 11.
  EXPECT_EQ(error_, path_ + c.error);
  EXPECT_EQ(opts_.registers, before) << "a refused file must leave the image as it was";
}

// The multi-line texts put the fault on line 3, column 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRegistersRefuses,
    ::testing::Values(
        BadFile{"valueTooLarge", "{\n  \"registers\": {\n    \"22\": 65536\n  }\n}\n",
                ":3:11: register 22: value 65536 is not an integer 0..65535"},
        BadFile{"valueNegative", "{\n  \"registers\": {\n    \"22\": -1\n  }\n}\n",
                ":3:11: register 22: value -1 is not an integer 0..65535"},
        BadFile{"valueFraction", "{\n  \"registers\": {\n    \"22\": 1.5\n  }\n}\n",
                ":3:11: register 22: value 1.5 is not an integer 0..65535"},
        BadFile{"valueString", "{\n  \"registers\": {\n    \"22\": \"7\"\n  }\n}\n",
                ":3:11: register 22: value \"7\" is not an integer 0..65535"},
        BadFile{"keyNotNumber", "{\n  \"registers\": {\n    \"ab\": 1\n  }\n}\n",
                ":3:11: register \"ab\" is not a number 0..160"},
        BadFile{"keyTooLarge", "{\n  \"registers\": {\n    \"161\": 1\n  }\n}\n",
                ":3:12: register \"161\" is not a number 0..160"},
        BadFile{"keyHex", "{\n  \"registers\": {\n    \"0x1\": 1\n  }\n}\n",
                ":3:12: register \"0x1\" is not a number 0..160"},
        BadFile{"arrayValue", "{\"registers\": [1, 2,\n 70000]}",
                ":2:2: register 2: value 70000 is not an integer 0..65535"},
        BadFile{"syntax", "{\n  \"registers\": {\n    \"22\" 5\n  }\n}\n",
                ":3:10: Missing ':' after object member name"},
        BadFile{"duplicateKey", "{\"registers\": {\"1\": 1,\n \"1\": 2}}",
                ":2:2: Duplicate key: '1'"},
        BadFile{"trailingText", "{\"registers\": {}}\nx",
                ":2:1: Extra non-whitespace after JSON value."},
        BadFile{"empty", "", ":1:1: Syntax error: value, object or array expected."},
        BadFile{"rootArray", "[1, 2]", ":1:1: expected an object with \"registers\""},
        BadFile{"rootObjectWithout", "{}", ":1:1: no \"registers\" member"},
        BadFile{"unknownMember", "{\"registers\": {},\n \"regsiters\": {}}",
                ":2:15: unknown member \"regsiters\" (only \"registers\" is read)"},
        BadFile{"registersNumber", "{\"registers\": 5}",
                ":1:15: \"registers\" must be an object of register to value or an array of "
                "values"},
        BadFile{"arrayLongerThanTheUnit", array_of_zeros(162),
                ":1:15: \"registers\" has 162 values, the unit has 161"}),
    [](const ::testing::TestParamInfo<BadFile>& param_info) { return param_info.param.name; });

// Nesting deeper than any register file is refused where it begins, before the parser recurses
// into it; what is not deeper is left to the parser and the checks of the form.
TEST_F(LoadRegisters, RefusesDeepNestingWithItsPlace) {
  // The object, the "registers" array and 30 more brackets make 32 levels, the deepest allowed.
  // The first bracket on the next line is level 33, hence the place 2:1.
  const std::string deep = "{\"registers\": [" + std::string(30, '[');
  EXPECT_FALSE(load(deep + "\n" + std::string(100000, '[') + std::string(100030, ']') + "}"));
  EXPECT_EQ(error_, path_ + ":2:1: nested deeper than 32 levels");

  // 32 levels in all: the parser's own message about the value.
  EXPECT_FALSE(load(deep + "1" + std::string(31, ']') + "}"));
  // The quoted value is cut after 40 characters: 30 opening brackets, the 1 and 9 closing ones,
  // then "...".
  EXPECT_EQ(error_, path_ + ":1:16: register 0: value " + std::string(30, '[') + "1" +
                        std::string(9, ']') + "... is not an integer 0..65535");
  // Brackets inside strings do not count.
  EXPECT_FALSE(load("{\"registers\": {\"" + std::string(100, '[') + "\": 1}}"));
  // The file is still refused, since the key is not a register number, but the reason must not be
  // nesting.
  EXPECT_EQ(error_.find("nested"), std::string::npos) << error_;
}

TEST_F(LoadRegisters, RefusesAFileOverOneMebibyteUnread) {
  const std::string form = R"({"registers": {"7": 9}})";
  const std::size_t limit = 1024 * 1024;
  // Spaces after the JSON pad the file to exactly 1048576 bytes, which is still accepted. The load
  // below adds one more byte and must fail on size alone.
  ASSERT_TRUE(load(form + std::string(limit - form.size(), ' '))) << error_;
  EXPECT_EQ(opts_.registers[7], 9);

  EXPECT_FALSE(load(form + std::string(limit - form.size() + 1, ' ')));
  EXPECT_EQ(error_, path_ + ": larger than 1048576 bytes");
}

TEST_F(LoadRegisters, RefusesADirectoryByName) {
  const std::string dir = path_ + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(tqsim::load_registers(dir, opts_, error_));
  // TearDown removes only path_, so the directory is removed here, before the last check.
  rmdir(dir.c_str());
  EXPECT_EQ(error_, dir + ": is a directory, not a regular file");
}

TEST_F(LoadRegisters, MissingFileNamesFileAndReason) {
  const std::string missing = path_ + ".missing";
  EXPECT_FALSE(tqsim::load_registers(missing, opts_, error_));
  EXPECT_EQ(error_, missing + ": cannot open: No such file or directory");
}

// The image served by default: every register that a record field takes has a value of its own
// (a low byte field one that survives the dropped high byte), every alarm input is off, and the
// registers no field takes are 0.
TEST(DefaultRegisters, SetsEveryFieldAndNoAlarm) {
  const tqsim::Registers r = tqsim::default_registers();
  const std::set<std::size_t> alarms = {71, 75, 80, 81, 82, 160};
  std::set<std::size_t> unused = {97, 98, 101, 102, 150, 151};
  // Both ends of each range are included: 10 to 12, 29 to 41 and 58 to 70.
  for (const auto& [first, last] :
       {std::pair<std::size_t, std::size_t>{10, 12}, {29, 41}, {58, 70}}) {
    for (std::size_t n = first; n <= last; ++n) {
      unused.insert(n);
    }
  }
  // Pair fields: registers n and n + 1 read as one 32-bit value.
  std::set<std::size_t> pairs = {3, 5, 7, 76, 78, 83, 85, 87, 93, 95, 99, 156, 158};
  // The set holds the first register of each pair: 103, 105 and so on to 113 cover registers 103
  // to 114.
  for (std::size_t n = 103; n <= 113; n += 2) {
    pairs.insert(n);
  }
  for (std::size_t n = 130; n <= 148; n += 2) {
    pairs.insert(n);
  }
  for (std::size_t n = 0; n < r.size(); ++n) {
    SCOPED_TRACE("register " + std::to_string(n));
    if (alarms.count(n) != 0 || unused.count(n) != 0) {
      EXPECT_EQ(r[n], 0);
    } else if (pairs.count(n) != 0) {
      // One half of a pair may be 0 as long as the 32-bit value is not. The extra ++n then skips
      // the second half: after the pair at 3, the loop goes on at 5.
      EXPECT_NE(r[n] | r[n + 1], 0);
      ++n;
    } else {
      // Tests the low byte alone, so a value like 0x0100 would fail: a byte field would read it as
      // 0.
      EXPECT_NE(r[n] & 0xFF, 0);
    }
  }
}

}  // namespace
