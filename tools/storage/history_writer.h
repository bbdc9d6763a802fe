// The history writer: records are handed over from the event loop into a bounded queue and stored
// by a thread of their own, so that a slow or locked database never holds up polling.
//
// The thread takes everything waiting and commits it in one transaction (BEGIN IMMEDIATE ...
// COMMIT, statements prepared once), so a busy host syncs once per batch. Every submitted record
// ends as exactly one result: committed as a row (reported only after COMMIT returned), or lost
// with the reason. A locked database is waited for up to `store_within` per record; disk full,
// I/O errors or a table gone lose the batch at hand, and the writer goes on with later records.
#pragma once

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

constexpr std::size_t kMaxHistoryBytes = 1024;  // longest record the queue holds

// One record to store: fixed size, no heap.
struct HistoryRecord {
  uint32_t device = 0;
  int32_t data_id = 0;
  uint64_t ticket = 0;  // the caller's number for it, returned in the result
  char time[32] = {};   // NUL-terminated local time text, stored in `time`
  uint32_t len = 0;
  uint8_t bytes[kMaxHistoryBytes] = {};
};

// A record stored, or lost and why.
struct HistoryResult {
  uint32_t device = 0;
  uint64_t ticket = 0;
  int64_t row = 0;        // > 0: committed as this row; 0: lost
  char reason[200] = {};  // when lost: one line, e.g. "database is locked for 10 s: database is
                          // locked"
};

class HistoryWriter {
 public:
  // Records waiting that make a batch worth committing at once.
  static constexpr std::size_t kBatchTarget = 256;
  struct Options {
    std::string path;
    HistorySync sync = HistorySync::full;
    std::size_t capacity = 4096;                    // records waiting at most; more are refused
    std::chrono::milliseconds store_within{10000};  // a record not committed by then is lost
    // How long the first record of a batch waits for others to join it (fewer once
    // kBatchTarget are waiting).
    std::chrono::milliseconds batch_window{20};
    // At start: how long a locked database is waited for before the constructor gives up, and
    // a check made between attempts (every 150 ms at most) that ends the wait early when true.
    std::chrono::milliseconds open_within{10000};
    std::function<bool()> stop_requested;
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

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    HistoryRecord record;
    Clock::time_point due;  // lost when not committed by then
  };
  struct Database;  // the connection and its statements, used by the writer thread only

  void run();
  void store_batch();
  // Commits the records waiting, up to all of them. Returns how many were committed or lost, and
  // sets `locked` (with SQLite's message in `error`) when a lock stopped it with nothing done.
  std::size_t commit_waiting(bool& locked);
  void lose(std::size_t n, const char* reason);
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

  std::thread thread_;
  bool joined_ = false;
};

}  // namespace znehost
