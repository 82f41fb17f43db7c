// The socket layer against a listener in this process, where the test decides
// when the other end accepts, reads or goes away. Each operation runs on an
// event loop of its own until it ends.
#include "cmd/vigilc/unix_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/harness.h"
#include "tests/client/loop_support.h"

namespace {

using vigilc::Backoff;
using vigilc::Connections;
using vigilc::ConnError;
using vigilc::EventLoop;
using vigilc::Job;
using vigilc::Task;
using vigilc::UnixConn;
using vigilc_test::ConnectFromOutside;
using vigilc_test::Drive;
using vigilc_test::MakeStaleSocket;
using vigilc_test::TempDir;

// A listening socket at path ("@name" for the abstract namespace).
class Listener {
 public:
  explicit Listener(const std::string& path, int backlog = 16) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@')
      sa.sun_path[0] = '\0';
    else
      ++len;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
    if (listen(fd_, backlog) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  ~Listener() { close(fd_); }
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
};

const std::vector<std::uint8_t> kData(100, 0x5a);

// A loop and its connections, and the means to run one operation to its end.
class Loop {
 public:
  explicit Loop(Backoff backoff = {}) : connections(loop, backoff) { EXPECT_EQ(loop.Open(), 0); }
  template <class T>
  T Await(Task<T> task) {
    T out{};
    bool done = false;
    Drive(std::move(task), out, done).Start();
    RunUntil([&done] { return done; });
    return out;
  }
  // Runs the loop until done() holds; after limit, fails the test and returns.
  template <class Done>
  void RunUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    EXPECT_FALSE(RunsOutOfTime(done, limit)) << "still not done after " << limit.count() << " ms";
  }
  // Runs the loop until done() holds, or for limit: whether time ran out.
  template <class Done>
  bool RunsOutOfTime(Done done, std::chrono::milliseconds limit) {
    return vigilc_test::RunsOutOfTime(loop, done, limit);
  }
  EventLoop loop;
  Connections connections;
};

TEST(UnixConnTest, ConnectFailures) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string stale = dir / "stale";
  ASSERT_TRUE(MakeStaleSocket(stale));
  const std::string dir107 = dir.path() + "/" + std::string(106 - dir.path().size(), 'p');
  const Case cases[] = {
      {"", "dial unix: missing address"},
      {dir / "none", "dial unix " + dir / "none" + ": connect: no such file or directory"},
      {stale, "dial unix " + stale + ": connect: connection refused"},
      {dir.path(), "dial unix " + dir.path() + ": connect: connection refused"},
      {"@vigilc-nobody-" + std::to_string(getpid()),
       "dial unix @vigilc-nobody-" + std::to_string(getpid()) + ": connect: connection refused"},
      // 107 bytes and the terminating zero fill the address; 108 do not fit.
      {dir107, "dial unix " + dir107 + ": connect: no such file or directory"},
      {dir107 + "q", "dial unix " + dir107 + "q: connect: invalid argument"},
      {"@" + std::string(108, 'a'), "dial unix @" + std::string(108, 'a') + ": connect: invalid argument"},
  };
  Loop l;
  for (const Case& c : cases) {
    UnixConn conn(l.connections);
    const ConnError err = l.Await(conn.Connect(c.path));
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(conn.ErrorText(err), c.want);
    EXPECT_EQ(l.connections.open(), 0u);
  }
}

// A queue of pending connections that other clients fill fails a connect at
// once. One that a connection of the run fills is waited for: the waiter tries
// again on its own, as the daemon's accept, which frees the place, cannot be
// seen.
TEST(UnixConnTest, FullQueue) {
  TempDir dir;
  const std::string path = dir / "sock";
  Listener listener(path, 0);  // room for one pending connection
  Loop l;
  {
    const int other = ConnectFromOutside(path);
    UnixConn conn(l.connections);
    const ConnError err = l.Await(conn.Connect(path));
    ASSERT_TRUE(err);
    EXPECT_EQ(conn.ErrorText(err), "dial unix " + path + ": connect: resource temporarily unavailable");
    close(other);
    close(listener.Accept());
  }
  {
    UnixConn first(l.connections), second(l.connections);
    ASSERT_FALSE(l.Await(first.Connect(path)));
    ConnError err{ConnError::Kind::kEOF};
    bool done = false;
    Drive(second.Connect(path), err, done).Start();
    EXPECT_FALSE(done) << "did not wait: " << second.ErrorText(err);
    const int accepted = listener.Accept();  // first stays open
    l.RunUntil([&done] { return done; });
    EXPECT_FALSE(err) << second.ErrorText(err);
    EXPECT_EQ(l.connections.open(), 2u);
    close(accepted);
  }
}

