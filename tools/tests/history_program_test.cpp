// The history as a user meets it through the real program: files of the first schema converted
// on first use, pruning while a poller runs, a file deleted under a running host, and the read
// side (`history`, `decode`) with hostile or broken files, filters, CSV and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "storage_support.h"
#include "support.h"

using host_testing::count_events;
using host_testing::of;
using host_testing::parse_jsonl;
using host_testing::Process;
using host_testing::TempDir;
using storage_testing::OtherConnection;
using storage_testing::query;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLimit{10000};
// The simulator's sample field map.
constexpr const char* kSampleMap = TQ_SOURCE_DIR "/deploy/fields/tq8240r-sim.json";

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result run_program(const std::vector<std::string>& args) {
  Process p(args);
  const int status = p.finish(kLimit);
  return {status, p.out(), p.err()};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A history of the current schema with `rounds` records of the built-in simulator, device 3.
std::string made_history(TempDir& dir, int rounds = 1) {
  const std::string db = dir.file("history.db");
  const Result r = run_program({"run", "--id", "3", "--rounds", std::to_string(rounds),
                                "--interval-ms", "0", "--no-interval-floor", "--history", db});
  EXPECT_EQ(r.status, 0) << r.err;
  return db;
}

// The schema of the first version, as the host of that version made it.
constexpr const char* kSchema1 =
    "CREATE TABLE records ("
    "  id INTEGER PRIMARY KEY,"
    "  device INTEGER NOT NULL,"
    "  data_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX records_by_device ON records (device, id);"
    "PRAGMA user_version = 1;";

// The time zone of the test and of every program it starts (POSIX rules: no zone files needed).
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

}  // namespace

