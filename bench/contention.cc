// contention: what a user of vigilc sees when runs share an output pipe, when
// a run is stopped by a signal, when a run opens more connections than the
// daemon's backlog holds, when a run has few descriptors to spare, and when
// the daemon's queue or the system's file table is full for a while.
//
//   contention --peer PEER --vigilc NAME=BIN [--vigilc NAME=BIN ...]
//       [--only SCENARIO] [--repeat N] [--seed N] [--rounds N] [--shim LIB]
//
// Each of the first scenarios below runs once for each vigilc given, in the
// order given; the later ones (from "held" on) run the vigilcs side by side:
// N rounds (--rounds, default 5, at least 5), each running every vigilc's
// share once, in an order that rotates from round to round, so that a change
// in the machine's load falls on all of them alike. Figures are medians over
// the rounds; a ratio is the median of the rounds' ratios, each taken within
// one vigilc's share of one round. Every run of vigilc is against a fresh
// vigild_peer (PEER) listening in a fresh temporary directory. Each scenario
// prints one row per vigilc: the figures, the number of vigilc runs and the
// wall time of that vigilc's runs, peer included. The scenarios:
//
//   shared-stdout    6 runs at once, 20 batches of 80 addresses each, all
//                    stdouts into one pipe read slowly (512 bytes a read, 1 ms
//                    between reads): lines that are not one of the 9,600
//                    report lines expected
//   shared-stderr    6 runs at once, 60 batches of one 2,100-byte address
//                    each, so one "Could not marshal" message of about 2.2 KB
//                    a batch; all stderrs into one pipe read slowly: messages
//                    that are not whole
//   kill             N runs (--repeat, default 20) one after the other, 800
//                    batches of 200 addresses, stdout read slowly; after a
//                    random 64 KiB to 1 MiB of it, 20 ms without reading, then
//                    SIGTERM and SIGINT in turn: runs whose output ends
//                    mid-line
//   backlog-20000    one run of 20,000 (60,000) batches of 2 addresses
//   backlog-60000    against the peer's default backlog, or a backlog of 64:
//   backlog64-60000  batches answered in full, lines on stderr and their texts
//   fcfs             one run with 5 descriptors (RLIMIT_NOFILE), batch 1 of
//                    4,000 addresses (112 exchanges) and batch 2 of one,
//                    against a peer that answers after 20 ms: how many of
//                    batch 1's lines come before batch 2's, and when
//   held             batches 10.0.0.1 to 10.0.0.4, one address each, against
//                    a peer with a backlog of 0 that starts accepting 300 ms
//                    after it listens and never answers 10.0.0.1: so batch 1
//                    holds the queue's one place until the peer accepts it,
//                    then stays open. When batches 2 to 4 got their lines
//                    (ms from the start), how many did within 1.2 s, and the
//                    failed connects of that 1.2 s; vigilc is killed once
//                    all three have their line and 1.2 s have passed, or at
//                    the 5 s limit
//   small-queue-b1   300 batches of one address against a peer that answers
//                    after 50 ms, with a backlog of 1, and the same run with
//                    the default backlog: the ratio of the wall times, whether
//                    every batch was answered with stderr empty, and the
//                    failed connects of the small queue's runs
//   small-queue-b0   the same with 100 batches, a backlog of 0 and answers
//                    after 100 ms
//   enfile           200 batches of one address against a peer that answers
//                    after 50 ms, with socket() failing with ENFILE from its
//                    20th call for 30 ms (the fault shim), and the same run
//                    without the fault: the ratio of the wall times, batches
//                    answered, lines on stderr and their texts, and the failed
//                    socket() calls
//   shared-daemon    8 runs at once of 1,000 batches of one address each,
//                    against one peer with the default backlog: batches that
//                    failed with "resource temporarily unavailable" (and
//                    other texts on stderr), per run and in all, and batches
//                    answered
//
// The counts of socket() and connect() calls come from the fault shim
// (bench/fault_shim.c, built as libfault_shim.so beside this program, or
// --shim LIB), preloaded into vigilc. An optimised vigilc is linked
// statically and loads no preloaded library: its rows say "not counted", and
// enfile injects no fault into it. For the counted rows, build a dynamically
// linked, optimised vigilc, e.g.
//
//   cmake -S . -B build-dyn -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O2
//   ninja -C build-dyn vigilc
//
// (Debug builds link vigilc dynamically; the flag keeps it optimised.)
//
// Every child has stdin on /dev/null, no descriptor beyond 0 to 2, SIGPIPE,
// SIGINT and SIGTERM at their defaults and no signal blocked, and dies with
// this program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "contention: %s\n", what.c_str());
  std::exit(2);
}

std::runtime_error Failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw Failure("pipe");
  return {Fd(p[0]), Fd(p[1])};
}

// A fresh directory for a scenario's socket and the peer's log, removed with
// its contents at the end. Short, so that the socket's path fits sun_path.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base && std::strlen(base) < 40 ? base : P_tmpdir) + "/contention-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw Failure("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Why execve would refuse argv with this environment, or "" when it fits:
// each string within 32 pages (MAX_ARG_STRLEN), and all strings and pointers
// together within ARG_MAX, a quarter of the stack limit.
std::string TooLong(const std::vector<std::string>& argv) {
  const std::size_t maxString = 32 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t total = 2 * sizeof(char*);  // the two null pointers
  for (const std::string& a : argv) {
    if (a.size() + 1 > maxString)
      return "an argument of " + std::to_string(a.size() + 1) + " bytes is over " + std::to_string(maxString);
    total += a.size() + 1 + sizeof(char*);
  }
  for (char** e = environ; *e != nullptr; ++e) total += std::strlen(*e) + 1 + sizeof(char*);
  const long argMax = sysconf(_SC_ARG_MAX);
  if (argMax > 0 && total > static_cast<std::size_t>(argMax))
    return "the command line of " + std::to_string(total) + " bytes is over ARG_MAX (" + std::to_string(argMax) +
           " bytes; raise the stack limit)";
  return "";
}

