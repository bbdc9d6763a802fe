#include "storage/history_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <type_traits>

#include <sys/stat.h>

#include "base/errors.h"
#include "storage/history_schema.h"
#include "storage/rollups.h"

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

bool is_io_error(int rc) {
  return (rc & 0xFF) == SQLITE_IOERR;
}

}  // namespace

void stamp_now(HistoryRecord& record) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  thread_local int64_t second = std::numeric_limits<int64_t>::min();
  thread_local int32_t offset = 0;
  const int64_t now_second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (now_second != second) {
    const std::time_t t = static_cast<std::time_t>(now_second);
    std::tm parts{};
    localtime_r(&t, &parts);
    offset = static_cast<int32_t>(parts.tm_gmtoff / 60);
    second = now_second;
  }
  record.time_ms = ms;
  record.utc_offset = offset;
}

struct HistoryWriter::Database {
  history_schema::Connection connection;
  Statement begin;
  Statement insert;
  Statement commit;
  Statement rollback;
  Statement prune;
  Statement savepoint;
  Statement release;
  Statement rollback_to;
  std::unique_ptr<rollups::Builder> rollups;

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
  options_.gather_records = std::clamp<std::size_t>(options_.gather_records, 1, options_.capacity);

  open_database();
  // The rows stored since the summaries were last written (all of a file of schema 2) are
  // folded in by the writer thread, in transactions of their own between the batches, while the
  // host polls; the records stored meanwhile are folded in by the same steps.
  refold_ = false;
  last_row_ = db_->rollups->built_to();
  catching_up_ = db_->rollups->start_catch_up();
  current_ = !catching_up_;
  if (catching_up_ && options_.building) {
    options_.building(db_->rollups->catch_up_left());
  }
  struct stat info {};
  if (stat(options_.path.c_str(), &info) == 0) {
    file_dev_ = info.st_dev;
    file_ino_ = info.st_ino;
  }
  if (options_.keep.count() > 0) {
    // Checked twice within the margin a row may outlive `keep` by: 1 % of it, 1 s at least.
    prune_every_ =
        std::max<std::chrono::milliseconds>(options_.keep / 100, std::chrono::seconds(1)) / 2;
    prune_due_ms_ = now_ms();
  }

  // Allocated, not constructed: a slot's pages are touched only when a record lands there.
  slots_.reset(static_cast<Slot*>(::operator new(sizeof(Slot) * options_.capacity)));
  results_.reserve(options_.capacity);
  batch_results_.reserve(options_.capacity);

  thread_ = std::thread([this] { run(); });
}