// A file of schema 1 is listed as it is (read-only, not converted), then converted in one
// transaction by the first run that writes it: its rows keep their times, to the second, now with
// the UTC offset the local zone had at each, and new rows have milliseconds.
TEST(HistoryProgram, FileOfTheFirstSchemaIsReadThenConvertedKeepingItsRows) {
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TempDir dir;
  const std::string db = dir.file("old.db");
  {
    OtherConnection c(db);
    c.exec(kSchema1);
    c.exec(
        "INSERT INTO records (device, data_id, time, record) VALUES"
        " (7, 5101, '2024-01-02T03:04:05', zeroblob(225)),"
        " (8, 5101, '2024-07-02T03:04:05', randomblob(225))");
  }
  const std::vector<std::string> old_times = {"2024-01-02T03:04:05.000+01:00",
                                              "2024-07-02T03:04:05.000+02:00"};
  const auto times_of = [&](const std::string& out) {
    std::vector<std::string> times;
    for (const Json::Value& r : parse_jsonl(out)) {
      times.push_back(r["time"].asString());
    }
    return times;
  };
  const std::string hex_before = query(db, "SELECT hex(record) FROM records WHERE id = 2")[0];

  const Result before = run_program({"history", "--db", db, "--format", "jsonl"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(times_of(before.out), old_times);
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"1"});

  const Result run = run_program({"run", "--id", "9", "--rounds", "1", "--history", db});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(query(db, "SELECT hex(record) FROM records WHERE id = 2")[0], hex_before);
  EXPECT_EQ(query(db, "SELECT group_concat(device) FROM records"),
            std::vector<std::string>{"7,8,9"});

  const Result after = run_program({"history", "--db", db, "--format", "jsonl"});
  ASSERT_EQ(after.status, 0) << after.err;
  const auto times = times_of(after.out);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(times.begin(), times.begin() + 2), old_times);
  EXPECT_TRUE(std::regex_match(times[2],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << times[2];
}

// A large file of the first schema is converted a transaction at a time while the service
// manager is asked for more time: SIGTERM ends the conversion within a second with every row in
// the file, listed as before, and the next start goes on where it stopped.
TEST(HistoryProgram, ConversionOfALargeFileStopsOnSigtermAndGoesOnAtTheNextStart) {
  LocalZone zone("UTC0");
  TempDir dir;
  const std::string db = dir.file("old.db");
  constexpr int kRows = 400000;
  {
    OtherConnection c(db);
    c.exec(kSchema1);
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kRows) +
           ") INSERT INTO records (device, data_id, time, record)"
           " SELECT 7, 5101, strftime('%Y-%m-%dT%H:%M:%S', 1704067200 + i, 'unixepoch'),"
           " zeroblob(225) FROM n");
  }
  // The service manager's socket, read without waiting.
  const std::string socket_name = dir.file("notify.sock");
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_name.c_str(), socket_name.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", socket_name.c_str(), 1);
  Process p({"run", "--id", "9", "--rounds", "1", "--history", db});
  ::unsetenv("NOTIFY_SOCKET");
  const std::string first = "converting to the current schema: 0 of " + std::to_string(kRows);
  ASSERT_TRUE(p.read_until(
      [&](const std::string&) { return p.err().find(first) != std::string::npos; }, kLimit))
      << p.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a transaction or more done
  p.kill_now(SIGTERM);
  const Clock::time_point sent = Clock::now();
  const int status = p.finish(kLimit);
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  EXPECT_NE(status, 0);
  EXPECT_NE(p.err().find("stopped while converting schema version 1 to 2"), std::string::npos)
      << p.err();
  std::vector<std::string> heard;
  char buffer[256];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
    heard.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "EXTEND_TIMEOUT_USEC=10000000");

  // Stopped half way: every row is in one of the two tables, and listed as it was.
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"1"});
  const int moved = std::stoi(query(db, "SELECT count(*) FROM records_2")[0]);
  const int left = std::stoi(query(db, "SELECT count(*) FROM records")[0]);
  EXPECT_GT(moved, 0);
  EXPECT_GT(left, 0);
  EXPECT_EQ(moved + left, kRows);
  const auto listed = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"history", "--db", db, "--format", "jsonl"};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = run_program(all);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (const Json::Value& v : parse_jsonl(r.out)) {
      rows.push_back(v["row"].asString() + " " + v["time"].asString());
    }
    return rows;
  };
  const std::vector<std::string> ends = {"1 2024-01-01T00:00:01.000+00:00",
                                         "2 2024-01-01T00:00:02.000+00:00"};
  const std::string last = std::to_string(kRows) + " 2024-01-05T15:06:40.000+00:00";
  EXPECT_EQ(listed({"--until", "2024-01-01T00:00:03Z"}), ends);
  EXPECT_EQ(listed({"--last", "1"}), std::vector<std::string>{last});

  const Result again = run_program({"run", "--id", "9", "--rounds", "1", "--history", db});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(query(db,
                  "SELECT count(*) || '|' || min(id) || '|' || max(id) || '|' || count(DISTINCT "
                  "time_ms) FROM records"
                  " WHERE device = 7"),
            (std::vector<std::string>{std::to_string(kRows) + "|1|" + std::to_string(kRows) + "|" +
                                      std::to_string(kRows)}));
  EXPECT_EQ(listed({"--until", "2024-01-01T00:00:03Z"}), ends);
  EXPECT_EQ(listed({"--device", "7", "--last", "1"}), std::vector<std::string>{last});
}

struct ReadCase {
  const char* name;
  const char* sql;                // applied to a history of one row, row 1 of device 3
  std::vector<std::string> args;  // after "history --db FILE"
  int status;
  const char* out;  // a regular expression the output must contain ("" for none)
  const char* err;  // a regular expression standard error must contain ("" for none)
};
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryRead : public ::testing::TestWithParam<ReadCase> {};

