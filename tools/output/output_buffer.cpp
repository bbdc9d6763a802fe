#include "output/output_buffer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/record.h"

namespace znehost {

namespace {

// Fields are printed as name=value, several to a line, lines no wider than this.
constexpr std::size_t kTextWidth = 100;

// The length of the UTF-8 sequence that starts `s` (at most `left` bytes), or 0 when the bytes
// there are not a well-formed one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
  const unsigned char c = s[0];
  std::size_t len;
  uint32_t min;
  uint32_t value;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, value = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, value = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, value = c & 0x07u;
  } else {
    return 0;
  }
  if (left < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// "00" to "99", and a byte's two hex digits.
constexpr char kDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

const std::array<char, 512>& hex_pairs() {
  static const std::array<char, 512> kPairs = [] {
    std::array<char, 512> t{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 0x0F];
    }
    return t;
  }();
  return kPairs;
}

// `value` (below 10000) as exactly four digits.
void write_four_digits(char* out, uint32_t value) {
  std::memcpy(out, &kDecimalPairs[2 * (value / 100)], 2);
  std::memcpy(out + 2, &kDecimalPairs[2 * (value % 100)], 2);
}

// `value` (below 10000) in decimal at `out`; returns the end.
char* write_small_decimal(char* out, uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    std::memcpy(out, &kDecimalPairs[2 * value], 2);
    return out + 2;
  }
  if (value < 1000) {
    *out = static_cast<char>('0' + value / 100);
    std::memcpy(out + 1, &kDecimalPairs[2 * (value % 100)], 2);
    return out + 3;
  }
  write_four_digits(out, value);
  return out + 4;
}

// `value` in decimal at `out`; returns the end. A record's numbers are a byte, a register (up
// to five digits) or two registers (up to ten): each is split into groups of four digits below
// the first, written from a table of digit pairs, with no loop over the digits.
char* write_decimal(char* out, uint32_t value) {
  if (value < 10000) {
    return write_small_decimal(out, value);
  }
  if (value < 100000000) {
    out = write_small_decimal(out, value / 10000);
    write_four_digits(out, value % 10000);
    return out + 4;
  }
  out = write_small_decimal(out, value / 100000000);  // 1 to 42
  const uint32_t low = value % 100000000;
  write_four_digits(out, low / 10000);
  write_four_digits(out + 4, low % 10000);
  return out + 8;
}

// Whether the eight bytes at `p` are all printable ASCII other than the quote and the
// backslash, tested on all eight at once: a byte below 0x20, above 0x7E, or equal to either of
// the two sets the top bit of its lane in one of the four tests (a borrow or carry across lanes
// only ever comes from a byte that already failed).
bool all_plain(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kTops = 0x8080808080808080u;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t above_tilde = (w + kOnes) | w;  // 0x7F and up reach the top bit
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | above_tilde | quote | backslash) & kTops) == 0;
}

}  // namespace

OutputBuffer::OutputBuffer(std::ostream& out) : OutputBuffer(out, kDefaultCapacity) {}

// A stream buffer of a capacity of its own is written out only when it is full, so that the
// next event may meet its end anywhere (the fuzz targets).

OutputBuffer::OutputBuffer(std::ostream& out, std::size_t capacity)
    : stream_(&out),
      capacity_(std::max(capacity, kMinCapacity)),
      flush_at_(capacity == kDefaultCapacity ? capacity_ / 4 * 3 : capacity_),
      buffer_(new char[capacity_]) {}

OutputBuffer::OutputBuffer(int fd, std::size_t capacity)
    : fd_(fd),
      capacity_(std::max(capacity, kMinCapacity)),
      flush_at_(capacity_ / 4 * 3),
      buffer_(new char[capacity_]) {
  set_up_descriptor();
}