void HistoryWriter::open_database() {
  history_schema::WriteOpen how;
  how.path = options_.path;
  how.synchronous_full = options_.sync == HistorySync::full;
  how.within = options_.open_within;
  how.stop_requested = options_.stop_requested;
  how.converting = options_.converting;
  auto fresh = std::make_unique<Database>();
  fresh->connection = history_schema::open_for_writing(how);

  sqlite3* db = fresh->get();
  const auto prepare = [&](Statement& st, const char* sql) {
    st = Statement(db, sql);
    if (!st.ok()) {
      throw runtime_failure("history " + options_.path + ": cannot prepare '" + sql +
                            "': " + history_schema::message(db));
    }
  };
  prepare(fresh->begin, "BEGIN IMMEDIATE");
  prepare(fresh->insert,
          "INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
          " VALUES (?1, ?2, ?3, ?4, ?5)");
  prepare(fresh->commit, "COMMIT");
  prepare(fresh->rollback, "ROLLBACK");
  prepare(fresh->savepoint, "SAVEPOINT prune");
  prepare(fresh->release, "RELEASE prune");
  prepare(fresh->rollback_to, "ROLLBACK TO prune");
  // Among the oldest rows by id (the order they were stored in), those received before ?1: a
  // range read of at most ?2 rows, however large the table.
  // The WAL is copied into the database by the writer (checkpoint_if_due), at moments no record
  // waits for it, instead of by SQLite at the end of whichever commit crosses its limit. The hook
  // replaces SQLite's automatic checkpoint and tells how long the WAL has grown.
  sqlite3_wal_hook(
      db,
      [](void* self, sqlite3*, const char*, int frames) {
        auto* writer = static_cast<HistoryWriter*>(self);
        if (frames < writer->backfilled_) {
          writer->backfilled_ = 0;  // the WAL was started again from its beginning
        }
        writer->wal_frames_ = frames;
        return SQLITE_OK;
      },
      this);
  wal_frames_ = 0;
  backfilled_ = 0;
  prepare(fresh->prune,
          "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY id LIMIT ?2)"
          " AND time_ms < ?1");
  fresh->rollups = std::make_unique<rollups::Builder>(db, options_.path, options_.rollups_every);
  if (catching_up_) {
    catching_up_ = fresh->rollups->start_catch_up();  // a new connection: from what was committed
  }
  db_ = std::move(fresh);
  refold_ = true;  // the summaries' steps being filled are read again from the raw rows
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
  // The writer waits on an empty queue, or gathers a batch until its first record has waited
  // long enough: it is woken by the first record and by the one that completes the batch.
  ++count_;
  if (count_ == 1 || count_ == options_.gather_records) {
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
    const auto has_work = [this] { return count_ > 0 || closed_; };
    if (catching_up_) {
      // No wait: the summaries' catch-up goes on between the batches.
    } else if (prune_due_ms_ == kNever) {
      work_.wait(lock, has_work);
    } else {
      // Pruning is due by the clock `keep` is measured with, which may step: looked at again
      // within a second whatever it says.
      const int64_t left = prune_more_
                               ? std::chrono::ceil<std::chrono::milliseconds>(
                                     std::max(alone_after_ - Clock::now(), Clock::duration::zero()))
                                     .count()
                               : std::clamp<int64_t>(prune_due_ms_ - now_ms(), 0, 1000);
      work_.wait_for(lock, std::chrono::milliseconds(left), has_work);
    }
    if (count_ == 0 && closed_) {
      break;  // closed, and everything has its result
    }
    // While old rows wait to be pruned, every batch goes at once: pruning rides in the batches'
    // transactions, and fewer of them would delete less.
    if (count_ > 0 && count_ < options_.gather_records && !closed_ && !prune_due() &&
        !catching_up_) {
      const Clock::time_point ready =
          slots_[head_].due - options_.store_within + options_.gather_within;
      work_.wait_until(lock, ready,
                       [this] { return count_ >= options_.gather_records || closed_; });
    }
    if (count_ > 0) {
      lock.unlock();
      store_batch();
      lock.lock();
    }
    if (catching_up_ && !closed_) {
      lock.unlock();
      catch_up();
      lock.lock();
    }
    // Pruning goes into the batches' transactions (commit_waiting); with no records coming for
    // kPruneAlone, into a transaction of its own.
    if (!closed_ && count_ == 0 && prune_due() && Clock::now() >= alone_after_) {
      lock.unlock();
      prune_step();
      lock.lock();
    }
    if (!closed_ && wal_frames_ - backfilled_ >= kCheckpointFrames) {
      const bool busy = count_ >= options_.gather_records;
      lock.unlock();
      checkpoint_if_due(busy);
      lock.lock();
    }
  }
  lock.unlock();
  flush_rollups();
  // The connection is closed by the thread that used it.
  db_.reset();
}

