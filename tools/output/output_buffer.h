// The fixed buffer every output format writes into, with the writers the formats share:
// decimal digits from a table of pairs, hex, JSON strings, a record's fields as text or JSON.
//
// Events are formatted straight into one buffer and the buffer is written out in one go when a
// round ends (and whenever it grows past a threshold): a round's lines cost one write, whatever
// the number of events. Writing allocates nothing once the buffer has its capacity. A failed
// write (a closed pipe, a full disk) is remembered: failed() says so and everything later is
// dropped, so that the caller can end the run cleanly.
//
// A descriptor that is not a regular file (a pipe, a terminal, a socket) is written without
// ever waiting: through a descriptor of our own opened non-blocking on the same pipe or
// terminal (O_NONBLOCK on the inherited one would change it for every process sharing it), or
// with MSG_DONTWAIT on a socket. What the reader does not take yet waits in a bounded queue;
// when the queue cannot take more, whole events are dropped and counted (never part of a line),
// and the caller is told once the reader takes data again (take_drop_report()). The caller
// writes the rest when the descriptor is writable (wants_write(), write_fd()).
//
// Nor is an event ever left half written to a reader that stops: the queue is written in pieces
// of whole events, at most PIPE_BUF bytes each, which a pipe takes whole or not at all (and a
// local socket, in one buffer of its own, likewise); a pipe that is empty takes as much as it
// holds at once. Only an event longer than PIPE_BUF, written while the pipe holds something, or
// a terminal or a TCP socket that takes part of a piece, can leave one in part.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace znehost {

class OutputBuffer {
 public:
  // Writes to the stream buffer `out` has now: redirecting std::cout later (as the host does
  // while the plug-in runs) does not move this output.
  explicit OutputBuffer(std::ostream& out);
  // Writes to the file descriptor `fd` with write(2), which reports a closed pipe or a full disk.
  explicit OutputBuffer(int fd, std::size_t capacity = kDefaultCapacity);
  // With a capacity of its own (at least kMinCapacity), written out only when full: the fuzz
  // targets use a small one, so that every writer meets the end of the buffer anywhere.
  OutputBuffer(std::ostream& out, std::size_t capacity);

  static constexpr std::size_t kDefaultCapacity = 64 * 1024;
  static constexpr std::size_t kMinCapacity = 5 * 1024;
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Writes out what is buffered (without waiting, on a pipe: see above). False once a write
  // has failed.
  bool flush();
  // The end of an event: what was put since the last one is one whole event, written or
  // dropped as one.
  void end_event() {
    if (dropping_) {
      len_ = committed_;
      dropping_ = false;
      note_dropped(1);
    } else if (len_ != committed_) {
      if (nonblocking_ && len_ - piece_start_ > kPiece) {
        mark_piece();
      }
      committed_ = len_;
      ++staged_events_;
    }
  }
  // Whether output waits for the descriptor to become writable.
  bool wants_write() const { return queue_len_ != 0; }
  // The descriptor to wait on for that; -1 when the output never waits.
  int write_fd() const { return nonblocking_ ? write_fd_ : -1; }
  // Once the reader took data again after events were dropped: how many were, and for how long
  // the output had not been read. Reported once.
  struct DropReport {
    uint64_t events;
    double seconds;
  };
  std::optional<DropReport> take_drop_report();
  // Events not written in all: dropped, and those still queued (see finish()).
  uint64_t events_not_written() const { return not_written_; }
  // At the end of a run: waits for the reader to take what is queued, until `stop_fd` is
  // readable or (when given) `limit` has passed; what is still queued then is counted as not
  // written.
  void finish(int stop_fd, std::optional<std::chrono::milliseconds> limit);
  // Bytes buffered, not yet written out.
  bool pending() const { return len_ != 0; }
  // Whether the output goes to a regular file (see the host's flushing).
  bool writes_a_file() const { return to_file_; }
  bool failed() const { return !error_.empty(); }
  // Why the output failed: "standard output: Broken pipe".
  const std::string& failure() const { return error_; }