void OutputBuffer::set_up_descriptor() {
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    return;
  }
  to_file_ = S_ISREG(info.st_mode);
  if (to_file_ || S_ISBLK(info.st_mode)) {
    // Written as it always was: a full disk is an error to end the run with, not a reader to
    // wait for.
    return;
  }
  nonblocking_ = true;
  write_fd_ = fd_;
  if (S_ISFIFO(info.st_mode)) {
    const int size = fcntl(fd_, F_GETPIPE_SZ);
    pipe_size_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  if (S_ISSOCK(info.st_mode)) {
    socket_ = true;
  } else {
    // A pipe or a terminal opened anew is a description of our own, O_NONBLOCK on it touches
    // no other process. Without /proc (or a reader, for a pipe), poll() before each write.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat again {};
    if (own >= 0 && fstat(own, &again) == 0 && again.st_dev == info.st_dev &&
        again.st_ino == info.st_ino) {
      write_fd_ = own;
      own_write_fd_ = true;
    } else {
      if (own >= 0) {
        ::close(own);
      }
      poll_first_ = true;
    }
  }
  queue_capacity_ = 4 * capacity_;
  queue_.reset(new char[queue_capacity_]);
}

OutputBuffer::~OutputBuffer() {
  flush();
  if (own_write_fd_) {
    ::close(write_fd_);
  }
}

bool OutputBuffer::flush() {
  if (failed()) {
    len_ = 0;
    committed_ = 0;
    staged_events_ = 0;
    clear_marks();
    return false;
  }
  if (nonblocking_) {
    stage_events();
    return !failed();
  }
  write_out(buffer_.get(), len_);
  len_ = 0;
  committed_ = 0;
  staged_events_ = 0;
  return !failed();
}

void OutputBuffer::room_for(std::size_t n) {
  flush();
  if (failed()) {
    return;
  }
  if (len_ + n > capacity_) {
    // The event so far and `n` more do not fit whatever is written: it is dropped at its end,
    // and what it puts until then goes over what it put so far.
    len_ = committed_;
    dropping_ = true;
  }
}

void OutputBuffer::stage_events() {
  if (committed_ != 0) {
    if (queue_start_ + queue_len_ + committed_ > queue_capacity_) {
      write_queue();
    }
    if (queue_len_ + committed_ <= queue_capacity_) {
      if (queue_start_ + queue_len_ + committed_ > queue_capacity_) {
        std::memmove(queue_.get(), queue_.get() + queue_start_, queue_len_);
        queue_start_ = 0;
      }
      std::memcpy(queue_.get() + queue_start_ + queue_len_, buffer_.get(), committed_);
      queue_len_ += committed_;
      const uint64_t base = queued_bytes_;
      queued_bytes_ += committed_;
      // The buffer's pieces, then what is left after the last one.
      std::size_t at = 0;
      uint64_t events_at = 0;
      for (std::size_t i = 0; i <= mark_count_; ++i) {
        const Mark m = i < mark_count_ ? marks_[i] : Mark{committed_, staged_events_};
        if (m.end > at) {
          add_chunk(base + at, base + m.end, m.events - events_at);
          at = m.end;
          events_at = m.events;
        }
      }
    } else {
      note_dropped(staged_events_);
    }
    clear_marks();
    // The event being put, if any, to the front.
    std::memmove(buffer_.get(), buffer_.get() + committed_, len_ - committed_);
    len_ -= committed_;
    committed_ = 0;
    staged_events_ = 0;
  }
  write_queue();
}

void OutputBuffer::mark_piece() {
  static_assert(kPiece <= PIPE_BUF, "a piece is what a pipe takes whole");
  if (committed_ > piece_start_) {
    add_mark(committed_, staged_events_);
  }
  if (len_ - piece_start_ > kPiece) {
    // Longer than a piece itself: written alone.
    add_mark(len_, staged_events_ + 1);
  }
}

void OutputBuffer::add_mark(std::size_t end, uint64_t events) {
  if (mark_count_ < marks_.size()) {
    marks_[mark_count_++] = Mark{end, events};
    piece_start_ = end;
  }
}

void OutputBuffer::add_chunk(uint64_t start, uint64_t end, uint64_t events) {
  if (chunk_count_ > 0) {
    Chunk& last = chunks_[(chunk_first_ + chunk_count_ - 1) % chunks_.size()];
    // Past the table's size, counted with the newest chunk: what they end, they end together.
    if ((last.start >= written_bytes_ && end - last.start <= kPiece) ||
        chunk_count_ == chunks_.size()) {
      last.end = end;
      last.events += events;
      return;
    }
  }
  chunks_[(chunk_first_ + chunk_count_) % chunks_.size()] = Chunk{start, end, events};
  ++chunk_count_;
}

