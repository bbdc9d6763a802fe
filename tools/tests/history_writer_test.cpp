// The history writer against real SQLite files, with other connections and other processes on
// them: what it stores is what each result names; a locked database delays storage (what waited
// goes in one transaction) or loses records with the reason; a full disk, a closed writer and a
// queue at its capacity lose with the reason, never in silence; what is not a writable history is
// refused at open and left as it was; hosts starting together on one new file all start; a
// writer killed at any moment loses no record it reported committed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "storage/history.h"
#include "storage/history_writer.h"
#include "storage_support.h"
#include "support.h"

using namespace std::chrono_literals;
using host_testing::TempDir;
using storage_testing::Clock;
using storage_testing::make_record;
using storage_testing::Notified;
using storage_testing::OtherConnection;
using storage_testing::PrivateTmpfs;
using storage_testing::query;
using storage_testing::wal_commits;
using znehost::HistoryRecord;
using znehost::HistoryResult;
using znehost::HistorySync;
using znehost::HistoryWriter;

namespace {

HistoryWriter::Options options_for(const std::string& path) {
  HistoryWriter::Options o;
  o.path = path;
  return o;
}

// "device:data_id:time:HEX" of a record as sent, and of every stored row by its id.
std::string describe(const HistoryRecord& r) {
  return std::to_string(r.device) + ":" + std::to_string(r.data_id) + ":" +
         std::to_string(r.time_ms) + ":" + std::to_string(r.utc_offset) + ":" +
         storage_testing::hex_of(r);
}
std::map<int64_t, std::string> stored_rows(const std::string& db) {
  std::map<int64_t, std::string> rows;
  for (const std::string& line :
       query(db,
             "SELECT id || '=' || device || ':' || data_id || ':' || time_ms || ':' || utc_offset"
             " || ':' || hex(record) "
             "FROM records")) {
    const std::size_t eq = line.find('=');
    rows[std::stoll(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return rows;
}

// The results by ticket; a ticket with two results fails the test.
std::map<uint64_t, HistoryResult> by_ticket(const std::vector<HistoryResult>& results) {
  std::map<uint64_t, HistoryResult> out;
  for (const HistoryResult& r : results) {
    EXPECT_TRUE(out.emplace(r.ticket, r).second) << "two results for ticket " << r.ticket;
  }
  return out;
}

// Every committed result's row holds its record, and no two results name one row.
void expect_rows_hold(const std::string& db, const std::vector<HistoryResult>& results,
                      const std::function<HistoryRecord(uint64_t)>& record_of) {
  const auto rows = stored_rows(db);
  std::set<int64_t> seen;
  for (const HistoryResult& r : results) {
    if (r.row <= 0) {
      continue;
    }
    EXPECT_TRUE(seen.insert(r.row).second) << "row " << r.row << " named twice";
    const auto it = rows.find(r.row);
    ASSERT_NE(it, rows.end()) << "ticket " << r.ticket << ": row " << r.row << " is not stored";
    EXPECT_EQ(it->second, describe(record_of(r.ticket))) << "ticket " << r.ticket;
  }
}

// The message of the HostError `call` throws, with its exit status.
template <typename Call>
std::string error_of(Call&& call, int* status = nullptr) {
  try {
    call();
  } catch (const znehost::HostError& e) {
    if (status != nullptr) {
      *status = e.exit_code();
    }
    return e.what();
  }
  return "(no error)";
}

// A regular file's bytes; empty for anything else.
std::string file_bytes(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) {
    return "";
  }
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::size_t count_rows(const std::string& db) {
  const auto n = query(db, "SELECT count(*) FROM records");
  return n.empty() ? 0 : std::stoul(n[0]);
}

}  // namespace

// Records of every length the queue takes are stored whole, each as the row its result names,
// and read back by HistoryDb as `zne-host history` does; a record longer than the queue takes is
// lost with the reason while the others are stored.
TEST(HistoryWriter, StoresEachRecordAsTheRowItsResultNames) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  Notified notified;
  HistoryWriter writer(options_for(path), notified.callback());

  constexpr uint64_t kRecords = 300;
  constexpr uint64_t kTooLong = 150;
  const auto record_of = [](uint64_t ticket) {
    const uint32_t len = ticket == kTooLong ? znehost::kMaxHistoryBytes + 1
                         : ticket % 50 == 0 ? 0
                                            : static_cast<uint32_t>(ticket * 37 % 226);
    return make_record(ticket, static_cast<uint32_t>(ticket % 3), len);
  };
  for (uint64_t t = 1; t <= kRecords; ++t) {
    ASSERT_TRUE(writer.submit(record_of(t)));
  }
  std::vector<HistoryResult> results;
  ASSERT_TRUE(notified.wait_for(writer, results, kRecords));
  EXPECT_EQ(results.size(), kRecords);
  EXPECT_GE(notified.calls(), 1u);

  const auto results_by_ticket = by_ticket(results);
  for (uint64_t t = 1; t <= kRecords; ++t) {
    const HistoryResult& r = results_by_ticket.at(t);
    EXPECT_EQ(r.device, t % 3);
    if (t == kTooLong) {
      EXPECT_EQ(r.row, 0);
      EXPECT_STREQ(r.reason, "record of 226 bytes, longer than the 225 the history takes");
    } else {
      EXPECT_GT(r.row, 0) << "ticket " << t << ": " << r.reason;
    }
  }
  expect_rows_hold(path, results, record_of);
  writer.close(1s);

  const znehost::HistoryDb db(path);
  const auto rows = db.rows(std::nullopt, std::nullopt);
  EXPECT_EQ(rows.size(), kRecords - 1);
  for (const znehost::HistoryRow& row : rows) {
    auto it = std::find_if(results.begin(), results.end(),
                           [&](const HistoryResult& r) { return r.row == row.row; });
    ASSERT_NE(it, results.end());
    const HistoryRecord sent = record_of(it->ticket);
    EXPECT_EQ(row.record, std::vector<uint8_t>(sent.bytes, sent.bytes + sent.len));
    EXPECT_EQ(row.time, znehost::history_time_text(sent.time_ms, sent.utc_offset));
  }
  EXPECT_EQ(query(path, "PRAGMA journal_mode"), std::vector<std::string>({"wal"}));
}

// A batch waits for others to join it until it is full or its first record has waited long
// enough, whichever comes first; then it is one transaction.
TEST(HistoryWriter, GathersABatchUntilItIsFullOrItsFirstRecordHasWaited) {
  struct Case {
    std::size_t gather_records;
    std::chrono::milliseconds gather_within;
    uint64_t records;
  };
  for (const Case c : {Case{8, std::chrono::minutes(1), 8}, Case{1000, 200ms, 3}}) {
    SCOPED_TRACE(std::to_string(c.gather_records) + " records or " +
                 std::to_string(c.gather_within.count()) + " ms");
    TempDir dir;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, int64_t>> batches;  // begin, records
    HistoryWriter::Options o = options_for(dir.file("history.db"));
    o.gather_records = c.gather_records;
    o.gather_within = c.gather_within;
    o.observe = [&](znehost::HistoryStep step, Clock::time_point begin, Clock::time_point,
                    int64_t count) {
      if (step == znehost::HistoryStep::batch) {
        std::lock_guard<std::mutex> lock(mutex);
        batches.emplace_back(begin, count);
      }
    };
    Notified notified;
    HistoryWriter writer(o, notified.callback());
    const Clock::time_point first = Clock::now();
    for (uint64_t t = 1; t < c.records; ++t) {
      ASSERT_TRUE(writer.submit(make_record(t, 1, 100)));
    }
    if (c.gather_within > 1s) {
      // One short of a batch, with its first record far from its time: nothing is committed.
      std::this_thread::sleep_for(300ms);
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(batches.empty());
    }
    ASSERT_TRUE(writer.submit(make_record(c.records, 1, 100)));
    std::vector<HistoryResult> results;
    ASSERT_TRUE(notified.wait_for(writer, results, c.records));
    for (const HistoryResult& r : results) {
      EXPECT_GT(r.row, 0) << r.reason;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].second, static_cast<int64_t>(c.records));
    if (c.gather_within < 1s) {
      EXPECT_GE(batches[0].first - first, c.gather_within);
    }
  }
}

struct LockCase {
  const char* name;
  const char* begin;  // how the other program takes the write lock
  bool released;      // let go before the records' time is up, or held past it
};
void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryLocked : public ::testing::TestWithParam<LockCase> {};

// Another program holding the write lock: nothing is reported while it holds it; let go in time,
// everything that waited is stored in one transaction; held past store_within, every record is
// lost with the reason, and the writer stores what comes after the lock is gone.
TEST_P(HistoryLocked, DelaysStorageThenStoresInOneTransactionOrLosesWithTheReason) {
  const LockCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("history.db");
  HistoryWriter::Options o = options_for(path);
  o.store_within = c.released ? 20s : 600ms;
  Notified notified;
  HistoryWriter writer(o, notified.callback());
  OtherConnection other(path);
  other.exec(c.begin);

  constexpr uint64_t kRecords = 40;
  for (uint64_t t = 1; t <= kRecords; ++t) {
    ASSERT_TRUE(writer.submit(make_record(t)));
  }
  std::this_thread::sleep_for(150ms);
  std::vector<HistoryResult> results;
  EXPECT_EQ(writer.take_results(results), 0u) << "a result while the lock is held";

  if (c.released) {
    const std::size_t commits_before = wal_commits(path);
    other.exec("COMMIT");
    ASSERT_TRUE(notified.wait_for(writer, results, kRecords));
    for (const HistoryResult& r : results) {
      EXPECT_GT(r.row, 0) << r.reason;
    }
    expect_rows_hold(path, results, [](uint64_t t) { return make_record(t); });
    EXPECT_EQ(wal_commits(path) - commits_before, 1u) << "the records that waited, one commit";
    return;
  }

  ASSERT_TRUE(notified.wait_for(writer, results, kRecords));
  for (const HistoryResult& r : results) {
    EXPECT_EQ(r.row, 0);
    EXPECT_STREQ(r.reason, "database is locked for 600 ms: database is locked");
  }
  EXPECT_EQ(count_rows(path), 0u);
  other.exec("COMMIT");
  ASSERT_TRUE(writer.submit(make_record(kRecords + 1)));
  results.clear();
  ASSERT_TRUE(notified.wait_for(writer, results, 1));
  EXPECT_GT(results[0].row, 0) << results[0].reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryLocked,
                         ::testing::Values(LockCase{"immediate_released", "BEGIN IMMEDIATE", true},
                                           LockCase{"exclusive_released", "BEGIN EXCLUSIVE", true},
                                           LockCase{"immediate_held", "BEGIN IMMEDIATE", false},
                                           LockCase{"exclusive_held", "BEGIN EXCLUSIVE", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The queue holds `capacity` records, however long the database keeps them waiting: the next is
// refused at once, and taken again once the queue has room.
TEST(HistoryWriter, RefusesRecordsBeyondItsCapacity) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  HistoryWriter::Options o = options_for(path);
  o.capacity = 8;
  Notified notified;
  HistoryWriter writer(o, notified.callback());
  OtherConnection other(path);
  other.exec("BEGIN IMMEDIATE");
  for (uint64_t t = 1; t <= 8; ++t) {
    ASSERT_TRUE(writer.submit(make_record(t))) << t;
  }
  EXPECT_FALSE(writer.submit(make_record(9)));
  other.exec("COMMIT");
  std::vector<HistoryResult> results;
  ASSERT_TRUE(notified.wait_for(writer, results, 8));
  EXPECT_EQ(results.size(), 8u);
  for (const HistoryResult& r : results) {
    EXPECT_GT(r.row, 0) << r.reason;
  }
  EXPECT_TRUE(writer.submit(make_record(10)));
}

// The table dropped under a running writer: what comes meanwhile is lost with SQLite's reason,
// not retried for ever nor dropped in silence, and once the table is back the writer stores again.
TEST(HistoryWriter, LosesRecordsWhileItsTableIsGoneAndCarriesOn) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  Notified notified;
  HistoryWriter writer(options_for(path), notified.callback());
  OtherConnection other(path);
  std::vector<HistoryResult> results;
  const auto store = [&](uint64_t ticket) {
    results.clear();
    EXPECT_TRUE(writer.submit(make_record(ticket)));
    EXPECT_TRUE(notified.wait_for(writer, results, 1));
    return results.empty() ? HistoryResult{} : results[0];
  };
  EXPECT_GT(store(1).row, 0);
  other.exec("DROP TABLE records");
  const HistoryResult gone = store(2);
  EXPECT_EQ(gone.row, 0);
  EXPECT_STREQ(gone.reason, "cannot store the record: no such table: records");
  other.exec(
      "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, data_id "
      "INTEGER NOT NULL, time_ms INTEGER NOT NULL, utc_offset INTEGER NOT NULL, record BLOB NOT "
      "NULL)");
  const HistoryResult back = store(3);
  EXPECT_GT(back.row, 0) << back.reason;
  EXPECT_EQ(stored_rows(path),
            (std::map<int64_t, std::string>{{back.row, describe(make_record(3))}}));
}

// Pruning rides in the batches' transactions: when its deletes fail (here a trigger refuses
// them) only they are undone, every record of the batch is stored, and the pruning is tried
// again at its next check, which then deletes every old row.
TEST(HistoryWriter, FailedPruningLosesNoRecordAndIsTriedAgain) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  {
    Notified created;
    HistoryWriter first(options_for(path), created.callback());
    first.close(1s);
  }
  OtherConnection other(path);
  other.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
      " INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
      " SELECT 3, 5101, 1000 + i, 0, zeroblob(225) FROM n");
  other.exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'kept'); END");
  const auto old_rows = [&] {
    return query(path, "SELECT count(*) FROM records WHERE time_ms < 1000000")[0];
  };

  std::atomic<int64_t> now{1704164640000};  // make_record's first time: the records are young
  HistoryWriter::Options o = options_for(path);
  o.keep = 1h;  // checked every 18 s of `now`
  o.now_ms = [&now] { return now.load(); };
  Notified notified;
  HistoryWriter writer(o, notified.callback());
  std::vector<HistoryResult> results;
  for (uint64_t ticket = 1; ticket <= 20; ++ticket) {
    ASSERT_TRUE(writer.submit(make_record(ticket)));
    ASSERT_TRUE(notified.wait_for(writer, results, ticket));
  }
  EXPECT_EQ(old_rows(), "500");

  other.exec("DROP TRIGGER no_delete");
  now += 20000;
  const auto until = Clock::now() + 10s;
  uint64_t ticket = 20;
  while (old_rows() != "0" && Clock::now() < until) {
    ++ticket;
    ASSERT_TRUE(writer.submit(make_record(ticket)));
    ASSERT_TRUE(notified.wait_for(writer, results, ticket));
  }
  EXPECT_EQ(old_rows(), "0");
  writer.close(1s);
  ASSERT_EQ(results.size(), ticket);
  for (const HistoryResult& r : results) {
    EXPECT_GT(r.row, 0) << "ticket " << r.ticket << ": " << r.reason;
  }
  expect_rows_hold(path, results, [](uint64_t t) { return make_record(t); });
  EXPECT_EQ(count_rows(path), ticket);
}

