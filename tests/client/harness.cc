/*
 * Runs the vigilc binary and a test daemon as child processes and gives tests small helpers around
 * them. RunVigilcsTogether forks one child per argument list, all writing to the same stdout and
 * stderr pipes. It reads both pipes until each reaches end of file or a shared deadline passes,
 * then reaps every child and folds their statuses into one RunResult. Peer starts the daemon,
 * waits for it to write on a ready pipe, and reads back the files it records into a TempDir, which
 * removes its directory when destroyed.
 */
#include "tests/client/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vigilc_test {
namespace {

// The pointers point into words, so words must outlive the result and must not be resized; the
// trailing nullptr ends the list for execv.
std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// A child's descriptors: in, out and err as given, everything else closed on exec.
[[noreturn]] void ExecChild(const std::string& binary, std::vector<char*>& argv, const std::string& cwd, int in,
                            int out, int err, int keep) {
  // Exit code 126 marks a setup step that failed before exec, and 127 an execv that returned.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  // Every pipe here is made with O_CLOEXEC, so clearing the flag is what lets keep alone survive
  // exec; a negative keep skips this.
  if (keep >= 0) {
    const int flags = fcntl(keep, F_GETFD);
    fcntl(keep, F_SETFD, flags & ~FD_CLOEXEC);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is unset, empty or 40 characters or longer falls back to /tmp, keeping paths
  // such as dir/sock short enough for sun_path.
  std::string tmpl = std::string(base && *base && std::strlen(base) < 40 ? base : "/tmp") + "/vigilc-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunResult RunVigilc(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
  return RunVigilcsTogether({args}, cwd, options);
}

RunResult RunVigilcsTogether(const std::vector<std::vector<std::string>>& runs, const std::string& cwd,
                             const RunOptions& options) {
  using Stream = RunOptions::Stream;
  // After dup2 onto 0 to 2 the copies do not carry FD_CLOEXEC, so only the descriptors a child
  // really uses outlive exec.
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // O_NONBLOCK belongs to the shared open file description, so the children's stdout inherits it.
  if (options.nonBlockingOut) fcntl(outPipe[1], F_SETFL, fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
  // With the read end closed before fork, a child's writes to stdout meet a pipe with no reader;
  // open then starts at 1 and poll skips the negative descriptor.
  if (options.readerGone) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int devFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int out = options.out == Stream::kDevFull ? devFull : outPipe[1];
  const int err = options.err == Stream::kDevFull ? devFull : options.err == Stream::kMerged ? outPipe[1] : errPipe[1];
  std::vector<pid_t> pids;
  for (const std::vector<std::string>& args : runs) {
    // argv0 changes only argv[0]; execv still runs VIGILC_BIN.
    std::vector<std::string> words{options.argv0.empty() ? std::string(VIGILC_BIN) : options.argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = Argv(words);
    const pid_t pid = fork();
    if (pid == 0) {
      // An ignored SIGPIPE would stay ignored across exec, so the child gets the default back.
      signal(SIGPIPE, SIG_DFL);
      // Soft and hard limits are both set, so the child cannot raise them; 0 leaves a limit
      // untouched.
      if (options.addressSpace != 0) {
        const rlimit lim{options.addressSpace, options.addressSpace};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
      }
      if (options.openFiles != 0) {
        const rlimit lim{options.openFiles, options.openFiles};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      }
      if (dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      // This runs after the dup2 calls, so it also closes the child's copies of the pipe ends,
      // devNull and devFull.
      close_range(3, ~0u, 0);  // nothing inherited from the test's own runner
      if (options.out == Stream::kClosed) close(1);
      if (options.err == Stream::kClosed) close(2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execv(VIGILC_BIN, argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  // Until the parent drops its own write ends, the read ends could never reach end of file.
  close(devNull);
  close(devFull);
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.limitSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = outPipe[0] >= 0 ? 2 : 1;
  // With slowReadMs, reading 512 bytes per pass and then sleeping lets the pipe fill, so the
  // children's writes stall.
  const std::size_t chunk = options.slowReadMs > 0 ? 512 : 65536;
  // A signal of 0 sends none; otherwise it goes once r.out holds at least signalAfter bytes, after
  // a 20 ms pause.
  bool signalled = options.signal == 0;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Every child is killed at the deadline and reading stops; pipes still open are closed after
      // the loop.
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    if (!signalled && r.out.size() >= options.signalAfter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const pid_t pid : pids) kill(pid, options.signal);
      signalled = true;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, chunk);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (options.slowReadMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.slowReadMs));
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Children that exit with 0 are skipped, and otherwise the last one wins. For example, if one
  // exits 0 and another dies from SIGTERM, exited is false, signal is 15 and status is -1.
  r.exited = !r.timedOut;
  r.status = 0;
  for (const pid_t pid : pids) {
    int status = 0;
    // Each child is reaped even after a timeout, since SIGKILL has already ended it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    r.exited = r.exited && WIFEXITED(status);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  if (!r.exited) r.status = -1;
  // A timeout fails the test unless expected, but the partial output is still returned.
  if (r.timedOut && !options.expectTimeout)
    ADD_FAILURE() << "vigilc ran longer than " << options.limitSeconds << " s and was killed";
  return r;
}

// The socket defaults to sock in the record directory; the daemon gets /dev/null for stdin and
// stdout and peer.log for stderr.
Peer::Peer(const TempDir& dir, const std::vector<std::string>& options, const std::string& socket)
    : dir_(dir), socket_(socket.empty() ? dir / "sock" : socket) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{VIGILD_PEER_BIN, "--socket", socket_, "--ready-fd", std::to_string(ready[1]),
                                 "--record", dir.path()};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv = Argv(words);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log = open((dir / "peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) ExecChild(VIGILD_PEER_BIN, argv, "", devNull, devNull, log, ready[1]);
  close(devNull);
  close(log);
  // Dropping the parent's write end lets a daemon that exits without writing show as end of file
  // instead of running out the 60 s wait.
  close(ready[1]);

  // Ready once it has written its line; a peer that fails closes the pipe.
  pollfd p{ready[0], POLLIN, 0};
  char buf[16] = {};
  ssize_t n = -1;
  // n stays -1 on a timeout or poll error, and 0 on end of file; either way the constructor throws
  // with the daemon's log.
  if (poll(&p, 1, 60000) > 0) n = read(ready[0], buf, sizeof buf);
  close(ready[0]);
  if (n <= 0) throw std::runtime_error("the test daemon did not start: " + Log());
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Files are named by k, so k = 2 reads 2.bin and 2.reads; Recorded tells an empty recording from
// none.
std::string Peer::Received(int k) const { return ReadFile(dir_ / (std::to_string(k) + ".bin")); }
std::string Peer::Reads(int k) const { return ReadFile(dir_ / (std::to_string(k) + ".reads")); }
bool Peer::Recorded(int k) const { return std::filesystem::exists(dir_ / (std::to_string(k) + ".bin")); }
std::string Peer::Log() const { return ReadFile(dir_ / "peer.log"); }

// bind creates the socket file, and closing without listen or unlink leaves a path that nothing
// listens on; a path that leaves no room for the terminating zero returns false.
bool MakeStaleSocket(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return bound;
}

int ConnectFromOutside(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying at most sizeof sun_path - 1 bytes into the zeroed struct keeps the path terminated and
  // cuts longer ones short.
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Spaces are skipped and each pair of hex digits becomes a byte, high digit first, in either case;
// "4a 6" gives one byte 0x4A and drops the unpaired 6.
std::string FromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Each line keeps its newline and a last piece without one is kept too, so "a\nb" gives "a\n" and
// "b", and an empty string gives no lines.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    end = end == std::string::npos ? s.size() : end + 1;
    lines.push_back(s.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace vigilc_test
