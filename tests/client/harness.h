// Running the real vigilc binary and the test daemon in a temporary directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vigilc_test {

// A fresh directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  std::string out;
  std::string err;
  bool exited = false;    // false: ended by a signal, or killed after the time limit
  int status = -1;        // the exit status, when exited
  int signal = 0;         // the signal that ended it, when not
  bool timedOut = false;  // killed after the time limit
};

// How vigilc's process is set up.
struct RunOptions {
  enum class Stream {
    kPipe,     // a pipe that the test reads
    kClosed,   // closed, as by >&-
    kDevFull,  // /dev/full
    kMerged,   // standard error only: the pipe of standard output, as by 2>&1
  };
  std::string argv0;              // argv[0]; the binary's own path when empty
  int limitSeconds = 180;         // then it is killed
  bool expectTimeout = false;     // being killed at the limit is no failure
  unsigned long addressSpace = 0;  // RLIMIT_AS in bytes, when not 0
  unsigned long openFiles = 0;     // RLIMIT_NOFILE, soft and hard, when not 0
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  bool nonBlockingOut = false;    // standard output's pipe is non-blocking on vigilc's side
  int slowReadMs = 0;             // read the pipes 512 bytes at a time, pausing this long between reads
  bool readerGone = false;        // the test closes standard output's pipe before vigilc starts
  int signal = 0;                 // sent to vigilc once signalAfter bytes of standard output have come,
  std::size_t signalAfter = 0;    // after leaving the pipe unread for 20 ms, so that vigilc waits to write
};

// Runs vigilc with args in directory cwd, standard input /dev/null, and
// collects what it writes to its pipes.
RunResult RunVigilc(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options = {});

// Runs one vigilc for each list of arguments, all at once and set up alike:
// every standard output goes into one pipe, every standard error into
// another. exited and status 0 tell that every process exited with 0; else
// the result tells how one that did not ended.
RunResult RunVigilcsTogether(const std::vector<std::vector<std::string>>& runs, const std::string& cwd,
                             const RunOptions& options = {});

// The test daemon, listening on dir/sock (or on socket, when given) until the
// object goes. The constructor returns once it accepts connections.
class Peer {
 public:
  Peer(const TempDir& dir, const std::vector<std::string>& options, const std::string& socket = "");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& socket() const { return socket_; }
  // What connection k (from 1) brought, when started with --record; empty if
  // there was no such connection.
  std::string Received(int k) const;
  // The sizes of the reads that took connection k's bytes, one per line.
  std::string Reads(int k) const;
  // Whether connection k was recorded.
  bool Recorded(int k) const;
  std::string Log() const;

 private:
  const TempDir& dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Leaves at path a socket file that nobody listens on: connecting to it is
// refused. False if it cannot be made.
bool MakeStaleSocket(const std::string& path);

// A client of the socket at path from outside vigilc, connected; its
// descriptor.
int ConnectFromOutside(const std::string& path);

std::string ReadFile(const std::string& path);
std::string FromHex(const std::string& hex);
std::vector<std::string> SplitLines(const std::string& s);  // each with its line feed

}  // namespace vigilc_test
