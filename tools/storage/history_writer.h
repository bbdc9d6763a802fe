// The history writer: records are handed over from the event loop into a bounded queue and stored
// by a thread of their own, so that a slow or locked database never holds up polling.
//
// The thread takes everything waiting and commits it in one transaction (BEGIN IMMEDIATE ...
// COMMIT, statements prepared once). A batch goes as soon as `gather_records` are waiting, or
// when its first record has waited `gather_within` (at once while old rows wait to be pruned,
// since pruning rides in the batches' transactions): a writer that has work never waits for more,
// and at a few records a second each still waits no longer than that, while a host that polls
// thousands of units a second pays one transaction, one wake-up of this thread and one of the
// loop per batch instead of per record. What comes while a commit (and its sync) runs joins the
// next batch, so batches grow with the rate and a busy host syncs once per batch. Every submitted
// record ends as exactly one result: committed as a row (reported only after COMMIT returned), or
// lost with the reason. A locked database is waited for up to `store_within` per record; disk full,
// I/O errors or a table gone lose the batch at hand, and the writer goes on with later records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace znehost {

enum class HistorySync { full, normal };  // PRAGMA synchronous FULL (default) or NORMAL

// What the writer thread spent a stretch of its time on (see HistoryWriter::Options::observe).
enum class HistoryStep {
  batch,       // a batch of records, BEGIN IMMEDIATE to COMMIT; the count is its records
  prune,       // one pruning transaction, BEGIN IMMEDIATE to COMMIT; the count is rows deleted
  checkpoint,  // WAL frames copied into the database file; the count is the WAL's frames
  vacuum,      // free pages handed back to the file system; the count is pages asked for
};

// Longest record the queue holds: the device's record, so that a slot is no bigger than it needs.
constexpr std::size_t kMaxHistoryBytes = 225;

// One record to store: fixed size, no heap.
struct HistoryRecord {
  uint32_t device = 0;
  int32_t data_id = 0;
  uint64_t ticket = 0;     // the caller's number for it, returned in the result
  int64_t time_ms = 0;     // when the host received it: milliseconds since the epoch, UTC
  int32_t utc_offset = 0;  // the host's UTC offset then, in minutes east
  uint32_t len = 0;
  uint8_t bytes[kMaxHistoryBytes] = {};
};

// Sets the record's time to now, with the local UTC offset (looked up once a second).
void stamp_now(HistoryRecord& record);

// A record stored, or lost and why.
struct HistoryResult {
  uint32_t device = 0;
  uint64_t ticket = 0;
  int64_t row = 0;        // > 0: committed as this row; 0: lost
  char reason[200] = {};  // when lost: one line, e.g. "database is locked for 10 s: database is
                          // locked"
  // Set on the first result after the history became unusable (its file deleted or replaced):
  // what happened, to report once as an error. Empty otherwise.
  char error[200] = {};
};

class HistoryWriter {
 public:
  // Pruning deletes the oldest rows by id in ranges of kPruneChunk rows for kPruneBudget at
  // most, in the next batch's transaction (or one of its own when no record comes), so that it
  // adds no commit and no sync of its own to the records'.
  static constexpr int kPruneChunk = 64;
  static constexpr std::chrono::milliseconds kPruneBudget{2};
  static constexpr std::chrono::milliseconds kPruneAlone{5};
  // The writer copies the WAL into the database itself (a PASSIVE checkpoint) once it holds this
  // many frames, at a moment no batch is ready; at four times as many, even when one is, so that
  // the WAL stays bounded under any load.
  static constexpr int kCheckpointFrames = 128;
  struct Options {
    std::string path;
    HistorySync sync = HistorySync::full;
    std::size_t capacity = 4096;                    // records waiting at most; more are refused
    std::chrono::milliseconds store_within{10000};  // a record not committed by then is lost
    // A batch is committed once this many records wait, or once its first has waited this long
    // (0: at once, one record or more).
    std::size_t gather_records = 256;
    std::chrono::milliseconds gather_within{100};
    // Rows received longer ago than this are deleted a little with each batch (see
    // kPruneChunk); 0 keeps every row.
    std::chrono::milliseconds keep{0};
    // The same for the summaries of each step (storage/rollups.h: 5 minutes, 1 hour), deleted a
    // step at a time as they are written; 0 keeps every step.
    std::array<std::chrono::milliseconds, 2> keep_steps{};
    // How often the summaries' steps being filled are written (what a restart folds in again from
    // the raw rows at most).
    std::chrono::milliseconds rollups_every{10000};
    // Called by the constructor when the summaries miss rows stored earlier (a file of schema 2,
    // or after a crash), with how many: they are folded in by the writer thread while records
    // are stored.
    std::function<void(int64_t rows)> building;
    // The clock `keep` is measured against, in milliseconds since the epoch; empty for the
    // system clock. Benchmarks pass a simulated one.
    std::function<int64_t()> now_ms;
    // At start: how long a locked database is waited for before the constructor gives up, and
    // a check made between attempts (every 150 ms at most) that ends the wait early when true.
    std::chrono::milliseconds open_within{10000};
    std::function<bool()> stop_requested;
    // While the constructor converts a file of an earlier schema: called before and after each
    // of the conversion's transactions (about 100 ms each) with the rows done and the file's rows.
    std::function<void(int64_t done, int64_t total)> converting;
    // Called on the writer thread after each step with when it began and ended (empty in the
    // host): benchmarks see by it what held a record up.
    std::function<void(HistoryStep, std::chrono::steady_clock::time_point,
                       std::chrono::steady_clock::time_point, int64_t)>
        observe;
  };

