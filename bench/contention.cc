// contention: what a user of vigilc sees when runs share an output pipe, when
// a run is stopped by a signal, when a run opens more connections than the
// daemon's backlog holds, and when a run has few descriptors to spare.
//
//   contention --peer PEER --vigilc NAME=BIN [--vigilc NAME=BIN ...]
//       [--only SCENARIO] [--repeat N] [--seed N]
//
// Each scenario runs once for each vigilc given, in the order given, against
// a fresh vigild_peer (PEER) listening in a fresh temporary directory, and
// prints one row: the figures, the number of vigilc runs and the wall time of
// the whole, peer included. The scenarios:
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
  int out = -1;          // stdout; /dev/null when -1
  int err = -1;          // stderr; /dev/null when -1
  int keep = -1;         // passed on as descriptor 3
  rlim_t openFiles = 0;  // RLIMIT_NOFILE, soft and hard, when not 0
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
  execv(argv[0], argv.data());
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

struct Context {
  std::string peer;
  int repeat = 20;
  std::mt19937_64 random;
};

struct Row {
  std::string result;
  int runs = 1;
  std::vector<std::string> notes;
};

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
  // The texts with the socket's path, which differs from run to run, as SOCK.
  std::map<std::string, int> texts;
  const std::vector<std::string_view> errLines = Lines(e.data);
  for (const std::string_view line : errLines) {
    std::string text(line);
    for (std::size_t at; (at = text.find(peer.socket())) != std::string::npos;)
      text.replace(at, peer.socket().size(), "SOCK");
    ++texts[text];
  }

  Row row{"answered: " + std::to_string(answered) + " of " + std::to_string(batches) +
              " batches, stderr lines: " + std::to_string(errLines.size()),
          1,
          {Endings({status}) + (done ? "" : " (killed after 300 s)")}};
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [text, n] : texts) byCount.emplace_back(n, text);
  std::sort(byCount.rbegin(), byCount.rend());
  for (std::size_t i = 0; i < byCount.size() && i < 4; ++i) {
    const std::string& text = byCount[i].second;
    row.notes.push_back(std::to_string(byCount[i].first) + " x " + text.substr(0, 120) +
                        (text.size() > 120 ? "..." : ""));
  }
  if (byCount.size() > 4) row.notes.push_back("and " + std::to_string(byCount.size() - 4) + " other texts");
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

struct Scenario {
  const char* name;
  std::function<Row(Context&, const std::string&)> run;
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
  std::vector<std::pair<std::string, std::string>> binaries;
  std::string only;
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
    } else {
      Die("unknown option " + flag +
          "\nusage: contention --peer PEER --vigilc NAME=BIN [--vigilc NAME=BIN ...] [--only SCENARIO] [--repeat N] "
          "[--seed N]");
    }
  }
  if (ctx.peer.empty() || binaries.empty()) Die("--peer and at least one --vigilc are needed");
  if (!only.empty() &&
      std::none_of(Scenarios().begin(), Scenarios().end(), [&](const Scenario& s) { return only == s.name; }))
    Die("no scenario is named " + only);
  ctx.random.seed(seed);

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
    for (const auto& [name, binary] : binaries) {
      const auto t0 = Clock::now();
      Row row;
      try {
        row = scenario.run(ctx, binary);
      } catch (const std::exception& e) {
        row = {std::string("failed: ") + e.what(), 0, {}};
      }
      std::printf("%-16s %-10s %5d %7.1f s  %s\n", scenario.name, name.c_str(), row.runs, MsSince(t0) / 1000,
                  row.result.c_str());
      for (const std::string& note : row.notes) std::printf("%45s%s\n", "", note.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("(random seed %llu; NOFILE limit %llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(lim.rlim_cur));
  return 0;
}
