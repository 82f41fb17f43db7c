// Texts on the standard streams. Only one text is ever being written at a
// time, and each is written to its end before the next begins, so texts of
// this process never mix, however long they are and whichever streams they
// share. Every write holds whole lines of at most PIPE_BUF bytes: a pipe
// takes such a write at once or not at all, so the lines stay whole when
// other processes write into the same pipe, and a process killed while it
// waits to write leaves no line cut short.
#pragma once

#include <limits.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vigilc {

// Writes all of s to fd, across as many writes as it takes: a write cut short
// goes on with the rest, an interrupted one is retried, and a descriptor that
// is full and non-blocking is waited for (poll). Gives 0, or the error number
// of the write that failed.
int WriteAll(int fd, std::string_view s);

// Writes the lines of text to fd (text without a final line feed ends in a
// line all the same): as many whole lines as fit in PIPE_BUF bytes a write,
// one write after the other. A single line longer than PIPE_BUF goes out alone,
// across as many writes as it takes. Gives 0, or the error number of the write
// that failed; nothing is written after it.
int WriteLines(int fd, std::string_view text);

// Appends v in decimal.
template <class Out>
void AppendInt(Out& out, std::int64_t v) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends the system's description of an error number, in lower case.
template <class Out>
void AppendReason(Out& out, int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) {
    out.append("errno ", 6);
    AppendInt(out, errnum);
    return;
  }
  for (; *desc != '\0'; ++desc)
    out.push_back(*desc >= 'A' && *desc <= 'Z' ? static_cast<char>(*desc - 'A' + 'a') : *desc);
}

// One message for a standard stream: one line, or a text with no line feed,
// built in a buffer of PIPE_BUF bytes and written out by Finish in one write.
// A message longer than the buffer goes out in pieces, one right after the
// other, as any line longer than PIPE_BUF does. Building a message never
// allocates, so that even a failure to allocate memory can be reported.
class Text {
 public:
  explicit Text(int fd) : fd_(fd) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  void push_back(char c) {
    if (n_ == sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  void append(const char* s, std::size_t n);
  Text& operator<<(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }

  // Writes what is left of the text. Gives 0, or the error number of the
  // first write that failed.
  int Finish() {
    Flush();
    return err_;
  }

 private:
  void Flush();

  int fd_;
  int err_ = 0;
  std::size_t n_ = 0;
  char buf_[PIPE_BUF];
};

// Standard output as the batches report to it. The first write that fails
// there is reported once, on standard error, and makes the run's exit status
// 1; nothing more is written to standard output after it. (A reader that has
// gone ends the process by SIGPIPE first, as for any filter, unless the
// signal is ignored.)
class ReportStream {
 public:
  void Write(std::string_view lines);
  int status() const { return failed_ ? 1 : 0; }

 private:
  bool failed_ = false;
};

}  // namespace vigilc