// The connection that has waited longest tries first, whether a close of the
// run's own or its timed retry wakes it. One that connects again at once, as a
// batch of several exchanges does, queues behind the others, even where its
// try would connect at once (here, to another listener with room).
TEST(UnixConnTest, WaitersTakeTheirTurnsInOrder) {
  TempDir dir;
  const std::string path = dir / "sock", roomy = dir / "roomy";
  Listener listener(path, 0), roomyListener(roomy);
  Loop l;
  UnixConn a(l.connections), b(l.connections), c(l.connections);
  ASSERT_FALSE(l.Await(a.Connect(path)));
  ConnError errB, errC, errA;
  bool doneB = false, doneC = false, doneA = false;
  std::vector<char> order;
  auto connect = [&](UnixConn& conn, const std::string& to, ConnError& err, bool& done, char name) -> Job {
    err = co_await conn.Connect(to);
    done = true;
    order.push_back(name);
  };
  connect(b, path, errB, doneB, 'b').Start();
  connect(c, path, errC, doneC, 'c').Start();
  // a's exchange ends; it closes, and at once connects again.
  close(listener.Accept());
  a.Close();
  connect(a, roomy, errA, doneA, 'a').Start();
  l.RunUntil([&doneB] { return doneB; });
  // b hands the turn to c, which tries in vain, as b holds the one place;
  // its timed retries keep it at the head.
  EXPECT_TRUE(l.RunsOutOfTime([&] { return doneC || doneA; }, std::chrono::milliseconds(20)));
  // The daemon accepts b, which stays open: c's timed retry connects, and
  // hands the turn to a.
  const int accepted = listener.Accept();
  l.RunUntil([&doneA] { return doneA; });
  EXPECT_EQ(std::string(order.begin(), order.end()), "bca");
  EXPECT_FALSE(errA || errB || errC);
  close(accepted);
}

// A try that connects hands the turn to the next waiter at once, without a
// close or the alarm: here the alarm would take an hour.
TEST(UnixConnTest, ASuccessHandsTheTurnOn) {
  TempDir dir;
  const std::string path = dir / "sock";
  Listener listener(path, 1);  // room for two pending connections
  Loop l(Backoff{std::chrono::hours(1), std::chrono::hours(1)});
  UnixConn a(l.connections), x(l.connections);
  ASSERT_FALSE(l.Await(a.Connect(path)));
  ASSERT_FALSE(l.Await(x.Connect(path)));
  struct Waiting {
    explicit Waiting(Connections& c) : conn(c) {}
    UnixConn conn;
    ConnError err{ConnError::Kind::kEOF};
    bool done = false;
  };
  std::deque<Waiting> w;
  for (int i = 0; i < 3; ++i) {
    Waiting& one = w.emplace_back(l.connections);
    Drive(one.conn.Connect(path), one.err, one.done).Start();
  }
  // Both places free, and one close: the first waiter connects and hands on
  // to the second, which takes the other place; the third finds none.
  close(listener.Accept());
  close(listener.Accept());
  a.Close();
  l.RunUntil([&w] { return w[1].done; });
  EXPECT_FALSE(w[0].err || w[1].err);
  EXPECT_TRUE(l.RunsOutOfTime([&w] { return w[2].done; }, std::chrono::milliseconds(50)))
      << "the third did not wait: " << w[2].conn.ErrorText(w[2].err);
  EXPECT_EQ(l.connections.open(), 3u);  // x and the first two waiters
  // A close wakes the third.
  close(listener.Accept());
  x.Close();
  l.RunUntil([&w] { return w[2].done; });
  EXPECT_FALSE(w[2].err) << w[2].conn.ErrorText(w[2].err);
}

