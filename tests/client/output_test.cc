// Writes to the standard streams, seen one write at a time: a SOCK_SEQPACKET
// socket keeps every write apart as one record.
#include "cmd/vigilc/output.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The sizes of the writes that write(fd) makes of text.
template <class Write>
std::vector<std::size_t> Writes(const std::string& text, Write write) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  const int sndbuf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  EXPECT_EQ(write(fds[0]), 0);
  close(fds[0]);
  std::vector<std::size_t> sizes;
  std::string got;
  for (char buf[65536];;) {
    const ssize_t n = read(fds[1], buf, sizeof buf);
    if (n <= 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[1]);
  EXPECT_EQ(got, text);
  return sizes;
}

std::string Line(std::size_t size) { return std::string(size - 1, 'x') + "\n"; }

TEST(WriteLinesTest, WholeLinesOfAtMostPipeBufAWrite) {
  static_assert(PIPE_BUF == 4096);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"AllInOne", Line(50) + Line(50), {100}},
      {"ExactlyPipeBuf", Line(4000) + Line(96), {4096}},
      {"OneByteOver", Line(4000) + Line(97), {4000, 97}},
      {"ManyLines", Line(2000) + Line(2000) + Line(2000), {4000, 2000}},
      {"LongLineAlone", Line(10) + Line(5000) + Line(10), {10, 5000, 10}},
      {"NoFinalLineFeed", Line(3000) + std::string(2000, 'y'), {3000, 2000}},
      {"Empty", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Writes(c.text, [&c](int fd) { return vigilc::WriteLines(fd, c.text); }), c.writes) << c.name;
}

// A message goes out in one write up to PIPE_BUF bytes, and in pieces beyond.
TEST(TextTest, OneWriteUpToPipeBuf) {
  for (const std::size_t size : {4096, 4097}) {
    const std::string text = Line(size);
    const auto writes = Writes(text, [&text](int fd) {
      vigilc::Text m(fd);
      m << text.substr(0, 100);
      for (char c : text.substr(100)) m.push_back(c);
      return m.Finish();
    });
    const std::vector<std::size_t> want =
        size == 4096 ? std::vector<std::size_t>{4096} : std::vector<std::size_t>{4096, 1};
    EXPECT_EQ(writes, want);
  }
}

}  // namespace