struct SpawnOptions {
  int out = -1;                       // stdout; /dev/null when -1
  int err = -1;                       // stderr; /dev/null when -1
  int keep = -1;                      // passed on as descriptor 3
  rlim_t openFiles = 0;               // RLIMIT_NOFILE, soft and hard, when not 0
  std::vector<std::string> env = {};  // NAME=VALUE, set in the child's environment
};

// A child process; killed and reaped at the end of its scope, if it has not
// been waited for by then.
class Child {
 public:
  Child(const std::vector<std::string>& words, const SpawnOptions& o);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    Kill(SIGKILL);
    Wait();
  }
  void Kill(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The wait status.
  int Wait() {
    while (pid_ > 0 && waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

Child::Child(const std::vector<std::string>& words, const SpawnOptions& o) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // This environment with o.env's variables set; made before the fork, which
  // leaves the child only async-signal-safe calls.
  std::vector<char*> envp;
  if (!o.env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(o.env.begin(), o.env.end(), [&](const std::string& set) { return set.starts_with(name); }))
        envp.push_back(*e);
    }
    for (const std::string& set : o.env) envp.push_back(const_cast<char*>(set.c_str()));
    envp.push_back(nullptr);
  }
  const Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) throw Failure("/dev/null");
  const int out = o.out >= 0 ? o.out : devNull.get();
  const int err = o.err >= 0 ? o.err : devNull.get();
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw Failure("fork");
  if (pid_ > 0) return;

  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
  // A shell may start this program with SIGINT ignored (a background job),
  // and an ignored signal stays ignored across exec.
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.openFiles != 0) {
    const rlimit lim{o.openFiles, o.openFiles};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  }
  if (dup2(devNull.get(), 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (o.keep >= 0 && ((o.keep != 3 && dup2(o.keep, 3) < 0) || fcntl(3, F_SETFD, 0) != 0)) _exit(126);
  close_range(o.keep >= 0 ? 4 : 3, ~0u, 0);
  if (envp.empty())
    execv(argv[0], argv.data());
  else
    execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// vigild_peer listening on DIR/sock until the object goes; the constructor
// returns once it accepts connections.
class Peer {
 public:
  Peer(const std::string& binary, const TempDir& dir, std::vector<std::string> options) : socket_(dir / "sock") {
    Pipe ready = MakePipe();
    const Fd log(open((dir / "peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log.get() < 0) throw Failure("peer.log");
    std::vector<std::string> words{binary, "--socket", socket_, "--ready-fd", "3"};
    words.insert(words.end(), options.begin(), options.end());
    child_.emplace(words, SpawnOptions{.err = log.get(), .keep = ready.write.get()});
    ready.write.reset();

    // Ready once it has written its line; a peer that fails closes the pipe.
    pollfd p{ready.read.get(), POLLIN, 0};
    char buf[16];
    ssize_t n = -1;
    if (poll(&p, 1, 30000) > 0) n = read(ready.read.get(), buf, sizeof buf);
    if (n <= 0) {
      const std::string log = ReadFile(dir / "peer.log");
      throw std::runtime_error("the peer did not start" + (log.empty() ? "" : ": " + log));
    }
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::optional<Child> child_;
};

struct Stream {
  Fd fd;
  std::string data;
};

// Reads every stream to its end, at most chunk bytes a read and pauseMs
// after each read; onRead sees a stream after each read of it. Gives false
// at the deadline.
bool ReadToEnd(const std::vector<Stream*>& streams, Clock::time_point deadline, std::size_t chunk, int pauseMs,
               const std::function<void(Stream&)>& onRead = nullptr) {
  std::vector<char> buf(chunk);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Stream*> open;
    for (Stream* s : streams) {
      if (s->fd.get() < 0) continue;
      fds.push_back({s->fd.get(), POLLIN, 0});
      open.push_back(s);
    }
    if (fds.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60000))) < 0 && errno != EINTR)
      throw Failure("poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf.data(), chunk);
      if (n > 0) {
        open[i]->data.append(buf.data(), static_cast<std::size_t>(n));
        if (onRead) onRead(*open[i]);
      } else if (n == 0 || errno != EINTR) {
        open[i]->fd.reset();
      }
    }
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

// The lines of s without their '\n'; a last line without one counts too.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const std::size_t end = std::min(s.find('\n'), s.size());
    lines.push_back(s.substr(0, end));
    s.remove_prefix(std::min(end + 1, s.size()));
  }
  return lines;
}

// The batch number of a report line, "Response(N) -> ...", or 0.
long BatchOf(std::string_view line) {
  constexpr std::string_view kPrefix = "Response(";
  if (!line.starts_with(kPrefix)) return 0;
  long n = 0;
  const char* end = line.data() + line.size();
  const auto [p, ec] = std::from_chars(line.data() + kPrefix.size(), end, n);
  return ec == std::errc() && p != end && *p == ')' ? n : 0;
}

std::string ReportLine(long batch, const std::string& address) {
  return "Response(" + std::to_string(batch) + ") -> ip: \"" + address + "\", status: 200, action: 0";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("SIG") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// "how it ended: count" for each way, e.g. "exit 0: 6".
std::string Endings(const std::vector<int>& statuses) {
  std::map<std::string, int> counts;
  for (const int s : statuses) ++counts[Ending(s)];
  std::vector<std::string> parts;
  for (const auto& [ending, n] : counts) parts.push_back(ending + ": " + std::to_string(n));
  return "ended " + Join(parts, ", ");
}

// Counts the lines of err by text, with the socket's path, which differs from
// run to run, as SOCK.
void AddTexts(std::map<std::string, int>& texts, std::string_view err, const std::string& socket) {
  for (const std::string_view line : Lines(err)) {
    std::string text(line);
    for (std::size_t at; (at = text.find(socket)) != std::string::npos;) text.replace(at, socket.size(), "SOCK");
    ++texts[text];
  }
}

struct Context {
  std::string peer;
  int repeat = 20;
  int rounds = 5;
  std::string shim;  // the fault shim; "" when there is none
  std::mt19937_64 random;
};

struct Row {
  std::string result;
  int runs = 1;
  std::vector<std::string> notes;
  double ms = -1;  // the time shown; when negative, that of the whole scenario
};

// Notes the four most frequent texts under the row, each with its count.
void NoteTexts(Row& row, const std::map<std::string, int>& texts) {
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [text, n] : texts) byCount.emplace_back(n, text);
  std::sort(byCount.rbegin(), byCount.rend());
  for (std::size_t i = 0; i < byCount.size() && i < 4; ++i) {
    const std::string& text = byCount[i].second;
    row.notes.push_back(std::to_string(byCount[i].first) + " x " + text.substr(0, 120) +
                        (text.size() > 120 ? "..." : ""));
  }
  if (byCount.size() > 4) row.notes.push_back("and " + std::to_string(byCount.size() - 4) + " other texts");
}

std::vector<std::string> Command(const std::string& vigilc, const Peer& peer) {
  return {vigilc, "-path", peer.socket()};
}

// Starts one run per command, all writing to out (stdout) or err (stderr),
// the other stream on /dev/null, and reads the pipe slowly to its end.
// Gives what was read and how each run ended.
std::pair<std::string, std::vector<int>> RunShared(const std::vector<std::vector<std::string>>& commands, bool err) {
  Pipe pipe = MakePipe();
  std::vector<Child> children;
  for (const auto& argv : commands)
    children.emplace_back(argv, err ? SpawnOptions{.err = pipe.write.get()} : SpawnOptions{.out = pipe.write.get()});
  pipe.write.reset();
  Stream s{std::move(pipe.read), {}};
  if (!ReadToEnd({&s}, Clock::now() + seconds(180), 512, 1))
    for (const Child& c : children) c.Kill(SIGKILL);
  std::vector<int> statuses;
  for (Child& c : children) statuses.push_back(c.Wait());
  return {std::move(s.data), std::move(statuses)};
}

// Tallies the lines of output against the expected ones: a line counts as
// whole the first time it is one of them.
Row CountTorn(std::string_view output, const std::function<bool(std::string_view)>& expected, std::size_t total,
              std::string_view what, const std::vector<int>& statuses) {
  std::unordered_set<std::string_view> seen;
  std::size_t whole = 0, torn = 0;
  for (const std::string_view line : Lines(output)) {
    if (expected(line) && seen.insert(line).second)
      ++whole;
    else
      ++torn;
  }
  const std::string n = std::to_string(total);
  return {"torn " + std::string(what) + ": " + std::to_string(torn) + " of " + n + ", whole: " + std::to_string(whole) +
              " of " + n,
          static_cast<int>(statuses.size()),
          {Endings(statuses)}};
}

Row SharedStdout(Context& ctx, const std::string& vigilc) {
  constexpr int kRuns = 6, kBatches = 20, kAddresses = 80;
  TempDir dir;
  const Peer peer(ctx.peer, dir, {});
  std::unordered_set<std::string> expected;
  std::vector<std::vector<std::string>> commands;
  for (int p = 1; p <= kRuns; ++p) {
    commands.push_back(Command(vigilc, peer));
    for (int b = 1; b <= kBatches; ++b) {
      std::vector<std::string> list;
      for (int i = 1; i <= kAddresses; ++i) {
        list.push_back("10." + std::to_string(p) + "." + std::to_string(b) + "." + std::to_string(i));
        expected.insert(ReportLine(b, list.back()));
      }
      commands.back().push_back(Join(list, ","));
    }
  }
  const auto [output, statuses] = RunShared(commands, false);
  return CountTorn(
      output, [&](std::string_view line) { return expected.contains(std::string(line)); }, expected.size(), "lines",
      statuses);
}

Row SharedStderr(Context& ctx, const std::string& vigilc) {
  constexpr int kRuns = 6, kBatches = 60;
  constexpr std::size_t kLength = 2100;
  TempDir dir;
  const Peer peer(ctx.peer, dir, {});
  std::unordered_set<std::string> addresses;
  std::vector<std::vector<std::string>> commands;
  for (int p = 1; p <= kRuns; ++p) {
    commands.push_back(Command(vigilc, peer));
    for (int b = 1; b <= kBatches; ++b) {
      std::string address = std::to_string(p) + "b" + std::to_string(b) + "-";
      for (std::size_t k = address.size(); k < kLength; ++k)
        address.push_back(static_cast<char>('a' + (k + p + b) % 26));
      addresses.insert(address);
      commands.back().push_back(address);
    }
  }
  // Whole: the prefix, one of the addresses, then the frame's size and the rest.
  auto whole = [&](std::string_view line) {
    constexpr std::string_view kHead = "Could not marshal \"", kMiddle = "\": request frame of ",
                               kTail = " bytes is too large for the 2048-byte buffer";
    if (!line.starts_with(kHead) || line.size() < kHead.size() + kLength) return false;
    line.remove_prefix(kHead.size());
    if (!addresses.contains(std::string(line.substr(0, kLength)))) return false;
    line.remove_prefix(kLength);
    if (!line.starts_with(kMiddle)) return false;
    line.remove_prefix(kMiddle.size());
    const std::size_t digits = std::min(line.find_first_not_of("0123456789"), line.size());
    return digits > 0 && line.substr(digits) == kTail;
  };
  const auto [output, statuses] = RunShared(commands, true);
  return CountTorn(output, whole, addresses.size(), "messages", statuses);
}

Row KillMidLine(Context& ctx, const std::string& vigilc) {
  constexpr int kBatches = 800, kAddresses = 200;
  TempDir dir;
  const Peer peer(ctx.peer, dir, {});
  std::vector<std::string> argv = Command(vigilc, peer);
  std::vector<std::string> list(kAddresses, "10.0.0.1");
  for (int b = 0; b < kBatches; ++b) argv.push_back(Join(list, ","));
  if (const std::string why = TooLong(argv); !why.empty()) return {"not run: " + why, 0, {}};

  std::uniform_int_distribution<std::size_t> at(64 << 10, 1 << 20);
  int midLine = 0, unsignalled = 0;
  std::vector<int> statuses;
  for (int run = 0; run < ctx.repeat; ++run) {
    const std::size_t threshold = at(ctx.random);
    const int sig = run % 2 == 0 ? SIGTERM : SIGINT;
    Pipe pipe = MakePipe();
    Child child(argv, {.out = pipe.write.get()});
    pipe.write.reset();
    Stream s{std::move(pipe.read), {}};
    bool signalled = false;
    // The pause leaves vigilc time to fill the pipe and block in a write.
    auto signalOnce = [&](Stream& st) {
      if (signalled || st.data.size() < threshold) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      child.Kill(sig);
      signalled = true;
    };
    if (!ReadToEnd({&s}, Clock::now() + seconds(120), 512, 1, signalOnce)) child.Kill(SIGKILL);
    statuses.push_back(child.Wait());
    unsignalled += !signalled;
    midLine += !s.data.empty() && s.data.back() != '\n';
  }
  Row row{"runs ending mid-line: " + std::to_string(midLine) + " of " + std::to_string(ctx.repeat),
          ctx.repeat,
          {Endings(statuses)}};
  if (unsignalled > 0) row.notes.push_back(std::to_string(unsignalled) + " runs ended before the signal");
  return row;
}

Row Backlog(Context& ctx, const std::string& vigilc, int batches, const std::vector<std::string>& peerOptions) {
  TempDir dir;
  const Peer peer(ctx.peer, dir, peerOptions);
  std::vector<std::string> argv = Command(vigilc, peer);
  for (int b = 0; b < batches; ++b) argv.push_back("10.0.0.1,10.0.0.2");
  if (const std::string why = TooLong(argv); !why.empty()) return {"not run: " + why, 0, {}};

  Pipe out = MakePipe(), err = MakePipe();
  Child child(argv, {.out = out.write.get(), .err = err.write.get()});
  out.write.reset();
  err.write.reset();
  Stream o{std::move(out.read), {}}, e{std::move(err.read), {}};
  const bool done = ReadToEnd({&o, &e}, Clock::now() + seconds(300), 65536, 0);
  if (!done) child.Kill(SIGKILL);
  const int status = child.Wait();

  std::vector<int> lines(static_cast<std::size_t>(batches) + 1);
  for (const std::string_view line : Lines(o.data))
    if (const long b = BatchOf(line); b > 0 && b <= batches) ++lines[static_cast<std::size_t>(b)];
  const auto answered = std::count(lines.begin(), lines.end(), 2);
  const std::size_t errLines = Lines(e.data).size();

  Row row{"answered: " + std::to_string(answered) + " of " + std::to_string(batches) +
              " batches, stderr lines: " + std::to_string(errLines),
          1,
          {Endings({status}) + (done ? "" : " (killed after 300 s)")}};
  std::map<std::string, int> texts;
  AddTexts(texts, e.data, peer.socket());
  NoteTexts(row, texts);
  return row;
}

Row FirstComeFirstServed(Context& ctx, const std::string& vigilc) {
  constexpr int kFirst = 4000;
  constexpr long kLimitSeconds = 120;
  TempDir dir;
  const Peer peer(ctx.peer, dir, {"--delay-ms", "20"});
  std::vector<std::string> argv = Command(vigilc, peer);
  argv.push_back(Join(std::vector<std::string>(kFirst, "10.0.0.1"), ","));
  argv.push_back("10.0.0.2");

  Pipe out = MakePipe(), err = MakePipe();
  const auto t0 = Clock::now();
  Child child(argv, {.out = out.write.get(), .err = err.write.get(), .openFiles = 5});
  out.write.reset();
  err.write.reset();
  Stream o{std::move(out.read), {}}, e{std::move(err.read), {}};
  std::size_t scanned = 0;
  long firstLines = 0, before = -1;
  double secondMs = 0;
  auto watch = [&](Stream& s) {
    for (std::size_t nl; &s == &o && (nl = s.data.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      const long b = BatchOf(std::string_view(s.data).substr(scanned, nl - scanned));
      if (b == 1) ++firstLines;
      if (b == 2 && before < 0) {
        before = firstLines;
        secondMs = MsSince(t0);
      }
    }
  };
  const bool done = ReadToEnd({&o, &e}, t0 + seconds(kLimitSeconds), 65536, 0, watch);
  if (!done) child.Kill(SIGKILL);
  const int status = child.Wait();
  const double totalMs = MsSince(t0);

  char result[160];
  if (before >= 0)
    std::snprintf(result, sizeof result, "batch 2 after %ld of batch 1's %ld lines, at %.0f ms; run %.0f ms", before,
                  firstLines, secondMs, totalMs);
  else
    std::snprintf(result, sizeof result, "batch 2 never answered (batch 1: %ld lines); run %.0f ms", firstLines,
                  totalMs);
  Row row{result, 1, {Endings({status}) + ", stderr lines: " + std::to_string(Lines(e.data).size())}};
  if (!done) row.notes.push_back("timed out: killed after " + std::to_string(kLimitSeconds) + " s");
  return row;
}

// What runs side by side: the name given to each vigilc, and its binary.
using Binaries = std::vector<std::pair<std::string, std::string>>;

// Runs ctx.rounds rounds, each with one share per binary (share(binary,
// round)), the binaries in an order that rotates from round to round. Gives
// each binary's time over its shares.
std::vector<double> Interleave(const Context& ctx, std::size_t binaries,
                               const std::function<void(std::size_t, int)>& share) {
  std::vector<double> ms(binaries);
  for (int round = 0; round < ctx.rounds; ++round) {
    for (std::size_t k = 0; k < binaries; ++k) {
      const std::size_t b = (k + static_cast<std::size_t>(round)) % binaries;
      const auto t0 = Clock::now();
      share(b, round);
      ms[b] += MsSince(t0);
    }
  }
  return ms;
}

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A count, or the median of counts: whole, or with one decimal.
std::string Figure(double v) { return Fixed(v, v == std::floor(v) ? 0 : 1); }

// The counts that the fault shim keeps for one run of vigilc (fault_shim.c).
struct ShimCounts {
  std::uint64_t socketCalls = 0, socketFailures = 0, connectCalls = 0, connectFailures = 0, connectEagain = 0;
};

// The counts in the file at path as they stand, or none when the shim never
// made the file: it was not loaded.
std::optional<ShimCounts> ReadCounts(const std::string& path) {
  std::uint64_t v[5];
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(v), sizeof v)) return std::nullopt;
  return ShimCounts{v[0], v[1], v[2], v[3], v[4]};
}

// The environment entries that load the shim into vigilc, counting into the
// file at countsPath, and with socket() failing as enfile says ("" for never).
std::vector<std::string> ShimEnv(const Context& ctx, const std::string& countsPath, const std::string& enfile = "") {
  if (ctx.shim.empty()) return {};
  std::vector<std::string> env{"LD_PRELOAD=" + ctx.shim, "FAULT_SHIM_COUNTS=" + countsPath};
  if (!enfile.empty()) env.push_back("FAULT_SHIM_ENFILE=" + enfile);
  return env;
}

std::string Uncounted(const Context& ctx) {
  return ctx.shim.empty() ? "not counted (no fault shim)" : "not counted (statically linked?)";
}

// The median over runs of one count and, when given, of a second one in
// brackets; "not counted" when a run has no counts.
std::string MedianCounts(const Context& ctx, const std::vector<std::optional<ShimCounts>>& counts,
                         std::uint64_t ShimCounts::*which, std::uint64_t ShimCounts::*also = nullptr,
                         std::string_view alsoName = "") {
  std::vector<double> v, w;
  for (const std::optional<ShimCounts>& c : counts) {
    if (!c) return Uncounted(ctx);
    v.push_back(static_cast<double>((*c).*which));
    if (also != nullptr) w.push_back(static_cast<double>((*c).*also));
  }
  std::string s = "median " + Figure(Median(v));
  if (also != nullptr) s += " (" + std::string(alsoName) + ": median " + Figure(Median(w)) + ")";
  return s;
}

// The number of batches 1 to batches with a report line in out.
std::size_t Answered(std::string_view out, int batches) {
  std::vector<char> seen(static_cast<std::size_t>(batches) + 1);
  for (const std::string_view line : Lines(out))
    if (const long b = BatchOf(line); b > 0 && b <= batches) seen[static_cast<std::size_t>(b)] = 1;
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 1));
}