// A write to a peer that has gone is a failure, never a signal, and its text
// names both ends as the system reports them once the peer has gone: the path
// the daemon bound, or its abstract name.
TEST(UnixConnTest, PeerGoneOnWriteIsBrokenPipeNotSignal) {
  TempDir dir;
  // The abstract namespace, at the longest name an address holds.
  std::string abstract = "@vigilc-test-" + std::to_string(getpid()) + "-";
  abstract.resize(108, 'v');
  for (const std::string& path : {dir / "sock", abstract}) {
    Listener listener(path);
    Loop l;
    UnixConn conn(l.connections);
    ASSERT_FALSE(l.Await(conn.Connect(path)));
    EXPECT_EQ(l.connections.open(), 1u);
    close(listener.Accept());
    const ConnError err = l.Await(conn.WriteAll(kData));  // SIGPIPE would end this test process
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(conn.ErrorText(err), "write unix @->" + path + ": write: broken pipe");
  }
}
TEST(UnixConnTest, ReadOutcomes) {
  TempDir dir;
  const std::string path = dir / "sock";
  Listener listener(path);
  vigilc::ReadBuffer<2048> buf;
  std::string got;
  auto keep = [&got](std::span<const std::uint8_t> bytes) { got.assign(bytes.begin(), bytes.end()); };
  Loop l;

  {  // The peer closes without sending: EOF.
    UnixConn conn(l.connections);
    ASSERT_FALSE(l.Await(conn.Connect(path)));
    close(listener.Accept());
    const ConnError err = l.Await(conn.ReadOnce(buf, keep));
    ASSERT_TRUE(err);
    EXPECT_EQ(conn.ErrorText(err), "EOF");
  }
  {  // The peer closes with our data unread: reset.
    UnixConn conn(l.connections);
    ASSERT_FALSE(l.Await(conn.Connect(path)));
    ASSERT_FALSE(l.Await(conn.WriteAll(kData)));
    close(listener.Accept());
    const ConnError err = l.Await(conn.ReadOnce(buf, keep));
    ASSERT_TRUE(err);
    EXPECT_EQ(conn.ErrorText(err), "read unix @->" + path + ": read: connection reset by peer");
  }
  {  // One read gives what has arrived, no more than the buffer holds.
    UnixConn conn(l.connections);
    ASSERT_FALSE(l.Await(conn.Connect(path)));
    const int peer = listener.Accept();
    std::vector<std::uint8_t> answer(3000, 7);
    ASSERT_EQ(write(peer, answer.data(), answer.size()), 3000);
    ASSERT_FALSE(l.Await(conn.ReadOnce(buf, keep)));
    EXPECT_EQ(got, std::string(2048, 7));
    close(peer);
  }
}

// A write larger than the socket holds, and a read before anything has
// arrived, both wait on the loop until the other end catches up.
TEST(UnixConnTest, WriteAndReadWaitOnTheLoop) {
  TempDir dir;
  const std::string path = dir / "sock";
  Listener listener(path);
  Loop l;
  UnixConn conn(l.connections);
  ASSERT_FALSE(l.Await(conn.Connect(path)));
  const int peer = listener.Accept();

  const std::vector<std::uint8_t> big(8 << 20, 0x33);
  std::size_t drained = 0;
  std::thread reader([&] {
    char buf[65536];
    while (drained < big.size()) {
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!write(peer, "late", 4);
  });
  EXPECT_FALSE(l.Await(conn.WriteAll(big)));
  vigilc::ReadBuffer<2048> buf;
  std::string got;
  auto keep = [&got](std::span<const std::uint8_t> bytes) { got.assign(bytes.begin(), bytes.end()); };
  EXPECT_FALSE(l.Await(conn.ReadOnce(buf, keep)));
  reader.join();
  EXPECT_EQ(drained, big.size());
  EXPECT_EQ(got, "late");
  close(peer);
}

TEST(UnixConnTest, ReasonIsTheSystemTextInLowerCase) {
  EXPECT_EQ(vigilc::Reason(ENOENT), "no such file or directory");
  EXPECT_EQ(vigilc::Reason(EACCES), "permission denied");
  EXPECT_EQ(vigilc::Reason(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(vigilc::Reason(EMFILE), "too many open files");
}

}  // namespace
