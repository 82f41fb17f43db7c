// Running the real vigilc binary and the test daemon in a temporary directory.
#pragma once

#include <sys/types.h>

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
  bool exited = false;  // false: ended by a signal, or killed after the time limit
  int status = -1;      // the exit status, when exited
  int signal = 0;       // the signal that ended it, when not
};

// Runs vigilc with args, argv[0] set to argv0 (the binary's own path when
// empty), in directory cwd, standard input /dev/null. Waits at most
// limitSeconds, then kills it. A non-zero addressSpace limits its virtual
// memory to that many bytes.
RunResult RunVigilc(const std::vector<std::string>& args, const std::string& cwd, const std::string& argv0 = "",
                    int limitSeconds = 180, unsigned long addressSpace = 0);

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

std::string ReadFile(const std::string& path);
std::string FromHex(const std::string& hex);
std::vector<std::string> SplitLines(const std::string& s);  // each with its line feed

}  // namespace vigilc_test