  // Opens the database on the calling thread, before polling starts, and starts the writer thread.
  // Throws HostError (runtime) naming the file and reason: cannot open, opened read-only
  // (read-write is required: never silently read-only), not a zne-host history database (another
  // program's, or the right version without the records table), newer schema version, cannot
  // switch to WAL, still locked after open_within.
  HistoryWriter(const Options& options, std::function<void()> notify);
  ~HistoryWriter();  // close(0 ms) if not closed
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Never waits on the database (a short mutex at most) and does not allocate. False when the
  // queue is full, or closed: the record is not taken; the caller reports it lost ("history
  // queue full").
  bool submit(const HistoryRecord& record);

  // Moves the results finished so far into `out` (appended; out's capacity is reused, so no heap
  // allocation once it has grown) and returns how many. Called on the loop's thread after
  // notify().
  std::size_t take_results(std::vector<HistoryResult>& out);

  // Takes no more records; stores what is queued, waiting at most `deadline` for the database;
  // what is still not stored then becomes a lost result ("host stopped before it was stored");
  // joins the thread. The results of this are available from take_results() afterwards.
  void close(std::chrono::milliseconds deadline);

  const std::string& path() const { return options_.path; }
  // Whether the summaries hold every row stored (false while the writer folds earlier rows in).
  bool summaries_current() const { return current_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    HistoryRecord record;
    Clock::time_point due;  // lost when not committed by then
  };
  struct Database;  // the connection and its statements, used by the writer thread only

  void run();
  void store_batch();
  bool prune_due() const;
  // Inside the open transaction, under a savepoint: deletes old rows for kPruneBudget at most.
  // Returns how many, or -1 when it failed (the deletes undone, the next try put off).
  int64_t prune_ranges();
  // After a commit that pruned: when to prune next; the sparse file's pages handed back.
  void pruned(int64_t deleted, bool in_batch);
  void put_off_pruning();  // after a failure: until the next check
  // A pruning transaction of its own, when no records are waiting.
  void prune_step();
  void vacuum_if_sparse();
  // A PASSIVE checkpoint when the WAL has grown past kCheckpointFrames (`busy`: a batch is
  // ready, so only past four times as many).
  void checkpoint_if_due(bool busy);
  // At the end: the summaries' steps being filled written in a transaction of their own.
  void flush_rollups();
  // One transaction of folding in the rows the summaries miss (rollups::Builder::catch_up_step).
  void catch_up();
  void observe(HistoryStep step, Clock::time_point begin, int64_t count) const;
  int64_t now_ms() const;
  // False (with `file_error_` set) when the file at the path is no longer the one opened.
  bool same_file();
  void reopen();
  // Commits the records waiting, up to all of them. Returns how many were committed or lost, and
  // sets `locked` (with SQLite's message in `error`) when a lock stopped it with nothing done.
  std::size_t commit_waiting(bool& locked);
  // Loses the first n records with `reason`; `error`, when given, goes with the first result.
  void lose(std::size_t n, const char* reason, const char* error = nullptr);
  void open_database();
  void finish(std::size_t n);  // frees the first n slots
  std::size_t waiting() const;
  Slot& slot(std::size_t i) { return slots_[(head_ + i) % options_.capacity]; }
  void publish(const HistoryResult* results, std::size_t n);

  Options options_;
  std::function<void()> notify_;
  std::unique_ptr<Database> db_;

  // The queue: a ring of `capacity` slots allocated once, untouched until used. A slot stays
  // taken until its record's result is published; the writer reads slots without the lock.
  struct SlotsDeleter {
    void operator()(Slot* p) const;
  };
  std::unique_ptr<Slot[], SlotsDeleter> slots_;
  mutable std::mutex mutex_;
  std::condition_variable work_;     // the queue is no longer empty, or closing
  std::condition_variable closing_;  // wakes a pause between attempts when closing
  std::size_t head_ = 0;             // written by the writer thread under the lock
  std::size_t count_ = 0;
  bool closed_ = false;  // submit() takes no more
  Clock::time_point close_due_ = Clock::time_point::max();

  std::mutex results_mutex_;
  std::vector<HistoryResult> results_;

  // The writer thread's own: results of the batch at hand, SQLite's last lock message.
  std::vector<HistoryResult> batch_results_;
  std::string error_;
  std::string file_error_;  // why the history is unusable; empty while it is usable
  bool file_error_told_ = false;
  unsigned long long file_dev_ = 0;
  unsigned long long file_ino_ = 0;
  bool reopened_ = false;  // the connection was reopened after an I/O error, for this batch
  std::chrono::milliseconds prune_every_{0};
  static constexpr int64_t kNever = INT64_MAX;
  int64_t prune_due_ms_ = kNever;  // by now_ms()
  bool prune_more_ = false;        // the last step found old rows: more may follow at once
  Clock::time_point alone_after_;  // a step of its own is not taken before this
  int wal_frames_ = 0;             // frames in the WAL after the last commit
  int backfilled_ = 0;             // of those, copied into the database by the last checkpoint
  bool refold_ = false;            // the summaries in memory are to be made again from the raw rows
  bool catching_up_ = false;       // rows stored earlier are being folded in (catch_up())
  std::atomic<bool> current_{true};
  int64_t last_row_ = 0;  // the last row stored

  std::thread thread_;
};

}  // namespace znehost
