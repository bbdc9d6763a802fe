// The lines zne-host writes for people on standard error: reload results, refused reloads, the
// summary of each device at its stop, failures. Each has a syslog priority; when standard error
// is the journal's stream, the line starts with it ("<3>zne-host: ..."), so that
// `journalctl -p warning` shows a refused reload or a device that lost records, and is plain
// otherwise ("zne-host: ..."). The journal stamps each line itself.
//
// Written to the stream, not through libsystemd's sd_journal_send(): the line is the same on a
// terminal, in a pipe and under systemd, and no library more to depend on. The device a line is
// about is in its text ("device 7 (tcp://...)").
#pragma once

#include <ostream>
#include <string_view>

namespace znehost {

enum class Priority : int { error = 3, warning = 4, notice = 5, info = 6 };

// Whether `fd` is the journal's stream: $JOURNAL_STREAM holds its device and inode as
// "DEVICE:INODE", in decimal, when the service manager connected standard output or standard
// error to the journal. A descriptor redirected since (a pipe to another program) is not.
bool is_journal_stream(int fd);

class Log {
 public:
  // Lines go to `out`; with `journal`, each starts with its priority.
  Log(std::ostream& out, bool journal) : out_(out), journal_(journal) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // One line, "zne-host: " and `text`, flushed.
  void write(Priority priority, std::string_view text);
  void error(std::string_view text) { write(Priority::error, text); }
  void warning(std::string_view text) { write(Priority::warning, text); }
  void notice(std::string_view text) { write(Priority::notice, text); }
  void info(std::string_view text) { write(Priority::info, text); }

  bool journal() const { return journal_; }

 private:
  std::ostream& out_;
  const bool journal_;
};

}  // namespace znehost