// One run of vigilc.
struct Run {
  double ms = 0;  // from its start to the end of its output
  int status = 0;
  bool done = true;  // false: killed at the limit
  std::size_t answered = 0;
  std::size_t errLines = 0;
  std::map<std::string, int> texts;  // of its lines on stderr
  std::optional<ShimCounts> counts;
};

// Runs vigilc with the given number of batches of one address each against
// a fresh peer with peerOptions, the shim loaded and injecting enfile.
Run RunBatches(const Context& ctx, const std::string& vigilc, int batches, const std::vector<std::string>& peerOptions,
               const std::string& enfile) {
  TempDir dir;
  const Peer peer(ctx.peer, dir, peerOptions);
  std::vector<std::string> argv = Command(vigilc, peer);
  argv.insert(argv.end(), static_cast<std::size_t>(batches), "10.0.0.1");
  Pipe out = MakePipe(), err = MakePipe();
  Run run;
  const auto t0 = Clock::now();
  Child child(argv, {.out = out.write.get(), .err = err.write.get(), .env = ShimEnv(ctx, dir / "counts", enfile)});
  out.write.reset();
  err.write.reset();
  Stream o{std::move(out.read), {}}, e{std::move(err.read), {}};
  run.done = ReadToEnd({&o, &e}, t0 + seconds(120), 65536, 0);
  if (!run.done) child.Kill(SIGKILL);
  run.status = child.Wait();
  run.ms = MsSince(t0);
  run.answered = Answered(o.data, batches);
  run.errLines = Lines(e.data).size();
  AddTexts(run.texts, e.data, peer.socket());
  run.counts = ReadCounts(dir / "counts");
  return run;
}

