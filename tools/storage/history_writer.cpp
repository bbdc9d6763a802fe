#include "storage/history_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "base/errors.h"
#include "storage/history_schema.h"

namespace znehost {

using history_schema::Statement;

namespace {

// How long SQLite itself waits for a lock in one attempt; the writer pauses between attempts
// with a pause that doubles up to kLongestPause, so that it sees records running out of time and
// a close() while the lock lasts.
constexpr std::chrono::milliseconds kBusyStep{50};
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{200};

static_assert(std::is_trivially_copyable_v<HistoryRecord>, "records are copied as bytes");
static_assert(std::is_standard_layout_v<HistoryRecord>, "offsetof is used on records");

// The copied prefix of a record: everything before its bytes, then as many bytes as it holds.
constexpr std::size_t kRecordHead = offsetof(HistoryRecord, bytes);

void set_reason(HistoryResult& result, const char* reason) {
  std::snprintf(result.reason, sizeof result.reason, "%s", reason);
  for (char& c : result.reason) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
}

// Why a record longer than the queue takes is lost. Only a caller's mistake gets here.
std::string too_long(uint32_t len) {
  return "record of " + std::to_string(len) + " bytes, longer than the " +
         std::to_string(kMaxHistoryBytes) + " the history takes";
}

}  // namespace

struct HistoryWriter::Database {
  history_schema::Connection connection;
  Statement begin;
  Statement insert;
  Statement commit;
  Statement rollback;

  sqlite3* get() const { return connection.get(); }

  // Runs a statement without results to its end; returns SQLite's code, SQLITE_DONE for success.
  static int run(const Statement& st) {
    const int rc = sqlite3_step(st.get());
    sqlite3_reset(st.get());
    return rc;
  }

  void roll_back() {
    if (sqlite3_get_autocommit(get()) == 0) {
      run(rollback);
    }
  }
};

void HistoryWriter::SlotsDeleter::operator()(Slot* p) const {
  ::operator delete(p);
}

HistoryWriter::HistoryWriter(const Options& options, std::function<void()> notify)
    : options_(options), notify_(std::move(notify)) {
  options_.capacity = std::max<std::size_t>(options_.capacity, 1);

  history_schema::WriteOpen how;
  how.path = options_.path;
  how.synchronous_full = options_.sync == HistorySync::full;
  how.within = options_.open_within;
  how.stop_requested = options_.stop_requested;
  db_ = std::make_unique<Database>();
  db_->connection = history_schema::open_for_writing(how);

  sqlite3* db = db_->get();
  const auto prepare = [&](Statement& st, const char* sql) {
    st = Statement(db, sql);
    if (!st.ok()) {
      throw runtime_error("history " + options_.path + ": cannot prepare '" + sql +
                          "': " + history_schema::message(db));
    }
  };
  prepare(db_->begin, "BEGIN IMMEDIATE");
  prepare(db_->insert,
          "INSERT INTO records (device, data_id, time, record) VALUES (?1, ?2, ?3, ?4)");
  prepare(db_->commit, "COMMIT");
  prepare(db_->rollback, "ROLLBACK");

  // Allocated, not constructed: a slot's pages are touched only when a record lands there.
  slots_.reset(static_cast<Slot*>(::operator new(sizeof(Slot) * options_.capacity)));
  results_.reserve(options_.capacity);
  batch_results_.reserve(options_.capacity);

  thread_ = std::thread([this] { run(); });
}

HistoryWriter::~HistoryWriter() {
  close(std::chrono::milliseconds(0));
}

bool HistoryWriter::submit(const HistoryRecord& record) {
  const Clock::time_point due = Clock::now() + options_.store_within;
  const std::size_t bytes = std::min<std::size_t>(record.len, kMaxHistoryBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || count_ == options_.capacity) {
    return false;
  }
  Slot* s = &slots_[(head_ + count_) % options_.capacity];
  std::memcpy(static_cast<void*>(&s->record), &record, kRecordHead + bytes);
  s->due = due;
  // The writer waits on an empty queue, and for a batch to gather.
  if (count_++ == 0 || count_ == kBatchTarget) {
    work_.notify_one();
  }
  return true;
}

std::size_t HistoryWriter::take_results(std::vector<HistoryResult>& out) {
  std::lock_guard<std::mutex> lock(results_mutex_);
  const std::size_t n = results_.size();
  out.insert(out.end(), results_.begin(), results_.end());
  results_.clear();
  return n;
}

void HistoryWriter::close(std::chrono::milliseconds deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      closed_ = true;
      close_due_ = Clock::now() + deadline;
    }
  }
  work_.notify_all();
  closing_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::size_t HistoryWriter::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void HistoryWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return count_ > 0 || closed_; });
    if (count_ == 0) {
      break;  // closed, and everything has its result
    }
    // Records come one a round: a moment's wait gathers those of the next rounds into the same
    // transaction, so that a busy host commits (and syncs) a few times a second, not per record.
    const Clock::time_point first = slot(0).due - options_.store_within;
    work_.wait_until(lock, first + options_.batch_window,
                     [this] { return count_ >= kBatchTarget || closed_; });
    lock.unlock();
    store_batch();
    lock.lock();
  }
  lock.unlock();
  // The connection is closed by the thread that used it.
  db_.reset();
}