int64_t HistoryWriter::now_ms() const {
  if (options_.now_ms) {
    return options_.now_ms();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void HistoryWriter::observe(HistoryStep step, Clock::time_point begin, int64_t count) const {
  if (options_.observe) {
    options_.observe(step, begin, Clock::now(), count);
  }
}

bool HistoryWriter::prune_due() const {
  // No raw row goes before the summaries hold it.
  if (catching_up_) {
    return false;
  }
  return prune_more_ || (prune_due_ms_ != kNever && now_ms() >= prune_due_ms_);
}

int64_t HistoryWriter::prune_ranges() {
  sqlite3* db = db_->get();
  const Clock::time_point begin = Clock::now();
  if (Database::run(db_->savepoint) != SQLITE_DONE) {
    return -1;
  }
  // Ranges until the budget is spent or the old rows are gone.
  const Clock::time_point end = begin + kPruneBudget;
  const int64_t before = now_ms() - options_.keep.count();
  sqlite3_stmt* prune = db_->prune.get();
  int64_t deleted = 0;
  int rc = SQLITE_DONE;
  while (true) {
    sqlite3_bind_int64(prune, 1, before);
    sqlite3_bind_int(prune, 2, kPruneChunk);
    rc = sqlite3_step(prune);
    sqlite3_reset(prune);
    if (rc != SQLITE_DONE) {
      break;
    }
    const int n = sqlite3_changes(db);
    deleted += n;
    if (n < kPruneChunk || Clock::now() >= end) {
      break;
    }
  }
  if (rc != SQLITE_DONE) {
    // Only the deletes are undone; the transaction, and the records in it, go on.
    if (sqlite3_get_autocommit(db) == 0) {
      Database::run(db_->rollback_to);
      Database::run(db_->release);
    }
    put_off_pruning();  // tried again at the next check
    return -1;
  }
  Database::run(db_->release);
  observe(HistoryStep::prune, begin, deleted);
  return deleted;
}

void HistoryWriter::pruned(int64_t deleted, bool in_batch) {
  // Old rows behind a younger one (a clock set back) are reached by a later step.
  prune_more_ = deleted > 0;
  alone_after_ = in_batch ? Clock::now() + kPruneAlone : Clock::now();
  if (!prune_more_) {
    prune_due_ms_ = now_ms() + prune_every_.count();
    vacuum_if_sparse();
  }
}

void HistoryWriter::put_off_pruning() {
  prune_more_ = false;
  prune_due_ms_ = now_ms() + prune_every_.count();
}

void HistoryWriter::prune_step() {
  if (!file_error_.empty() || !db_) {
    return;
  }
  sqlite3* db = db_->get();
  sqlite3_busy_timeout(db, static_cast<int>(kBusyStep.count()));
  const Clock::time_point begin = Clock::now();
  if (Database::run(db_->begin) != SQLITE_DONE) {
    put_off_pruning();  // locked by another program, or failing: tried again at the next check
    return;
  }
  const int64_t deleted = prune_ranges();
  if (deleted < 0 || Database::run(db_->commit) != SQLITE_DONE) {
    db_->roll_back();
    put_off_pruning();
    return;
  }
  observe(HistoryStep::batch, begin, 0);
  pruned(deleted, false);
}

void HistoryWriter::catch_up() {
  if (!db_ || !file_error_.empty()) {
    catching_up_ = false;  // the history is unusable: nothing more is stored
    return;
  }
  sqlite3_busy_timeout(db_->get(), static_cast<int>(kBusyStep.count()));
  const int rc = db_->rollups->catch_up_step();
  if (rc == SQLITE_DONE) {
    catching_up_ = false;
    refold_ = false;
    current_ = true;
  } else if (rc != SQLITE_ROW) {
    // Locked by another program, or failing: tried again in a moment, from the last commit.
    std::unique_lock<std::mutex> lock(mutex_);
    closing_.wait_for(lock, kLongestPause, [this] { return closed_; });
  }
}

void HistoryWriter::flush_rollups() {
  if (!db_ || !file_error_.empty() || refold_ || catching_up_ || !db_->rollups->dirty()) {
    return;  // what is not written is made again from the raw rows at the next start
  }
  sqlite3* db = db_->get();
  sqlite3_busy_timeout(db, static_cast<int>(kBusyStep.count()));
  if (Database::run(db_->begin) != SQLITE_DONE) {
    return;
  }
  if (db_->rollups->flush(last_row_) != SQLITE_DONE || Database::run(db_->commit) != SQLITE_DONE) {
    db_->roll_back();
  }
}

void HistoryWriter::checkpoint_if_due(bool busy) {
  if (!db_ || !file_error_.empty() ||
      wal_frames_ - backfilled_ < (busy ? 2 : 1) * kCheckpointFrames) {
    return;
  }
  const Clock::time_point begin = Clock::now();
  int frames = 0;
  int copied = 0;
  // PASSIVE: copies what no reader still needs and never waits for a lock. The next transaction
  // starts the WAL again from its beginning once all of it is copied.
  if (sqlite3_wal_checkpoint_v2(db_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) ==
          SQLITE_OK &&
      copied >= 0) {
    observe(HistoryStep::checkpoint, begin, copied - backfilled_);
    backfilled_ = copied;
  }
}

void HistoryWriter::vacuum_if_sparse() {
  if (!db_) {
    return;
  }
  sqlite3* db = db_->get();
  const auto pragma = [&](const char* sql) {
    Statement st(db, sql);
    return st.ok() && sqlite3_step(st.get()) == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0)
                                                           : int64_t{0};
  };
  // New rows reuse freed pages, so a history pruned at a steady rate keeps its size without this.
  // When far more is freed than the next rows will fill (a shorter `keep`, fewer devices), the
  // surplus goes back to the file system, a bounded number of pages a time. A file made before
  // incremental auto-vacuum (auto_vacuum 0) only reuses its pages.
  if (pragma("PRAGMA auto_vacuum") != 2) {
    return;
  }
  const int64_t pages = pragma("PRAGMA page_count");
  const int64_t free_pages = pragma("PRAGMA freelist_count");
  if (free_pages <= pages / 4) {
    return;
  }
  const int64_t n = std::min<int64_t>(free_pages - pages / 8, 256);
  const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(n) + ")";
  const Clock::time_point begin = Clock::now();
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  observe(HistoryStep::vacuum, begin, n);
}

bool HistoryWriter::same_file() {
  if (!file_error_.empty()) {
    return false;
  }
  struct stat info {};
  if (stat(options_.path.c_str(), &info) != 0) {
    file_error_ = "history " + options_.path + " was deleted while in use";
  } else if (info.st_dev != file_dev_ || info.st_ino != file_ino_) {
    file_error_ = "history " + options_.path + " was replaced by another file while in use";
  } else {
    return true;
  }
  return false;
}

void HistoryWriter::reopen() {
  try {
    db_.reset();
    open_database();
  } catch (const HostError& e) {
    error_ = e.what();
  }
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
  if (!same_file() || !db_) {
    const std::size_t n = waiting();
    const std::string reason =
        file_error_.empty() ? "cannot reopen the history: " + error_ : file_error_;
    const bool tell = n > 0 && !file_error_told_ && !file_error_.empty();
    file_error_told_ = file_error_told_ || tell;
    lose(n, reason.c_str(), tell ? file_error_.c_str() : nullptr);
    return n;
  }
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

  const Clock::time_point begin = Clock::now();
  int rc = Database::run(db_->begin);
  if (history_schema::is_busy(rc)) {
    locked = true;
    error_ = sqlite3_errmsg(db);
    return 0;
  }
  if (rc != SQLITE_DONE) {
    if (is_io_error(rc) && !reopened_) {
      reopened_ = true;
      reopen();
      return commit_waiting(locked);
    }
    const std::size_t n = waiting();
    lose(n, ("cannot start a transaction: " + history_schema::message(db)).c_str());
    return n;
  }

  // The lock is held: everything waiting now goes into this transaction.
  const std::size_t n = waiting();
  batch_results_.clear();
  if (refold_ && !catching_up_) {
    // After a transaction that failed, or a new connection: the steps being filled are made
    // again from the rows stored since they were last written.
    rc = db_->rollups->refold();
    refold_ = rc != SQLITE_DONE;
  }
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
    sqlite3_bind_int64(insert, 3, r.time_ms);
    sqlite3_bind_int(insert, 4, r.utc_offset);
    sqlite3_bind_blob(insert, 5, r.bytes, static_cast<int>(r.len), SQLITE_STATIC);
    rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc == SQLITE_DONE) {
      result.row = sqlite3_last_insert_rowid(db);
      if (!catching_up_) {
        rc = db_->rollups->add(r.device, r.data_id, result.row, r.time_ms, r.utc_offset, r.bytes,
                               r.len);
      }
      last_row_ = result.row;
    }
  }
  // The summaries' steps being filled are written every `rollups_every`, with the batch, and
  // the old steps of each tier deleted then.
  if (rc == SQLITE_DONE && db_->rollups->flush_due()) {
    rc = db_->rollups->flush(last_row_);
    {
      for (std::size_t t = 0; t < rollups::kTiers && rc == SQLITE_DONE; ++t) {
        if (options_.keep_steps[t].count() > 0) {
          rc = db_->rollups->prune(t, options_.keep_steps[t], now_ms());
        }
      }
    }
  }
  // Pruning, when due, shares the batch's commit and its sync: a record waits for no commit but
  // its own, and for kPruneBudget of deletes at most.
  int64_t deleted = -1;
  if (rc == SQLITE_DONE && prune_due()) {
    deleted = prune_ranges();
    if (sqlite3_get_autocommit(db) != 0) {
      rc = sqlite3_errcode(db);  // a failure that undid the whole transaction: the records too
      rc = rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc;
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
    db_->rollups->forget();
    refold_ = true;
    if (history_schema::is_busy(rc)) {
      locked = true;
      error_ = reason;
      return 0;
    }
    if (is_io_error(rc) && !reopened_) {
      // Once per failure: a fresh connection, and the same records again, before any is lost.
      reopened_ = true;
      reopen();
      return commit_waiting(locked);
    }
    lose(n, (what + reason).c_str());
    return n;
  }
  reopened_ = false;
  observe(HistoryStep::batch, begin, static_cast<int64_t>(n));
  if (deleted >= 0) {
    pruned(deleted, true);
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

void HistoryWriter::lose(std::size_t n, const char* reason, const char* error) {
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
  if (error != nullptr && n > 0) {
    set_reason(batch_results_[0], error);
    std::memcpy(batch_results_[0].error, batch_results_[0].reason, sizeof batch_results_[0].error);
    set_reason(batch_results_[0], reason);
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