// One side of a pair of runs: the peer's options and the fault injected.
struct Side {
  std::vector<std::string> peerOptions;
  std::string enfile;
};

// What the runs of one side gave one binary over the rounds.
struct SideRuns {
  std::vector<double> ms;
  std::vector<double> answered;
  std::vector<int> statuses;
  int clean = 0;  // runs with every batch answered and nothing on stderr
  int killed = 0;
  std::size_t errLines = 0;
  std::map<std::string, int> texts;
  std::vector<std::optional<ShimCounts>> counts;

  void Add(const Run& run, int batches) {
    ms.push_back(run.ms);
    answered.push_back(static_cast<double>(run.answered));
    statuses.push_back(run.status);
    clean += run.answered == static_cast<std::size_t>(batches) && run.errLines == 0;
    killed += !run.done;
    errLines += run.errLines;
    for (const auto& [text, n] : run.texts) texts[text] += n;
    counts.push_back(run.counts);
  }
  // "all N in every run", or the median and the fewest.
  std::string Answers(int batches) const {
    const double fewest = *std::min_element(answered.begin(), answered.end());
    if (fewest == batches) return "all " + std::to_string(batches) + " in every run";
    return "median " + Figure(Median(answered)) + " of " + std::to_string(batches) + ", fewest " + Figure(fewest);
  }
};