void HistoryWriter::store_batch() {
  std::chrono::milliseconds pause = kFirstPause;
  while (true) {
    bool locked = false;
    if (commit_waiting(locked) > 0 || !locked) {
      return;
    }
    // Another connection holds the write lock. Records whose time is up are lost now; the others
    // wait for the next attempt.
    const Clock::time_point now = Clock::now();
    std::size_t n = 0;
    Clock::time_point close_due;
    bool was_closed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      n = count_;
      close_due = close_due_;
      was_closed = closed_;
    }
    if (now >= close_due) {
      lose(n, ("host stopped before it was stored: " + error_).c_str());
      return;
    }
    std::size_t expired = 0;
    while (expired < n && slot(expired).due <= now) {
      ++expired;
    }
    if (expired > 0) {
      lose(expired, ("database is locked for " +
                     history_schema::duration_text(options_.store_within) + ": " + error_)
                        .c_str());
      if (expired == n) {
        return;
      }
    }
    const Clock::time_point wake = std::min({now + pause, slot(0).due, close_due});
    std::unique_lock<std::mutex> lock(mutex_);
    closing_.wait_until(lock, wake, [&] { return closed_ != was_closed; });
    pause = std::min(pause * 2, kLongestPause);
  }
}

std::size_t HistoryWriter::commit_waiting(bool& locked) {
  sqlite3* db = db_->get();
  Clock::time_point first_due;
  Clock::time_point close_due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first_due = slots_[head_].due;
    close_due = close_due_;
  }
  // SQLite's own wait ends when the first record's time, or the close's, is up.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min(first_due, close_due) - Clock::now());
  sqlite3_busy_timeout(
      db, static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kBusyStep).count()));

  int rc = Database::run(db_->begin);
  if (history_schema::is_busy(rc)) {
    locked = true;
    error_ = sqlite3_errmsg(db);
    return 0;
  }
  if (rc != SQLITE_DONE) {
    const std::size_t n = waiting();
    lose(n, ("cannot start a transaction: " + history_schema::message(db)).c_str());
    return n;
  }

  // The lock is held: everything waiting now goes into this transaction.
  const std::size_t n = waiting();
  batch_results_.clear();
  sqlite3_stmt* insert = db_->insert.get();
  for (std::size_t i = 0; i < n && rc == SQLITE_DONE; ++i) {
    const HistoryRecord& r = slot(i).record;
    HistoryResult& result = batch_results_.emplace_back();
    result.device = r.device;
    result.ticket = r.ticket;
    if (r.len > kMaxHistoryBytes) {
      continue;  // lost, with its own reason (below)
    }
    sqlite3_bind_int64(insert, 1, r.device);
    sqlite3_bind_int(insert, 2, r.data_id);
    sqlite3_bind_text(insert, 3, r.time, static_cast<int>(strnlen(r.time, sizeof r.time)),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 4, r.bytes, static_cast<int>(r.len), SQLITE_STATIC);
    rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc == SQLITE_DONE) {
      result.row = sqlite3_last_insert_rowid(db);
    }
  }
  const char* what = "cannot store the record: ";
  if (rc == SQLITE_DONE) {
    what = "cannot commit: ";
    rc = Database::run(db_->commit);
  }
  if (rc != SQLITE_DONE) {
    const std::string reason = history_schema::message(db);
    db_->roll_back();
    if (history_schema::is_busy(rc)) {
      locked = true;
      error_ = reason;
      return 0;
    }
    lose(n, (what + reason).c_str());
    return n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (slot(i).record.len > kMaxHistoryBytes) {
      batch_results_[i].row = 0;
      set_reason(batch_results_[i], too_long(slot(i).record.len).c_str());
    }
  }
  // Room first: a caller that sees the results may submit again at once.
  finish(n);
  publish(batch_results_.data(), n);
  return n;
}

void HistoryWriter::lose(std::size_t n, const char* reason) {
  batch_results_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const HistoryRecord& r = slot(i).record;
    HistoryResult& result = batch_results_.emplace_back();
    result.device = r.device;
    result.ticket = r.ticket;
    if (r.len > kMaxHistoryBytes) {
      set_reason(result, too_long(r.len).c_str());
    } else {
      set_reason(result, reason);
    }
  }
  // Room first: a caller that sees the results may submit again at once.
  finish(n);
  publish(batch_results_.data(), n);
}

void HistoryWriter::finish(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = (head_ + n) % options_.capacity;
  count_ -= n;
}

void HistoryWriter::publish(const HistoryResult* results, std::size_t n) {
  if (n == 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(results_mutex_);
    results_.insert(results_.end(), results, results + n);
  }
  if (notify_) {
    notify_();
  }
}

}  // namespace znehost