std::size_t OutputBuffer::next_write() const {
  std::size_t most = kPiece;
  int unread = 0;
  if (pipe_size_ > kPiece && !poll_first_ && ::ioctl(write_fd_, FIONREAD, &unread) == 0 &&
      unread == 0) {
    // An empty pipe has room for all it holds, in one write. (Not through the inherited
    // descriptor, which blocks: there a write never asks for more than poll() promises.)
    most = pipe_size_;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < chunk_count_; ++i) {
    const uint64_t end = chunks_[(chunk_first_ + i) % chunks_.size()].end - written_bytes_;
    if (end > most) {
      break;
    }
    n = static_cast<std::size_t>(end);
  }
  if (n == 0 && chunk_count_ > 0) {
    n = static_cast<std::size_t>(chunks_[chunk_first_].end - written_bytes_);
  }
  return n == 0 ? queue_len_ : std::min(n, queue_len_);
}

void OutputBuffer::write_queue() {
  bool progress = false;
  while (queue_len_ > 0 && !failed()) {
    const char* data = queue_.get() + queue_start_;
    const std::size_t want = next_write();
    ssize_t n;
    if (socket_) {
      n = ::send(write_fd_, data, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (poll_first_) {
      pollfd p{write_fd_, POLLOUT, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
        n = -1;
        errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
      } else {
        // Room for at least PIPE_BUF, which a write takes whole (or an empty pipe's all).
        n = ::write(write_fd_, data, want);
      }
    } else {
      n = ::write(write_fd_, data, want);
    }
    if (n > 0) {
      queue_start_ += static_cast<std::size_t>(n);
      queue_len_ -= static_cast<std::size_t>(n);
      written_bytes_ += static_cast<uint64_t>(n);
      progress = true;
      // The chunks written go, so that the next write begins with the first one left.
      while (chunk_count_ > 0 && chunks_[chunk_first_].end <= written_bytes_) {
        chunk_first_ = (chunk_first_ + 1) % chunks_.size();
        --chunk_count_;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!blocked_since_) {
        blocked_since_ = Clock::now();
      }
      break;
    }
    error_ = std::string("standard output: ") + std::strerror(n < 0 ? errno : EIO);
  }
  if (queue_len_ == 0) {
    queue_start_ = 0;
  }
  if (progress) {
    if (unreported_ > 0 && drops_since_) {
      const double seconds = std::chrono::duration<double>(Clock::now() - *drops_since_).count();
      report_ = DropReport{unreported_, seconds};
      unreported_ = 0;
      drops_since_.reset();
    }
    if (queue_len_ != 0) {
      // Taken in part: the reader is reading, the stall starts anew from here.
      blocked_since_ = Clock::now();
    } else {
      blocked_since_.reset();
    }
  }
}

void OutputBuffer::note_dropped(uint64_t events) {
  if (events == 0) {
    return;
  }
  not_written_ += events;
  if (unreported_ == 0) {
    drops_since_ = blocked_since_ ? *blocked_since_ : Clock::now();
  }
  unreported_ += events;
}

std::optional<OutputBuffer::DropReport> OutputBuffer::take_drop_report() {
  std::optional<DropReport> r = report_;
  report_.reset();
  return r;
}

void OutputBuffer::finish(int stop_fd, std::optional<std::chrono::milliseconds> limit) {
  flush();
  if (!nonblocking_) {
    return;
  }
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  while (wants_write() && !failed()) {
    int wait_ms = -1;
    if (limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p[2] = {{write_fd_, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(p, stop_fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || (stop_fd >= 0 && (p[1].revents & POLLIN) != 0)) {
      break;
    }
    if (p[0].revents != 0) {
      write_queue();
    }
  }
  // What the reader never took.
  for (std::size_t i = 0; i < chunk_count_; ++i) {
    not_written_ += chunks_[(chunk_first_ + i) % chunks_.size()].events;
  }
  chunk_count_ = 0;
  queue_len_ = 0;
  queue_start_ = 0;
}

void OutputBuffer::write_out(const char* data, std::size_t len) {
  if (failed() || len == 0) {
    return;
  }
  if (stream_ != nullptr) {
    stream_->write(data, static_cast<std::streamsize>(len));
    stream_->flush();
    if (!*stream_) {
      error_ = "the output stream failed";
    }
    return;
  }
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd_, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error_ = std::string("standard output: ") + std::strerror(n < 0 ? errno : EIO);
      return;
    }
  }
}

void OutputBuffer::put_beyond_room(std::string_view text) {
  if (nonblocking_) {
    room_for(text.size() <= capacity_ ? text.size() : capacity_ + 1);
    if (dropping_ || len_ + text.size() > capacity_) {
      dropping_ = true;
      return;
    }
    std::memcpy(buffer_.get() + len_, text.data(), text.size());
    len_ += text.size();
    return;
  }
  flush();
  if (text.size() > capacity_) {
    // Longer than the whole buffer (a plug-in line without end): straight out.
    write_out(text.data(), text.size());
    return;
  }
  std::memcpy(buffer_.get(), text.data(), text.size());
  len_ = text.size();
}

void OutputBuffer::put_uint(uint64_t value) {
  make_room(24);
  if (value <= UINT32_MAX) {
    len_ = static_cast<std::size_t>(
        write_decimal(buffer_.get() + len_, static_cast<uint32_t>(value)) - buffer_.get());
    return;
  }
  const auto r = std::to_chars(buffer_.get() + len_, buffer_.get() + len_ + 24, value);
  len_ = static_cast<std::size_t>(r.ptr - buffer_.get());
}

void OutputBuffer::put_int(int64_t value) {
  make_room(24);
  const auto r = std::to_chars(buffer_.get() + len_, buffer_.get() + len_ + 24, value);
  len_ = static_cast<std::size_t>(r.ptr - buffer_.get());
}

void OutputBuffer::put_hex(const uint8_t* data, std::size_t len) {
  const auto& pairs = hex_pairs();
  while (len > 0) {
    make_room(2);
    const std::size_t n = std::min(len, (capacity_ - len_) / 2);
    char* out = buffer_.get() + len_;
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(out + 2 * i, &pairs[2 * std::size_t{data[i]}], 2);
    }
    len_ += 2 * n;
    data += n;
    len -= n;
  }
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 passed through, and
// every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that the line is valid
// JSON whatever the plug-in or a file wrote. Runs of bytes that need nothing are copied whole.
void OutputBuffer::put_json_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  // Which bytes a run can take as they are: printable ASCII but the quote and the backslash.
  static const std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x20; c < 0x7F; ++c) {
      t[c] = c != '"' && c != '\\';
    }
    return t;
  }();
  while (i < text.size()) {
    const unsigned char c = s[i];
    if (kPlain[c]) {
      ++i;
      // After a plain byte, eight at a time while all eight are plain: a long plug-in line
      // costs a test per word, not per byte.
      while (i + 8 <= text.size() && all_plain(s + i)) {
        i += 8;
      }
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t len = utf8_sequence(s + i, text.size() - i); len != 0) {
        i += len;
        continue;
      }
    }
    put(text.substr(run, i - run));
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      put(std::string_view(escaped, 2));
    } else if (c == '\n') {
      put("\\n");
    } else if (c == '\r') {
      put("\\r");
    } else if (c == '\t') {
      put("\\t");
    } else if (c < 0x80) {
      const char escaped[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
      put(std::string_view(escaped, 6));
    } else {
      put("\\ufffd");
    }
    ++i;
    run = i;
  }
  put(text.substr(run));
  put('"');
}