std::string Killed(const SideRuns& s, std::string_view which) {
  return s.killed == 0 ? "" : ", " + std::to_string(s.killed) + " " + std::string(which) + " killed after 120 s";
}

struct Pairs {
  SideRuns test, base;
  std::vector<double> ratios;  // test's wall time over base's, one a round
  double ms = 0;

  // "wall, SIDES: the median ratio (the medians of both walls)".
  std::string Wall(std::string_view sides) const {
    return "wall, " + std::string(sides) + ": " + Fixed(Median(ratios), 2) + " (medians " + Fixed(Median(test.ms), 0) +
           " / " + Fixed(Median(base.ms), 0) + " ms)";
  }
  // How the runs of both sides ended, and how many were killed at the limit.
  std::string Ended(std::string_view testRuns, std::string_view baseRuns) const {
    std::vector<int> statuses = test.statuses;
    statuses.insert(statuses.end(), base.statuses.begin(), base.statuses.end());
    return Endings(statuses) + Killed(test, testRuns) + Killed(base, baseRuns);
  }
};

// In each round, for each binary in turn, one run of each side; which side
// goes first alternates from round to round.
std::vector<Pairs> RunPairs(const Context& ctx, const Binaries& binaries, int batches, const Side& test,
                            const Side& base) {
  std::vector<Pairs> pairs(binaries.size());
  const std::vector<double> ms = Interleave(ctx, binaries.size(), [&](std::size_t b, int round) {
    auto run = [&](const Side& side) {
      return RunBatches(ctx, binaries[b].second, batches, side.peerOptions, side.enfile);
    };
    Run t, u;
    if (round % 2 == 0) {
      t = run(test);
      u = run(base);
    } else {
      u = run(base);
      t = run(test);
    }
    pairs[b].test.Add(t, batches);
    pairs[b].base.Add(u, batches);
    pairs[b].ratios.push_back(t.ms / u.ms);
  });
  for (std::size_t b = 0; b < binaries.size(); ++b) pairs[b].ms = ms[b];
  return pairs;
}