struct CloseCase {
  const char* name;
  bool locked;                         // another program holds the write lock throughout
  std::chrono::milliseconds deadline;  // given to close()
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryClose : public ::testing::TestWithParam<CloseCase> {};

// close() stores what is queued when it can; what the database keeps from it within the deadline
// is lost with the reason, well before store_within. Nothing is taken afterwards.
TEST_P(HistoryClose, StoresWhatIsQueuedOrLosesItWithinTheDeadline) {
  const CloseCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("history.db");
  HistoryWriter::Options o = options_for(path);
  o.store_within = 60s;
  HistoryWriter writer(o, nullptr);
  OtherConnection other(path);
  if (c.locked) {
    other.exec("BEGIN IMMEDIATE");
  }
  constexpr uint64_t kRecords = 200;
  for (uint64_t t = 1; t <= kRecords; ++t) {
    ASSERT_TRUE(writer.submit(make_record(t)));
  }
  const auto start = Clock::now();
  writer.close(c.deadline);
  EXPECT_LT(Clock::now() - start, c.deadline + 5s);
  EXPECT_FALSE(writer.submit(make_record(kRecords + 1)));

  std::vector<HistoryResult> results;
  writer.take_results(results);
  ASSERT_EQ(by_ticket(results).size(), kRecords);
  for (const HistoryResult& r : results) {
    if (c.locked) {
      EXPECT_EQ(r.row, 0);
      EXPECT_STREQ(r.reason, "host stopped before it was stored: database is locked");
    } else {
      EXPECT_GT(r.row, 0) << r.reason;
    }
  }
  if (c.locked) {
    other.exec("COMMIT");
  }
  EXPECT_EQ(count_rows(path), c.locked ? 0u : kRecords);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryClose,
                         ::testing::Values(CloseCase{"free", false, 0ms},
                                           CloseCase{"locked", true, 300ms},
                                           CloseCase{"locked_no_wait", true, 0ms}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct Refusal {
  const char* name;
  std::function<void(const std::string& path)> make;  // what is at the path
  const char* reason;                                 // the message after "history PATH: "
  const char* file = "history.db";                    // the path in the test's directory
};
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class HistoryRefused : public ::testing::TestWithParam<Refusal> {};

// What is not a history of this schema is refused at open, by the writer and by the reader, and
// the file is left exactly as it was (never switched to WAL, never given a table).
TEST_P(HistoryRefused, AtOpenLeavingTheFileAsItWas) {
  const Refusal& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  c.make(path);
  const std::string before = file_bytes(path);
  const std::string prefix = "history " + path + ": ";
  const auto names_file_and_reason = [&](const std::string& message) {
    return message.compare(0, prefix.size(), prefix) == 0 &&
           std::regex_match(message.substr(prefix.size()), std::regex(c.reason));
  };

  int status = 0;
  const std::string written =
      error_of([&] { HistoryWriter w(options_for(path), nullptr); }, &status);
  EXPECT_TRUE(names_file_and_reason(written)) << written;
  EXPECT_EQ(status, znehost::kExitRuntime);
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "a WAL file was left";

  const std::string read = error_of([&] { znehost::HistoryDb db(path); });
  EXPECT_TRUE(names_file_and_reason(read)) << read;
}

void make_db(const std::string& path, const std::string& sql) {
  OtherConnection(path).exec(sql);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRefused,
    ::testing::Values(
        Refusal{"another_programs_database",
                [](const std::string& p) {
                  make_db(p, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
                },
                "not a zne-host history database"},
        Refusal{"version_without_the_table",
                [](const std::string& p) { make_db(p, "PRAGMA user_version = 1"); },
                "not a zne-host history database: no such table: records"},
        Refusal{"version_with_another_table",
                [](const std::string& p) {
                  make_db(p, "CREATE TABLE records (x); PRAGMA user_version = 1");
                },
                "not a zne-host history database: column 1 of records is 'x ', expected 'id "
                "INTEGER'"},
        // A view of the right columns whose query never ends: refused without being run.
        Refusal{"a_view_in_place_of_the_table",
                [](const std::string& p) {
                  make_db(p,
                          "CREATE VIEW records AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                          "SELECT i + 1 FROM n) SELECT i AS id, 1 AS device, 1 AS data_id, i AS "
                          "time_ms, 0 AS utc_offset, x'00' AS record FROM n;"
                          "PRAGMA user_version = 2");
                },
                "not a zne-host history database: records is a view, not a table"},
        Refusal{"a_column_of_another_type",
                [](const std::string& p) {
                  make_db(p,
                          "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER, data_id "
                          "INTEGER, time_ms TEXT, utc_offset INTEGER, record BLOB);"
                          "PRAGMA user_version = 2");
                },
                "not a zne-host history database: column 4 of records is 'time_ms TEXT', "
                "expected 'time_ms INTEGER'"},
        Refusal{"a_column_missing",
                [](const std::string& p) {
                  make_db(p,
                          "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER, data_id "
                          "INTEGER, time_ms INTEGER, utc_offset INTEGER);"
                          "PRAGMA user_version = 2");
                },
                "not a zne-host history database: no column record in records"},
        Refusal{"negative_version",
                [](const std::string& p) { make_db(p, "PRAGMA user_version = -1"); },
                "not a zne-host history database \\(schema version -1\\)"},
        Refusal{"newer_version",
                [](const std::string& p) {
                  make_db(p,
                          "CREATE TABLE records (id INTEGER PRIMARY KEY, device, data_id, "
                          "time, record); PRAGMA user_version = 4");
                },
                "schema version 4 is newer than this host's 3; use a newer zne-host"},
        Refusal{"not_a_database",
                [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
                ".*file is not a database"},
        Refusal{"a_directory", [](const std::string& p) { mkdir(p.c_str(), 0755); },
                "cannot open: is a directory"},
        Refusal{"in_a_missing_directory", [](const std::string&) {},
                "cannot open: unable to open database file", "none/history.db"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Root ignores file modes, so read-only is a read-only mount: the writer refuses to start rather
// than open the history read-only and lose every record; the reader still lists it.
TEST(HistoryReadOnly, IsRefusedAtOpenAndStillRead) {
  TempDir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  PrivateTmpfs fs(mnt, "size=4m");
  if (!fs.error().empty()) {
    GTEST_SKIP() << fs.error();
  }
  const std::string path = mnt + "/history.db";
  {
    Notified notified;
    HistoryWriter writer(options_for(path), notified.callback());
    ASSERT_TRUE(writer.submit(make_record(1)));
    std::vector<HistoryResult> results;
    ASSERT_TRUE(notified.wait_for(writer, results, 1));
    ASSERT_GT(results[0].row, 0) << results[0].reason;
  }
  fs.set_read_only(true);

  EXPECT_EQ(error_of([&] { HistoryWriter w(options_for(path), nullptr); }),
            "history " + path +
                ": opened read-only (the file or its file system is not writable); read-write "
                "access is required");
  const std::string fresh = mnt + "/new.db";
  EXPECT_EQ(error_of([&] { HistoryWriter w(options_for(fresh), nullptr); }),
            "history " + fresh + ": cannot open: unable to open database file");

  const znehost::HistoryDb db(path);
  EXPECT_EQ(db.rows(std::nullopt, std::nullopt).size(), 1u);
}

// A full file system: records are lost with SQLite's reason, every one has its result, what was
// committed is intact, and once there is room again the writer stores the records that follow.
TEST(HistoryDiskFull, LosesWithTheReasonAndCarriesOnWhenThereIsRoom) {
  TempDir dir;
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  PrivateTmpfs fs(mnt, "size=1m");
  if (!fs.error().empty()) {
    GTEST_SKIP() << fs.error();
  }
  // Room made later by removing this: enough for a few commits of a few WAL frames each, however
  // the records are batched.
  const std::string filler = mnt + "/filler";
  std::ofstream(filler, std::ios::binary) << std::string(320 * 1024, 'f');

  const std::string path = mnt + "/history.db";
  Notified notified;
  HistoryWriter writer(options_for(path), notified.callback());
  const auto record_of = [](uint64_t t) { return make_record(t, 1, 225); };

  std::vector<HistoryResult> results;
  uint64_t ticket = 0;
  const auto submit_batch = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(writer.submit(record_of(++ticket)));
    }
    ASSERT_TRUE(notified.wait_for(writer, results, ticket));
  };
  // The rest holds a few thousand records.
  std::size_t lost = 0;
  while (lost == 0 && ticket < 20000) {
    submit_batch(20);
    lost = static_cast<std::size_t>(std::count_if(
        results.begin(), results.end(), [](const HistoryResult& r) { return r.row == 0; }));
  }
  ASSERT_GT(lost, 0u) << "the disk never filled";
  const std::size_t committed = results.size() - lost;
  EXPECT_GT(committed, 0u);
  for (const HistoryResult& r : results) {
    if (r.row == 0) {
      EXPECT_TRUE(std::regex_match(r.reason, std::regex("cannot (store the record|commit|start "
                                                        "a transaction): database or disk is "
                                                        "full")))
          << r.reason;
    }
  }

  ASSERT_EQ(unlink(filler.c_str()), 0);
  const std::size_t before = results.size();
  submit_batch(5);
  for (std::size_t i = before; i < results.size(); ++i) {
    EXPECT_GT(results[i].row, 0) << results[i].reason;
  }
  EXPECT_EQ(by_ticket(results).size(), ticket);
  expect_rows_hold(path, results, record_of);
  EXPECT_EQ(count_rows(path), committed + 5);
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>({"ok"}));
}

namespace {

// A child process's exit status, waiting at most `limit`; a child still running then is killed.
int wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end in time";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// Reads what arrives on `fd` until it is closed on the other side or `limit` passes.
std::string read_all(int fd, std::chrono::seconds limit) {
  std::string out;
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Hosts started at the same moment on one new file: every one opens it (one creates the schema,
// the others find it) and stores all its records.
TEST(HistoryStart, ManyHostsOnOneNewFileAllStartAndStoreEverything) {
  constexpr int kHosts = 8;
  constexpr uint64_t kEach = 25;
  TempDir dir;
  for (int round = 0; round < 4; ++round) {
    const std::string path = dir.file("history" + std::to_string(round) + ".db");
    int gate[2];
    int report[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> children;
    for (int host = 1; host <= kHosts; ++host) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        close(report[0]);
        char byte;
        [[maybe_unused]] const ssize_t opened = read(gate[0], &byte, 1);  // all at once
        std::string problem;
        try {
          HistoryWriter writer(options_for(path), nullptr);
          for (uint64_t i = 1; i <= kEach; ++i) {
            writer.submit(
                make_record(static_cast<uint64_t>(host) * 1000 + i, static_cast<uint32_t>(host)));
          }
          writer.close(20s);
          std::vector<HistoryResult> results;
          writer.take_results(results);
          for (const HistoryResult& r : results) {
            if (r.row <= 0) {
              problem = r.reason;
            }
          }
          if (results.size() != kEach) {
            problem = std::to_string(results.size()) + " results";
          }
        } catch (const std::exception& e) {
          problem = e.what();
        }
        if (!problem.empty()) {
          problem = "host " + std::to_string(host) + ": " + problem + "\n";
          [[maybe_unused]] const ssize_t n = write(report[1], problem.data(), problem.size());
        }
        _exit(problem.empty() ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate for every child at once
    close(report[1]);
    const std::string problems = read_all(report[0], 60s);
    close(report[0]);
    for (const pid_t pid : children) {
      const int status = wait_child(pid, 60s);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(problems, "") << "round " << round;
    EXPECT_EQ(
        query(path, "SELECT device || ':' || count(*) FROM records GROUP BY device"),
        std::vector<std::string>({"1:25", "2:25", "3:25", "4:25", "5:25", "6:25", "7:25", "8:25"}));
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>({"ok"}));
  }
}

namespace znehost {
void PrintTo(HistorySync sync, std::ostream* os) {
  *os << (sync == HistorySync::full ? "full" : "normal");
}
}  // namespace znehost

class HistoryKilled : public ::testing::TestWithParam<HistorySync> {};

// A writer process killed with SIGKILL at random moments while it commits batches of every size:
// each record it reported committed is in the database afterwards, which passes the integrity
// check. In WAL mode this holds for synchronous NORMAL as for FULL: only the operating system's
// crash can take the last commits, never a process's death.
TEST_P(HistoryKilled, KeepsEveryRecordItReportedCommitted) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  std::mt19937 random(20240611);
  std::map<uint64_t, int64_t> committed;  // ticket -> row
  constexpr uint64_t kTicketsPerRound = 1000000;

  for (uint64_t round = 1; round <= 6; ++round) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const unsigned seed = static_cast<unsigned>(random());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      try {
        HistoryWriter::Options o = options_for(path);
        o.sync = GetParam();
        Notified notified;
        HistoryWriter writer(o, notified.callback());
        std::mt19937 bursts(seed);
        uint64_t ticket = round * kTicketsPerRound;
        std::vector<HistoryResult> results;
        // Bounded: the parent kills it long before.
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
          const unsigned burst = 1 + bursts() % 64;
          for (unsigned i = 0; i < burst; ++i) {
            writer.submit(make_record(++ticket, 1));
          }
          results.clear();
          notified.wait_for(writer, results, 1, 5ms);
          for (const HistoryResult& r : results) {
            if (r.row > 0) {
              const int64_t entry[2] = {static_cast<int64_t>(r.ticket), r.row};
              if (write(report[1], entry, sizeof entry) != sizeof entry) {
                _exit(3);
              }
            }
          }
        }
      } catch (const std::exception&) {
        _exit(2);
      }
      _exit(0);
    }
    close(report[1]);

    // Some commits reported, then the kill at a moment of its own.
    std::string data;
    const auto first_by = Clock::now() + 20s;
    char buf[4096];
    while (data.size() < 16 && Clock::now() < first_by) {
      const ssize_t n = read(report[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    const auto kill_at = Clock::now() + std::chrono::milliseconds(5 + random() % 150);
    while (Clock::now() < kill_at) {
      pollfd p{report[0], POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        const ssize_t n = read(report[0], buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        data.append(buf, static_cast<std::size_t>(n));
      }
    }
    kill(pid, SIGKILL);
    const int status = wait_child(pid, 20s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    data += read_all(report[0], 5s);
    close(report[0]);

    const std::size_t entries = data.size() / 16;
    ASSERT_GT(entries, 0u) << "round " << round << ": nothing was committed before the kill";
    for (std::size_t i = 0; i < entries; ++i) {
      int64_t entry[2];
      std::memcpy(entry, data.data() + i * 16, sizeof entry);
      EXPECT_TRUE(committed.emplace(static_cast<uint64_t>(entry[0]), entry[1]).second);
    }
  }

  EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>({"ok"}));
  const auto rows = stored_rows(path);
  for (const auto& [ticket, row] : committed) {
    const auto it = rows.find(row);
    ASSERT_NE(it, rows.end()) << "ticket " << ticket << ": row " << row << " is gone";
    EXPECT_EQ(it->second, describe(make_record(ticket, 1))) << "ticket " << ticket;
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, HistoryKilled,
                         ::testing::Values(HistorySync::full, HistorySync::normal),
                         [](const auto& param_info) {
                           return std::string(param_info.param == HistorySync::full ? "full"
                                                                                    : "normal");
                         });