namespace {

// What goes before each field's value, made once and padded to a fixed size so that it is copied
// with one fixed-size move: ` name=` in text, `,"name":` in JSON (`{"name":` for the first).
constexpr std::size_t kFragmentSize = 32;

constexpr std::size_t longest_field_name() {
  std::size_t longest = 0;
  for (const Field& f : kFields) {
    std::size_t n = 0;
    while (f.name[n] != '\0') {
      ++n;
    }
    longest = std::max(longest, n);
  }
  return longest;
}
static_assert(longest_field_name() + 4 <= kFragmentSize, "a field name too long for its fragment");

struct Fragment {
  std::array<char, kFragmentSize> bytes{};
  std::size_t len = 0;
};

struct FieldFragments {
  FieldFragments() {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const std::size_t n = std::strlen(kFields[i].name);
      Fragment& t = text[i];
      t.bytes[0] = ' ';
      std::memcpy(&t.bytes[1], kFields[i].name, n);
      t.bytes[n + 1] = '=';
      t.len = n + 2;
      Fragment& j = json[i];
      j.bytes[0] = i == 0 ? '{' : ',';
      j.bytes[1] = '"';
      std::memcpy(&j.bytes[2], kFields[i].name, n);
      j.bytes[n + 2] = '"';
      j.bytes[n + 3] = ':';
      j.len = n + 4;
    }
  }
  std::array<Fragment, kFields.size()> text;
  std::array<Fragment, kFields.size()> json;
};

