// The fixed buffer every output format writes into, with the writers the formats share:
// decimal digits from a table of pairs, hex, JSON strings, a record's fields as text or JSON.
//
// Events are formatted straight into one buffer and the buffer is written out in one go when a
// round ends (and whenever it grows past a threshold): a round's lines cost one write, whatever
// the number of events. Writing allocates nothing once the buffer has its capacity. A failed
// write (a closed pipe, a full disk) is remembered: failed() says so and everything later is
// dropped, so that the caller can end the run cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
  explicit OutputBuffer(int fd);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Writes out what is buffered. False once a write has failed.
  bool flush();
  // Bytes buffered, not yet written out.
  bool pending() const { return len_ != 0; }
  // Whether the output goes to a regular file (see the host's flushing).
  bool writes_a_file() const { return to_file_; }
  bool failed() const { return !error_.empty(); }
  // Why the output failed: "standard output: Broken pipe".
  const std::string& failure() const { return error_; }

  void put(std::string_view text) {
    if (len_ + text.size() > kCapacity) {
      flush_and_put(text);
      return;
    }
    std::memcpy(buffer_.get() + len_, text.data(), text.size());
    len_ += text.size();
  }
  void put(char c) {
    if (len_ == kCapacity) {
      flush();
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
  void put_fields_text(const uint8_t* record);
  // Ends a line, and writes the buffer out when it holds enough.
  void end_line() {
    put('\n');
    flush_if_full();
  }
  // Writes the buffer out when it holds enough that the next event might not fit.
  void flush_if_full() {
    if (len_ >= kFlushAt) {
      flush();
    }
  }

 private:
  static constexpr std::size_t kCapacity = 64 * 1024;
  static constexpr std::size_t kFlushAt = 48 * 1024;

  // put() of text that does not fit in what is left of the buffer: writes the buffer out, then
  // buffers the text, or writes it straight out when it is longer than the whole buffer.
  void flush_and_put(std::string_view text);
  void write_out(const char* data, std::size_t len);
  // Writes the buffer out first unless `n` more bytes fit.
  void make_room(std::size_t n) {
    if (len_ + n > kCapacity) {
      flush();
    }
  }

  std::ostream* stream_ = nullptr;
  int fd_ = -1;
  bool to_file_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t len_ = 0;
  std::string error_;
};

}  // namespace znehost