// What a file holds is shown, never obeyed: stored text cannot forge a line or reach the
// terminal, ids out of range are refused with the row named, and the filters and CSV columns
// are what they say.
TEST_P(HistoryRead, ShowsWhatIsStoredAndRefusesWhatCannotBe) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string db = made_history(dir);
  OtherConnection(db).exec(c.sql);
  std::vector<std::string> args = {"history", "--db", db};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = run_program(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << r.out.substr(0, 600);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
  // Nothing in the output starts a line that the program did not write.
  EXPECT_EQ(r.out.find("\nrow 99"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRead,
    ::testing::Values(
        ReadCase{"time_with_an_escape_and_a_newline",
                 "UPDATE records SET time_ms = char(27) || '[2J' || char(10) || 'row 99  forged'",
                 {},
                 0,
                 R"(^row 1  \\x1b\[2J\\nrow 99  forged  device 3  data 5101  225 bytes\n)",
                 "^$"},
        ReadCase{"time_with_an_escape_as_jsonl",
                 "UPDATE records SET time_ms = char(27) || '[2J' || char(10) || 'row 99'",
                 {"--format", "jsonl"},
                 0,
                 R"("time":"\\u001b\[2J\\nrow 99")",
                 "^$"},
        ReadCase{"negative_device",
                 "UPDATE records SET device = -5",
                 {},
                 1,
                 "^$",
                 R"(history .*: row 1: device -5 is out of range \(0 to 4294967295\))"},
        ReadCase{"data_id_past_32_bits",
                 "UPDATE records SET data_id = 4294967296",
                 {"--format", "jsonl"},
                 1,
                 "^$",
                 R"(row 1: data_id 4294967296 is out of range \(-2147483648 to 2147483647\))"},
        ReadCase{"device_as_text",
                 "UPDATE records SET device = 'x'",
                 {},
                 1,
                 "^$",
                 "row 1: device is not an integer"},
        ReadCase{
            "since_and_until",
            "INSERT INTO records (device, data_id, time_ms, utc_offset, record) VALUES"
            " (4, 1, 1700000000000, 60, zeroblob(225)), (5, 1, 1700000001000, 60,"
            " zeroblob(225)), (6, 1, 1700000002000, 60, zeroblob(225))",
            {"--since", "2023-11-14T23:13:21+01:00", "--until", "2023-11-14T22:13:22Z", "--format",
             "jsonl"},
            0,
            R"(^\{"event":"record","row":3,"device":5,"data_id":1,"time":"2023-11-14T23:13:21\.000\+01:00"[^\n]*\n$)",
            "^$"},
        ReadCase{"relative_since_leaves_old_rows_out",
                 "INSERT INTO records (device, data_id, time_ms, utc_offset, record) VALUES"
                 " (4, 1, 1700000000000, 0, zeroblob(225))",
                 {"--since", "-1h", "--format", "jsonl"},
                 0,
                 R"(^\{"event":"record","row":1,"device":3,[^\n]*\n$)",
                 "^$"},
        ReadCase{"csv_quotes_what_needs_it",
                 "UPDATE records SET time_ms = 'a,\"b\"'",
                 {"--format", "csv"},
                 0,
                 "^row,time,device,data_id,length,[a-z0-9_,]+\r\n"
                 R"(1,"a,""b""",3,5101,225,[0-9a-f:,T-]+\r\n$)",
                 "^$"},
        ReadCase{"bad_since",
                 "SELECT 1",
                 {"--since", "yesterday"},
                 2,
                 "^$",
                 "--since: 'yesterday' is not a time"},
        // The built-in simulator's record: reg22 is 235, the map reads it as 23.5.
        ReadCase{"csv_columns_by_name_with_the_map",
                 "SELECT 1",
                 {"--format", "csv", "--fields", kSampleMap, "--columns",
                  "reg22,temperature_1,device,humidity_1"},
                 0,
                 "^reg22,temperature_1,device,humidity_1\r\n235,23.5,3,45.6\r\n$",
                 "^$"},
        ReadCase{"csv_every_value_before_the_fields",
                 "SELECT 1",
                 {"--format", "csv", "--fields", kSampleMap},
                 0,
                 "^row,time,device,data_id,length,online,sensors,[a-z0-9_,]+,smoke_2_input,dev_id,"
                 "reg0,",
                 "^$"},
        ReadCase{"columns_of_a_value_without_the_map",
                 "SELECT 1",
                 {"--format", "csv", "--columns", "time,temperature_1"},
                 2,
                 "^$",
                 "--columns: no column 'temperature_1'"},
        ReadCase{"columns_given_twice",
                 "SELECT 1",
                 {"--format", "csv", "--columns", "time,reg22,time"},
                 2,
                 "^$",
                 "--columns: 'time' is given twice"},
        ReadCase{"columns_without_csv",
                 "SELECT 1",
                 {"--columns", "time"},
                 2,
                 "^$",
                 "--columns is for --format csv"},
        ReadCase{"text_and_jsonl_with_the_map",
                 "SELECT 1",
                 {"--format", "jsonl", "--fields", kSampleMap},
                 0,
                 R"("fields":\{[^}]*"reg22":235,[^}]*\},"values":\{[^}]*"temperature_1":23\.5,)",
                 "^$"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The CSV header names one column per record field, in the record's order, after the row's own.
TEST(HistoryProgram, CsvHeaderHasEveryFieldByName) {
  TempDir dir;
  const std::string db = made_history(dir);
  const Result r = run_program({"history", "--db", db, "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = "row,time,device,data_id,length";
  for (const znehost::Field& f : znehost::kFields) {
    expected += std::string(",") + f.name;
  }
  EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), expected);
}

// A long listing ends within a second of SIGINT or SIGTERM, saying it was cut short.
TEST(HistoryProgram, ListingStopsOnASignal) {
  TempDir dir;
  const std::string db = made_history(dir);
  OtherConnection(db).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
      " INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
      " SELECT 3, 5101, 1700000000000 + i, 0, (SELECT record FROM records WHERE id = 1) FROM n");
  for (const int signal : {SIGINT, SIGTERM}) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Process p({"history", "--db", db}, null);
    close(null);
    // Once the program has the database open it is past its start, at the listing.
    ASSERT_TRUE(host_testing::eventually([&] { return p.holds_open(db); }, 10000)) << p.err();
    const auto sent = Clock::now();
    p.kill_now(signal);
    const int status = p.finish(std::chrono::milliseconds(3000));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1)) << "signal " << signal;
    EXPECT_EQ(status, 1) << p.err();
    EXPECT_NE(p.err().find("stopped before the end of the listing"), std::string::npos) << p.err();
  }
}

// decode --file reads a regular file of one record and nothing else: a pipe that never ends
// and a device are refused without being read, and so is a longer file.
TEST(HistoryProgram, DecodeFileTakesOnlyARegularFileOfOneRecord) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  dir.write("long.bin", std::string(100000, 'x'));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* err;
  };
  for (const Case& c :
       {Case{fifo, "is not a regular file"}, Case{"/dev/zero", "/dev/zero is not a regular file"},
        Case{dir.file("sub"), "is not a regular file"},
        Case{dir.file("long.bin"), "long.bin is longer than a record \\(225 bytes\\)"}}) {
    const Result r = run_program({"decode", "--file", c.path});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
  }
}

// The database is a regular file or nothing yet: a FIFO (whose open for reading would wait for a
// writer for ever, deaf to SIGTERM) and a device are refused at once by their kind, by the reader
// and the writer alike, before SQLite opens them.
TEST(HistoryProgram, DatabaseThatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  for (const Case& c : {Case{fifo, "is a FIFO"}, Case{"/dev/zero", "is a character device"}}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history", "--db", c.path},
          std::vector<std::string>{"run", "--rounds", "1", "--history", c.path}}) {
      SCOPED_TRACE(args[0] + " " + c.path);
      Process p(args);
      EXPECT_EQ(p.finish(std::chrono::milliseconds(5000)), 2) << p.err();
      EXPECT_EQ(p.err(), "zne-host: history " + c.path + ": " + c.kind + ", not a regular file\n");
      EXPECT_EQ(p.out(), "");
    }
  }
}

// Rows older than --history-keep are deleted while the host polls: at start the old ones at once,
// then each as it passes the limit plus its margin (here the 1 s minimum); what is newer stays.
TEST(HistoryProgram, RowsPastTheLimitAreDeletedWhileTheHostPolls) {
  TempDir dir;
  const std::string db = made_history(dir);
  OtherConnection(db).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
      " SELECT 3, 5101, 1700000000000 + i, 0, zeroblob(225) FROM n");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Process p({"run", "--id", "3", "--interval-ms", "20", "--no-interval-floor", "--history", db,
             "--history-keep", "2s"},
            null);
  close(null);
  const auto start = Clock::now();
  std::size_t checks = 0;
  while (Clock::now() - start < std::chrono::milliseconds(4500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (Clock::now() - start < std::chrono::milliseconds(1000)) {
      continue;  // the start and the first pruning
    }
    const int64_t oldest_allowed = now_ms() - 2000 - 1000;
    EXPECT_EQ(
        query(db, "SELECT count(*) FROM records WHERE time_ms < " + std::to_string(oldest_allowed)),
        std::vector<std::string>{"0"});
    ++checks;
  }
  EXPECT_GE(checks, 10u);
  // Rows younger than the limit are kept: about 2 s of 50 a second.
  const int young = std::stoi(query(db, "SELECT count(*) FROM records")[0]);
  EXPECT_GT(young, 40);
  EXPECT_LT(young, 200);
  p.kill_now(SIGINT);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  EXPECT_TRUE(std::regex_search(p.err(), std::regex("stored [1-9][0-9]+, lost 0,"))) << p.err();
}

// A history file deleted while the host runs is noticed at the next batch: one error event, every
// record from then on lost with the reason, and the run's exit status 4.
TEST(HistoryProgram, DeletedFileIsAnErrorAndLaterRecordsAreLost) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  Process p({"run", "--id", "3", "--interval-ms", "20", "--no-interval-floor", "--history", db,
             "--format", "jsonl"});
  ASSERT_TRUE(p.read_until([](const std::string& out) { return count_events(out, "history") >= 3; },
                           kLimit))
      << p.err();
  ASSERT_EQ(unlink(db.c_str()), 0);
  EXPECT_TRUE(
      p.read_until([](const std::string& out) { return count_events(out, "lost") >= 5; }, kLimit));
  p.kill_now(SIGINT);
  EXPECT_EQ(p.finish(kLimit), 4) << p.err();
  const auto events = parse_jsonl(p.out());
  const auto errors = of(events, "error");
  ASSERT_EQ(errors.size(), 1u) << p.out();
  EXPECT_NE(errors[0]["text"].asString().find(db + " was deleted while in use"), std::string::npos)
      << errors[0]["text"];
  // After the error, nothing is reported stored.
  bool after_error = false;
  for (const Json::Value& e : events) {
    after_error = after_error || e["event"].asString() == "error";
    if (after_error) {
      EXPECT_NE(e["event"].asString(), "history") << e;
    }
    if (e["event"].asString() == "lost") {
      EXPECT_NE(e["reason"].asString().find("was deleted while in use"), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(std::regex_search(p.err(), std::regex("stored [1-9][0-9]*, lost [1-9]"))) << p.err();
}

namespace {

// Raw rows of device 5 with temperature_1 (reg22, int16, 0.1 °C) at the given raw values, one
// a minute from 2026-01-01T00:00:00Z, smoke on in the third; the summaries made from them by the
// next run, which also stores its own record (device 3, today).
void rows_with_temperatures(const std::string& db, const std::vector<int>& raw) {
  const std::vector<std::string> base = query(db, "SELECT hex(record) FROM records LIMIT 1");
  ASSERT_EQ(base.size(), 1u);
  std::vector<uint8_t> record;
  for (std::size_t i = 0; i + 1 < base[0].size(); i += 2) {
    record.push_back(static_cast<uint8_t>(std::stoi(base[0].substr(i, 2), nullptr, 16)));
  }
  const std::size_t at = znehost::kModel.find_field("reg22")->offset;
  const std::size_t smoke = znehost::kTQ8240RAlarms[0].offset;
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_exec(c,
               "DELETE FROM records; DELETE FROM rollups; DELETE FROM rollup_state;"
               "DELETE FROM alarm_changes",
               nullptr, nullptr, nullptr);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    record[at] = static_cast<uint8_t>(raw[i] & 0xFF);
    record[at + 1] = static_cast<uint8_t>((raw[i] >> 8) & 0xFF);
    record[smoke] = i == 2 ? 1 : 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c,
                       "INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
                       " VALUES (5, 5101, ?1, 0, ?2)",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 1767225600000 + static_cast<int64_t>(i) * 60000);
    sqlite3_bind_blob(st, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  const Result r = run_program({"run", "--id", "3", "--rounds", "1", "--history", db});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

// The summaries as a user reads them: each step's start on the step's multiple in UTC, its count
// and each value's minimum, mean, maximum and last, mapped as the run maps them, a signed field's
// on both sides of zero too; the alarm changes; a range with no raw row read from the summaries,
// saying so.
TEST(HistoryProgram, StepsAndAlarmChangesAsAUserReadsThem) {
  LocalZone zone("UTC0");
  TempDir dir;
  const std::string db = made_history(dir);
  // Six minutes: 21.0, 22.0, 23.5, 20.0, 21.5 in the first five, 25.0 in the next step.
  rows_with_temperatures(db, {210, 220, 235, 200, 215, 250});
  const auto csv = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"history",  "--db",     db,         "--format", "csv",
                                     "--fields", kSampleMap, "--device", "5"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(args);
  };
  const std::string columns =
      "time,count,temperature_1_min,temperature_1_mean,temperature_1_max,temperature_1_last";
  const Result five = csv({"--step", "5m", "--columns", columns});
  ASSERT_EQ(five.status, 0) << five.err;
  EXPECT_EQ(five.out, columns +
                          "\r\n2026-01-01T00:00:00.000+00:00,5,20.0,21.600,23.5,21.5"
                          "\r\n2026-01-01T00:05:00.000+00:00,1,25.0,25.000,25.0,25.0\r\n");
  EXPECT_NE(five.err.find("the 5-minute summaries of"), std::string::npos) << five.err;
  const Result hour = csv({"--step", "1h", "--columns", columns});
  EXPECT_EQ(hour.out, columns + "\r\n2026-01-01T00:00:00.000+00:00,6,20.0,22.167,25.0,25.0\r\n");
  // --since takes the steps that start from it on.
  const Result since =
      csv({"--step", "5m", "--since", "2026-01-01T00:01:00Z", "--columns", "time,count"});
  EXPECT_EQ(since.out, "time,count\r\n2026-01-01T00:05:00.000+00:00,1\r\n");

  // No raw row older than a minute ago: a range from last year is read from the 5-minute tier.
  OtherConnection(db).exec("DELETE FROM records WHERE device = 5");
  const Result picked = run_program({"history", "--db", db, "--device", "5", "--format", "jsonl",
                                     "--since", "2026-01-01", "--until", "2026-01-02"});
  ASSERT_EQ(picked.status, 0) << picked.err;
  const std::vector<Json::Value> steps = parse_jsonl(picked.out);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["event"].asString(), "step");
  EXPECT_EQ(steps[0]["step_s"].asInt(), 300);
  EXPECT_EQ(steps[0]["values"]["reg22"]["max"].asInt(), 235);
  EXPECT_NE(picked.err.find("the 5-minute summaries of"), std::string::npos) << picked.err;

  // A temperature on both sides of zero, and below it.
  rows_with_temperatures(db, {10, -10, -25, 5});
  const Result signs = csv({"--step", "5m", "--columns", columns});
  EXPECT_EQ(signs.out, columns + "\r\n2026-01-01T00:00:00.000+00:00,4,-2.5,-0.500,1.0,0.5\r\n");
  rows_with_temperatures(db, {-10, -30});
  const Result negative = csv({"--step", "5m", "--columns", columns});
  EXPECT_EQ(negative.out,
            columns + "\r\n2026-01-01T00:00:00.000+00:00,2,-3.0,-2.000,-1.0,-3.0\r\n");

  const Result alarms =
      run_program({"history", "--db", db, "--alarms", "--device", "5", "--format", "csv"});
  ASSERT_EQ(alarms.status, 0) << alarms.err;
  EXPECT_NE(alarms.out.find("2026-01-01T00:00:00.000+00:00,5,TQ8240R_4,smoke,off,"),
            std::string::npos)
      << alarms.out;

  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--step", "2m"}, "--step: unknown step '2m' (5m or 1h)"},
           {{"--step", "5m", "--alarms"}, "--alarms and --step cannot be combined"},
           {{"--step", "1h", "--format", "influx"}, "--step lists text, jsonl or csv"},
           {{"--step", "5m", "--format", "csv", "--columns", "temperature_9_mean"},
            "--columns: no column 'temperature_9_mean'"}}) {
    std::vector<std::string> all = {"history", "--db", db};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = run_program(all);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}