const FieldFragments& fragments() {
  static const FieldFragments f;
  return f;
}

// One field's value at `out`, quoted where JSON needs a string; returns the end.
char* write_value(char* out, const Field& f, const uint8_t* record, bool quoted) {
  switch (f.encoding) {
    case Encoding::wire: {
      if (quoted) {
        *out++ = '"';
      }
      const auto& pairs = hex_pairs();
      for (std::size_t i = 0; i < f.width; ++i) {
        std::memcpy(out + 2 * i, &pairs[2 * std::size_t{record[f.offset + i]}], 2);
      }
      out += 2 * f.width;
      if (quoted) {
        *out++ = '"';
      }
      return out;
    }
    case Encoding::time: {
      if (quoted) {
        *out++ = '"';
      }
      out += format_packed_time(record + f.offset, out);
      if (quoted) {
        *out++ = '"';
      }
      return out;
    }
    case Encoding::low:
      return write_decimal(out, record[f.offset]);
    default:
      return write_decimal(out, field_number(f, record));
  }
}

// A whole record's fields as JSON or as text take at most this many bytes: 85 names and values,
// and the fixed-size fragment moves past the last.
constexpr std::size_t kFieldsRoom = 4096;

}  // namespace

void OutputBuffer::put_fields_json(const uint8_t* record) {
  make_room(kFieldsRoom);
  const FieldFragments& f = fragments();
  char* const begin = buffer_.get() + len_;
  char* out = begin;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    std::memcpy(out, f.json[i].bytes.data(), kFragmentSize);
    out = write_value(out + f.json[i].len, kFields[i], record, true);
  }
  *out++ = '}';
  len_ += static_cast<std::size_t>(out - begin);
}

void OutputBuffer::put_fields_text(const uint8_t* record, std::string_view lead) {
  // Room for the whole block first, so that nothing is written out while lines are wrapped in
  // the buffer.
  make_room(kFieldsRoom);
  const FieldFragments& f = fragments();
  char* const begin = buffer_.get() + len_;
  // Items are gathered on a line until the next would pass the width.
  char* line_begin = begin;
  char* out = begin;
  if (!lead.empty()) {
    std::memcpy(out, lead.data(), lead.size());
    out += lead.size();
  }
  *out++ = ' ';
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    char* const item_begin = out;
    std::memcpy(out, f.text[i].bytes.data(), kFragmentSize);
    out = write_value(out + f.text[i].len, kFields[i], record, false);
    const auto first = static_cast<std::ptrdiff_t>(lead.size() + 1);
    if (static_cast<std::size_t>(out - line_begin) >= kTextWidth + lead.size() &&
        item_begin - line_begin > first) {
      // Move the item to a new line: "\n", the lead and " " go before it.
      const std::size_t shift = lead.size() + 2;
      std::memmove(item_begin + shift, item_begin, static_cast<std::size_t>(out - item_begin));
      item_begin[0] = '\n';
      if (!lead.empty()) {
        std::memcpy(item_begin + 1, lead.data(), lead.size());
      }
      item_begin[shift - 1] = ' ';
      out += shift;
      line_begin = item_begin + 1;
    }
  }
  *out++ = '\n';
  len_ += static_cast<std::size_t>(out - begin);
}

}  // namespace znehost
