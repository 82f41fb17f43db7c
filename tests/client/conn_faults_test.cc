// The socket layer when socket() or connect() answers what this machine's
// kernel never gives for a Unix stream socket, or gives only when the system
// runs short. This program puts its own socket() and connect() in front of
// the C library's: each fails as a test arms it, and otherwise passes the call
// on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "cmd/vigilc/unix_conn.h"
#include "tests/client/harness.h"
#include "tests/client/loop_support.h"

namespace {

// What the next calls give: the next `times` calls fail with `errnum`.
struct Fault {
  int errnum = 0;
  int times = 0;
  int calls = 0;  // all calls, failed or not
  bool Fails() {
    ++calls;
    if (times == 0) return false;
    --times;
    errno = errnum;
    return true;
  }
};
Fault socketFault, connectFault;

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static const auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
  return socketFault.Fails() ? -1 : real(domain, type, protocol);
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const auto real = reinterpret_cast<int (*)(int, const sockaddr*, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
  return connectFault.Fails() ? -1 : real(fd, addr, len);
}

namespace {

using vigilc::Connections;
using vigilc::ConnError;
using vigilc::EventLoop;
using vigilc::UnixConn;
using vigilc_test::Drive;
using vigilc_test::RunsOutOfTime;
using vigilc_test::TempDir;

int Listen(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd, 16), 0) << std::strerror(errno);
  return fd;
}

struct FaultCase {
  const char* name;
  Fault* fault;
  int errnum;
  int times;
  // What the connection that meets the fault does while another of the run is
  // open: "" when it connects in the end, else the end of its failure's text.
  std::string fails;
  bool waitsForAClose;  // it connects only once the other closes
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ConnFaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { socketFault = connectFault = Fault{}; }
};

// One connection of the run is open; another meets the fault, with a third
// queued behind it.
TEST_P(ConnFaultTest, Outcome) {
  const FaultCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "sock";
  const int listener = Listen(path);
  EventLoop loop;
  ASSERT_EQ(loop.Open(), 0);
  Connections connections(loop);
  UnixConn first(connections), hit(connections), behind(connections);
  ConnError firstErr{ConnError::Kind::kEOF}, hitErr{ConnError::Kind::kEOF}, behindErr{ConnError::Kind::kEOF};
  bool firstDone = false, hitDone = false, behindDone = false;
  Drive(first.Connect(path), firstErr, firstDone).Start();
  ASSERT_TRUE(firstDone && !firstErr);

  *c.fault = Fault{c.errnum, c.times};
  Drive(hit.Connect(path), hitErr, hitDone).Start();
  Drive(behind.Connect(path), behindErr, behindDone).Start();
  const auto both = [&] { return hitDone && behindDone; };
  if (c.waitsForAClose) {
    EXPECT_TRUE(RunsOutOfTime(loop, both, std::chrono::milliseconds(50)));
    EXPECT_EQ(c.fault->calls, 1) << "tried again with nothing closed";
    first.Close();
  }
  EXPECT_FALSE(RunsOutOfTime(loop, both, std::chrono::seconds(10)));
  if (c.fails.empty()) {
    EXPECT_FALSE(hitErr) << hit.ErrorText(hitErr);
    EXPECT_EQ(c.fault->calls, c.times + 2) << "a try for each failure, and one of the connection behind";
  } else {
    ASSERT_TRUE(hitErr);
    EXPECT_EQ(hit.ErrorText(hitErr), "dial unix " + path + ": connect: " + c.fails);
  }
  // The one behind took its turn, and only connections count as open.
  EXPECT_FALSE(behindErr) << behind.ErrorText(behindErr);
  const std::size_t stillOpen = 1 + (c.waitsForAClose ? 0 : 1) + (c.fails.empty() ? 1 : 0);
  EXPECT_EQ(connections.open(), stillOpen);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnFaultTest,
                         testing::Values(
                             // Short of descriptors in the whole system: freed outside the run,
                             // so tried again on the alarm, with no close.
                             FaultCase{"SystemOutOfDescriptors", &socketFault, ENFILE, 3, "", false},
                             // The process's own limit: freed by the run's own closes alone.
                             FaultCase{"ProcessOutOfDescriptors", &socketFault, EMFILE, 1, "", true},
                             // A non-blocking Unix connect is never in progress, and never
                             // interrupted: such an answer is a failure.
                             FaultCase{"InProgress", &connectFault, EINPROGRESS, 1, "operation now in progress", false},
                             FaultCase{"Interrupted", &connectFault, EINTR, 1, "interrupted system call", false}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