  void put(std::string_view text) {
    if (len_ + text.size() > capacity_) {
      put_beyond_room(text);
      return;
    }
    std::memcpy(buffer_.get() + len_, text.data(), text.size());
    len_ += text.size();
  }
  void put(char c) {
    if (len_ == capacity_) {
      room_for(1);
    }
    buffer_[len_++] = c;
  }
  void put_uint(uint64_t value);
  void put_int(int64_t value);
  // Two lower-case hex digits a byte.
  void put_hex(const uint8_t* data, std::size_t len);
  // A JSON string, quoted: see output_buffer.cpp.
  void put_json_string(std::string_view text);
  // A whole record's fields as one JSON object, in the record table's order.
  void put_fields_json(const uint8_t* record);
  // A whole record's fields as name=value lines, indented, no wider than 100 columns.
  // `lead`, when not empty, goes at the start of every line (a journal's priority prefix).
  void put_fields_text(const uint8_t* record, std::string_view lead = {});
  // Ends a line, and writes the buffer out when it holds enough.
  void end_line() {
    put('\n');
    flush_if_full();
  }
  // Writes the buffer out when it holds enough that the next event might not fit.
  void flush_if_full() {
    if (len_ >= flush_at_) {
      flush();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void set_up_descriptor();

  // put() of text that does not fit in what is left of the buffer: writes the buffer out, then
  // buffers the text, or writes it straight out when it is longer than the whole buffer. To a
  // reader that is not keeping up, nothing is written here: the text waits for room, or its
  // event is dropped.
  void put_beyond_room(std::string_view text);
  void write_out(const char* data, std::size_t len);
  // Writes the buffer out first unless `n` more bytes fit.
  void make_room(std::size_t n) {
    if (len_ + n > capacity_) {
      room_for(n);
    }
  }
  // Makes room for `n` bytes: writes the buffer out; without waiting, the event being put is
  // dropped when it cannot fit.
  void room_for(std::size_t n);
  // Non-blocking: the whole events of the buffer into the queue (or dropped), then as much of
  // the queue as the descriptor takes.
  void stage_events();
  void write_queue();
  void note_dropped(uint64_t events);
  // The events put so far no longer fit in one piece with the one just ended: where the
  // buffer's pieces end is marked, before it and, when it is longer than a piece, after it.
  void mark_piece();
  void add_mark(std::size_t end, uint64_t events);
  void clear_marks() {
    mark_count_ = 0;
    piece_start_ = 0;
  }
  // A chunk of whole events into the queue's table, joined to the last one while both fit in a
  // piece (and nothing of the last has been written).
  void add_chunk(uint64_t start, uint64_t end, uint64_t events);
  // The bytes to write next from the front of the queue: whole chunks, at most a piece (or all
  // an empty pipe holds); a chunk longer than that, or the rest of one written in part, alone.
  std::size_t next_write() const;

  // What the queue is written in: whole events, at most this many bytes at once.
  static constexpr std::size_t kPiece = 4096;  // PIPE_BUF on Linux

  std::ostream* stream_ = nullptr;
  int fd_ = -1;
  bool to_file_ = false;
  std::size_t capacity_;
  std::size_t flush_at_;
  std::unique_ptr<char[]> buffer_;
  std::size_t len_ = 0;
  std::string error_;

  // Writing without waiting (see above).
  bool nonblocking_ = false;
  int write_fd_ = -1;
  bool own_write_fd_ = false;
  bool socket_ = false;
  bool poll_first_ = false;     // no descriptor of our own: written when poll() says it is room
  std::size_t pipe_size_ = 0;   // of a pipe: all it holds (F_GETPIPE_SZ); 0 for anything else
  std::size_t committed_ = 0;   // the buffer's bytes of whole events
  uint64_t staged_events_ = 0;  // how many
  bool dropping_ = false;       // the event being put is dropped at its end
  std::unique_ptr<char[]> queue_;
  std::size_t queue_capacity_ = 0;
  std::size_t queue_start_ = 0;
  std::size_t queue_len_ = 0;
  // Where the pieces of the buffer's whole events end (offsets in the buffer), and the events up
  // to there: see end_event(). Past the table's size, the rest is one piece.
  struct Mark {
    std::size_t end;
    uint64_t events;
  };
  std::array<Mark, 128> marks_{};
  std::size_t mark_count_ = 0;
  std::size_t piece_start_ = 0;  // where the piece being put begins: the last mark
  // The queue's events in chunks by where they begin and end in the stream: what is written at
  // once (next_write()), and the count of those never written.
  struct Chunk {
    uint64_t start;
    uint64_t end;
    uint64_t events;
  };
  std::array<Chunk, 256> chunks_{};
  std::size_t chunk_first_ = 0;
  std::size_t chunk_count_ = 0;
  uint64_t queued_bytes_ = 0;   // in all, into the queue
  uint64_t written_bytes_ = 0;  // in all, out of it
  uint64_t not_written_ = 0;
  uint64_t unreported_ = 0;                         // dropped since the last report
  std::optional<Clock::time_point> blocked_since_;  // the reader last took nothing from then
  std::optional<Clock::time_point> drops_since_;    // the stall the unreported drops came in
  std::optional<DropReport> report_;
};

}  // namespace znehost