// The wall time of a run against a small queue over that of the same run
// against the default backlog.
std::vector<Row> SmallQueue(Context& ctx, const Binaries& binaries, int batches, const std::string& backlog,
                            const std::string& delayMs) {
  const Side small{{"--backlog", backlog, "--delay-ms", delayMs}, ""}, normal{{"--delay-ms", delayMs}, ""};
  std::vector<Row> rows;
  for (const Pairs& p : RunPairs(ctx, binaries, batches, small, normal)) {
    const int runs = 2 * ctx.rounds;
    Row row{p.Wall("backlog " + backlog + " / default"), runs, {}, p.ms};
    const int clean = p.test.clean + p.base.clean;
    row.notes.push_back("every batch answered, stderr empty: " +
                        (clean == runs ? "in all " + std::to_string(runs) + " runs"
                                       : "in " + std::to_string(clean) + " of " + std::to_string(runs) +
                                             " runs; answered, backlog " + backlog + ": " + p.test.Answers(batches) +
                                             "; default: " + p.base.Answers(batches)));
    std::map<std::string, int> texts = p.test.texts;
    for (const auto& [text, n] : p.base.texts) texts[text] += n;
    NoteTexts(row, texts);
    // The default backlog's count too, when the small queue's was counted.
    std::string failed =
        MedianCounts(ctx, p.test.counts, &ShimCounts::connectFailures, &ShimCounts::connectEagain, "EAGAIN");
    if (!failed.starts_with("not"))
      failed += "; default: " + MedianCounts(ctx, p.base.counts, &ShimCounts::connectFailures);
    row.notes.push_back("failed connects, backlog " + backlog + ": " + failed);
    row.notes.push_back(p.Ended("small-queue runs", "default runs"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The wall time of a run in which socket() fails with ENFILE for 30 ms over
// that of the same run without the fault.
std::vector<Row> Enfile(Context& ctx, const Binaries& binaries) {
  constexpr int kBatches = 200;
  if (ctx.shim.empty()) return std::vector<Row>(binaries.size(), Row{"not run: no fault shim (--shim)", 0, {}});
  const Side with{{"--delay-ms", "50"}, "20:30"}, without{{"--delay-ms", "50"}, ""};
  std::vector<Row> rows;
  for (const Pairs& p : RunPairs(ctx, binaries, kBatches, with, without)) {
    Row row{p.Wall("ENFILE / none"),
            2 * ctx.rounds,
            {"answered with ENFILE: " + p.test.Answers(kBatches) + "; without: " + p.base.Answers(kBatches)},
            p.ms};
    row.notes.push_back("stderr lines with ENFILE: " + std::to_string(p.test.errLines) +
                        " in all; without: " + std::to_string(p.base.errLines));
    NoteTexts(row, p.test.texts);
    if (p.base.errLines > 0) {
      row.notes.push_back("without ENFILE:");
      NoteTexts(row, p.base.texts);
    }
    const std::string failed = MedianCounts(ctx, p.test.counts, &ShimCounts::socketFailures);
    row.notes.push_back("failed socket() calls with ENFILE: " + failed +
                        (failed.starts_with("not") ? ": no fault injected" : ""));
    row.notes.push_back(p.Ended("runs with ENFILE", "runs without"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Batch 1 holds the queue's one place and then an open connection that gets
// no answer: when batches 2 to 4 get theirs.
std::vector<Row> Held(Context& ctx, const Binaries& binaries) {
  constexpr auto kWindow = std::chrono::milliseconds(1200), kLimit = std::chrono::milliseconds(5000);
  constexpr double kNever = std::numeric_limits<double>::infinity();
  struct Tally {
    std::vector<double> at[3];  // batches 2 to 4: ms from the start, or kNever
    std::vector<double> within;
    std::vector<int> statuses;
    int atLimit = 0;
    std::map<std::string, int> texts;
    std::vector<std::optional<ShimCounts>> counts;  // of the first 1.2 s
  };
  std::vector<Tally> tallies(binaries.size());
  const std::vector<double> ms = Interleave(ctx, binaries.size(), [&](std::size_t b, int) {
    Tally& tally = tallies[b];
    TempDir dir;
    const Peer peer(ctx.peer, dir, {"--backlog", "0", "--hold-ms", "300", "--silent", "10.0.0.1"});
    std::vector<std::string> argv = Command(binaries[b].second, peer);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) argv.push_back(address);
    Pipe out = MakePipe(), err = MakePipe();
    const auto t0 = Clock::now();
    Child child(argv, {.out = out.write.get(), .err = err.write.get(), .env = ShimEnv(ctx, dir / "counts")});
    out.write.reset();
    err.write.reset();
    Stream o{std::move(out.read), {}}, e{std::move(err.read), {}};
    double at[3] = {kNever, kNever, kNever};
    std::size_t scanned = 0;
    auto watch = [&](Stream& s) {
      for (std::size_t nl; &s == &o && (nl = s.data.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        const long batch = BatchOf(std::string_view(s.data).substr(scanned, nl - scanned));
        if (batch >= 2 && batch <= 4 && at[batch - 2] == kNever) at[batch - 2] = MsSince(t0);
      }
    };
    auto allAnswered = [&] {
      return std::none_of(std::begin(at), std::end(at), [](double t) { return std::isinf(t); });
    };
    bool done = ReadToEnd({&o, &e}, t0 + kWindow, 65536, 0, watch);
    tally.counts.push_back(ReadCounts(dir / "counts"));
    if (!done && !allAnswered()) {
      done = ReadToEnd({&o, &e}, t0 + kLimit, 65536, 0, [&](Stream& s) {
        watch(s);
        if (allAnswered()) child.Kill(SIGKILL);
      });
      tally.atLimit += !done;
    }
    child.Kill(SIGKILL);
    tally.statuses.push_back(child.Wait());
    int within = 0;
    for (int i = 0; i < 3; ++i) {
      tally.at[i].push_back(at[i]);
      within += at[i] <= std::chrono::duration<double, std::milli>(kWindow).count();
    }
    tally.within.push_back(within);
    AddTexts(tally.texts, e.data, peer.socket());
  });

  std::vector<Row> rows;
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    const Tally& t = tallies[b];
    std::vector<std::string> when;
    for (const std::vector<double>& at : t.at) {
      const double m = Median(at);
      when.push_back(m == kNever ? "never" : Fixed(m, 0) + " ms");
    }
    Row row{"batches 2, 3, 4 answered at: " + Join(when, ", ") + "; within 1.2 s: " + Figure(Median(t.within)) +
                " of 3 (median; fewest " + Figure(*std::min_element(t.within.begin(), t.within.end())) + ")",
            ctx.rounds,
            {},
            ms[b]};
    row.notes.push_back(Endings(t.statuses) + "; killed at the 5 s limit in " + std::to_string(t.atLimit) + " of " +
                        std::to_string(ctx.rounds) + " runs");
    row.notes.push_back("failed connects in the first 1.2 s: " + MedianCounts(ctx, t.counts,
                                                                              &ShimCounts::connectFailures,
                                                                              &ShimCounts::connectEagain, "EAGAIN"));
    NoteTexts(row, t.texts);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs at once that share one daemon and its queue: batches that fail with
// EAGAIN.
std::vector<Row> SharedDaemon(Context& ctx, const Binaries& binaries) {
  constexpr int kRuns = 8, kBatches = 1000;
  constexpr std::string_view kUnavailable = "resource temporarily unavailable";
  struct Tally {
    std::vector<double> failed, answered;  // in all runs, one a round
    int mostInOneRun = 0;
    std::vector<std::string> rounds;
    std::map<std::string, int> others;  // stderr's other texts
    std::vector<int> statuses;
    int killed = 0;
    std::vector<std::optional<ShimCounts>> counts;  // of all runs, one a round
  };
  std::vector<Tally> tallies(binaries.size());
  const std::vector<double> ms = Interleave(ctx, binaries.size(), [&](std::size_t b, int round) {
    Tally& tally = tallies[b];
    TempDir dir;
    const Peer peer(ctx.peer, dir, {});
    std::vector<std::string> argv = Command(binaries[b].second, peer);
    argv.insert(argv.end(), kBatches, "10.0.0.1");
    std::vector<Stream> outs(kRuns), errs(kRuns);
    std::vector<Child> children;
    children.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      Pipe out = MakePipe(), err = MakePipe();
      children.emplace_back(argv, SpawnOptions{.out = out.write.get(),
                                               .err = err.write.get(),
                                               .env = ShimEnv(ctx, dir / ("counts" + std::to_string(i)))});
      outs[static_cast<std::size_t>(i)].fd = std::move(out.read);
      errs[static_cast<std::size_t>(i)].fd = std::move(err.read);
    }
    std::vector<Stream*> streams;
    for (int i = 0; i < kRuns; ++i) {
      streams.push_back(&outs[static_cast<std::size_t>(i)]);
      streams.push_back(&errs[static_cast<std::size_t>(i)]);
    }
    const bool done = ReadToEnd(streams, Clock::now() + seconds(300), 65536, 0);
    if (!done)
      for (const Child& c : children) c.Kill(SIGKILL);
    tally.killed += !done;

    std::vector<std::string> failedPerRun;
    int failed = 0, answered = 0;
    std::optional<ShimCounts> sum = ShimCounts{};
    for (int i = 0; i < kRuns; ++i) {
      const auto k = static_cast<std::size_t>(i);
      tally.statuses.push_back(children[k].Wait());
      int runFailed = 0;
      for (const std::string_view line : Lines(errs[k].data)) {
        if (line.find(kUnavailable) != std::string_view::npos)
          ++runFailed;
        else
          AddTexts(tally.others, line, peer.socket());
      }
      failedPerRun.push_back(std::to_string(runFailed));
      failed += runFailed;
      tally.mostInOneRun = std::max(tally.mostInOneRun, runFailed);
      answered += static_cast<int>(Answered(outs[k].data, kBatches));
      const std::optional<ShimCounts> c = ReadCounts(dir / ("counts" + std::to_string(i)));
      if (!c || !sum) {
        sum.reset();
      } else {
        sum->connectFailures += c->connectFailures;
        sum->connectEagain += c->connectEagain;
      }
    }
    tally.failed.push_back(failed);
    tally.answered.push_back(answered);
    tally.counts.push_back(sum);
    tally.rounds.push_back("round " + std::to_string(round + 1) + ": failed " + Join(failedPerRun, " ") + " = " +
                           std::to_string(failed) + ", answered " + std::to_string(answered));
  });

  std::vector<Row> rows;
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    const Tally& t = tallies[b];
    const std::string all = std::to_string(kRuns * kBatches);
    Row row{"failed with EAGAIN: median " + Figure(Median(t.failed)) + " of " + all + " (most in one run: " +
                std::to_string(t.mostInOneRun) + "), answered: median " + Figure(Median(t.answered)) + " of " + all,
            kRuns * ctx.rounds, t.rounds, ms[b]};
    NoteTexts(row, t.others);
    row.notes.push_back(
        "failed connects in all " + std::to_string(kRuns) +
        " runs: " + MedianCounts(ctx, t.counts, &ShimCounts::connectFailures, &ShimCounts::connectEagain, "EAGAIN"));
    row.notes.push_back(Endings(t.statuses) +
                        (t.killed == 0 ? "" : "; killed after 300 s in " + std::to_string(t.killed) + " rounds"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A scenario runs once for each vigilc in turn (run), or for all of them side
// by side (runAll), giving one row for each.
struct Scenario {
  const char* name;
  std::function<Row(Context&, const std::string&)> run;
  std::function<std::vector<Row>(Context&, const Binaries&)> runAll = nullptr;
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all{
      {"shared-stdout", SharedStdout},
      {"shared-stderr", SharedStderr},
      {"kill", KillMidLine},
      {"backlog-20000", [](Context& c, const std::string& v) { return Backlog(c, v, 20000, {}); }},
      {"backlog-60000", [](Context& c, const std::string& v) { return Backlog(c, v, 60000, {}); }},
      {"backlog64-60000",
       [](Context& c, const std::string& v) {
         return Backlog(c, v, 60000, {"--backlog", "64"});
       }},
      {"fcfs", FirstComeFirstServed},
      {"held", nullptr, Held},
      {"small-queue-b1", nullptr, [](Context& c, const Binaries& b) { return SmallQueue(c, b, 300, "1", "50"); }},
      {"small-queue-b0", nullptr, [](Context& c, const Binaries& b) { return SmallQueue(c, b, 100, "0", "100"); }},
      {"enfile", nullptr, Enfile},
      {"shared-daemon", nullptr, SharedDaemon},
  };
  return all;
}

long Number(const std::string& flag, const char* s) {
  long v = 0;
  const char* end = s + std::strlen(s);
  const auto [p, ec] = std::from_chars(s, end, v);
  if (*s == '\0' || ec != std::errc() || p != end || v < 0) Die("bad number for " + flag + ": " + s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx;
  Binaries binaries;
  std::string only;
  std::optional<std::string> shim;
  std::uint64_t seed = std::random_device()();
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Die("missing value for " + flag);
    const std::string value = argv[i + 1];
    if (flag == "--peer") {
      ctx.peer = value;
    } else if (flag == "--vigilc") {
      const std::size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) Die("--vigilc takes NAME=BINARY: " + value);
      binaries.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (flag == "--only") {
      only = value;
    } else if (flag == "--repeat") {
      ctx.repeat = static_cast<int>(Number(flag, argv[i + 1]));
    } else if (flag == "--seed") {
      seed = static_cast<std::uint64_t>(Number(flag, argv[i + 1]));
    } else if (flag == "--rounds") {
      ctx.rounds = static_cast<int>(Number(flag, argv[i + 1]));
      if (ctx.rounds < 5) Die("--rounds takes at least 5");
    } else if (flag == "--shim") {
      shim = value;
    } else {
      Die("unknown option " + flag +
          "\nusage: contention --peer PEER --vigilc NAME=BIN [--vigilc NAME=BIN ...] [--only SCENARIO] [--repeat N] "
          "[--seed N] [--rounds N] [--shim LIB]");
    }
  }
  if (ctx.peer.empty() || binaries.empty()) Die("--peer and at least one --vigilc are needed");
  if (!only.empty() &&
      std::none_of(Scenarios().begin(), Scenarios().end(), [&](const Scenario& s) { return only == s.name; }))
    Die("no scenario is named " + only);
  ctx.random.seed(seed);
  // The shim built beside this program, unless another is named. An absolute
  // path, as vigilc runs in another directory.
  std::error_code ec;
  if (!shim) {
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "libfault_shim.so";
    if (!ec && std::filesystem::exists(beside, ec)) ctx.shim = beside;
  } else if (!shim->empty()) {
    if (!std::filesystem::exists(*shim, ec)) Die("no fault shim at " + *shim);
    ctx.shim = std::filesystem::absolute(*shim, ec);
  }

  // A run of 60,000 batches holds as many connections at once: the peer and
  // vigilc start from this limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::printf("%-16s %-10s %5s %9s  %s\n", "scenario", "vigilc", "runs", "time", "result");
  for (const Scenario& scenario : Scenarios()) {
    if (!only.empty() && only != scenario.name) continue;
    auto print = [&](const std::string& name, const Row& row, double ms) {
      std::printf("%-16s %-10s %5d %7.1f s  %s\n", scenario.name, name.c_str(), row.runs,
                  (row.ms >= 0 ? row.ms : ms) / 1000, row.result.c_str());
      for (const std::string& note : row.notes) std::printf("%45s%s\n", "", note.c_str());
      std::fflush(stdout);
    };
    if (scenario.runAll) {
      const auto t0 = Clock::now();
      std::vector<Row> rows;
      try {
        rows = scenario.runAll(ctx, binaries);
      } catch (const std::exception& e) {
        rows.assign(binaries.size(), Row{std::string("failed: ") + e.what(), 0, {}});
      }
      for (std::size_t b = 0; b < binaries.size(); ++b) print(binaries[b].first, rows[b], MsSince(t0));
      continue;
    }
    for (const auto& [name, binary] : binaries) {
      const auto t0 = Clock::now();
      Row row;
      try {
        row = scenario.run(ctx, binary);
      } catch (const std::exception& e) {
        row = {std::string("failed: ") + e.what(), 0, {}};
      }
      print(name, row, MsSince(t0));
    }
  }
  std::printf("(random seed %llu; NOFILE limit %llu; %d rounds; fault shim: %s)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(lim.rlim_cur), ctx.rounds,
              ctx.shim.empty() ? "none" : ctx.shim.c_str());
  return 0;
}
