/*
 * Writes texts to the standard streams: WriteAll pushes bytes until they are all out, WriteLines
 * cuts a text into whole-line writes for it, Text buffers a message and hands each full buffer to
 * WriteAll, and ReportStream sends report lines through WriteLines and stops after its first
 * failure.
 */
#include "cmd/vigilc/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vigilc {

int WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n >= 0) {
      s.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd p{fd, POLLOUT, 0};
    // Only waits for room; a poll failure other than EINTR falls through to another write, which
    // then gives any error of its own.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

int WriteLines(int fd, std::string_view text) {
  while (!text.empty()) {
    std::size_t take = text.size();
    if (take > PIPE_BUF) {
      // The whole lines that fit, or else the one line that does not.
      const std::size_t fit = text.rfind('\n', PIPE_BUF - 1);
      // Example: with no line feed before PIPE_BUF but one further on at index i, take is i + 1;
      // with none at all, take is the whole text.
      take = fit != std::string_view::npos ? fit + 1 : std::min(text.find('\n'), text.size() - 1) + 1;
    }
    if (const int err = WriteAll(fd, text.substr(0, take))) return err;
    text.remove_prefix(take);
  }
  return 0;
}

void Text::append(const char* s, std::size_t n) {
  while (n > 0) {
    if (n_ == sizeof buf_) Flush();
    const std::size_t take = n < sizeof buf_ - n_ ? n : sizeof buf_ - n_;
    std::memcpy(buf_ + n_, s, take);
    n_ += take;
    s += take;
    n -= take;
  }
}

void Text::Flush() {
  if (n_ > 0 && err_ == 0) err_ = WriteAll(fd_, std::string_view(buf_, n_));
  n_ = 0;
}

void ReportStream::Write(std::string_view lines) {
  if (failed_ || lines.empty()) return;
  const int err = WriteLines(STDOUT_FILENO, lines);
  if (err == 0) return;
  failed_ = true;
  Text message(STDERR_FILENO);
  message << "Could not write to standard output: ";
  AppendReason(message, err);
  message.push_back('\n');
  (void)message.Finish();  // nowhere left to report a failure of its own
}

}  // namespace vigilc
