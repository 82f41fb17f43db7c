// A client connection on a Unix stream socket, driven by the event loop. The
// operations give an errno-style failure and never print; AppendErrorText
// words a failure the way the platform's network layer does, e.g.
//   dial unix: missing address
//   dial unix /run/vigild.sock: connect: no such file or directory
//   write unix @->/run/vigild.sock: write: broken pipe
//   EOF
//   read unix @->/run/vigild.sock: read: connection reset by peer
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cmd/vigilc/event_loop.h"
#include "cmd/vigilc/output.h"

namespace vigilc {

struct ConnError {
  enum class Kind : std::uint8_t { kNone, kMissingAddress, kConnect, kWrite, kRead, kEOF };
  Kind kind = Kind::kNone;
  int errnum = 0;  // for kConnect, kWrite, kRead

  explicit operator bool() const { return kind != Kind::kNone; }
};

// The system's description of an error number, in lower case.
std::string Reason(int errnum);

// The connections of one run and the descriptors they hold. When the process
// has no descriptor left for a new socket while some connection is open, the
// new one waits until a connection closes and tries again: a descriptor is
// never missing for longer than another connection keeps it. Each close wakes
// one waiter; a waiter that then finds no connection open and still no
// descriptor fails, and wakes the next, which tries for itself.
class Connections {
 public:
  explicit Connections(EventLoop& loop) : loop_(loop) {}
  EventLoop& loop() { return loop_; }
  std::size_t open() const { return open_; }

 private:
  friend class UnixConn;
  // Suspends the awaiting coroutine until a connection closes.
  auto Freed() {
    struct Awaiter {
      ParkedQueue& q;
      Parked node{};
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept {
        node.handle = h;
        q.Push(node);
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{waiting_};
  }
  void Opened() { ++open_; }
  void Closed() {
    --open_;
    WakeOne();
  }
  void WakeOne() {
    if (Parked* p = waiting_.Pop()) loop_.Post(*p);
  }

  EventLoop& loop_;
  std::size_t open_ = 0;
  ParkedQueue waiting_;
};

class UnixConn {
 public:
  explicit UnixConn(Connections& connections) : connections_(connections) {}
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;
  ~UnixConn() { Close(); }

  // Connects to the socket at path, which must outlive the connection; a path
  // beginning with "@" names the abstract namespace. The connect does not
  // wait: a listener whose queue of pending connections is full fails at once
  // (EAGAIN), never "in progress".
  Task<ConnError> Connect(std::string_view path);

  // Sends all of data, across as many system writes as it takes, waiting on
  // the loop while the socket is full. A peer that has gone gives EPIPE,
  // never a signal.
  Task<ConnError> WriteAll(std::span<const std::uint8_t> data);

  // One read of at most buf.size() bytes, once something has arrived; n is
  // the count received (at least 1). The end of the peer's data before any
  // byte gives kEOF.
  Task<ConnError> ReadOnce(std::span<std::uint8_t> buf, std::size_t& n);

  void Close();

  // Appends the failure's text, with the path and the socket names of this
  // connection, which must still be open. Allocates nothing.
  template <class Out>
  void AppendErrorText(Out& out, const ConnError& e) const;
  std::string ErrorText(const ConnError& e) const {
    std::string s;
    AppendErrorText(s, e);
    return s;
  }

  // The names of both ends as the system reports them, into out (of
  // sun_path's size); an unnamed end is "@". Give their lengths.
  std::size_t LocalName(char* out) const;
  std::size_t PeerName(char* out) const;

 private:
  Connections& connections_;
  int fd_ = -1;
  Waiter waiter_;
  std::string_view path_;
};

template <class Out>
void UnixConn::AppendErrorText(Out& out, const ConnError& e) const {
  auto put = [&out](std::string_view s) { out.append(s.data(), s.size()); };
  switch (e.kind) {
    case ConnError::Kind::kNone: break;
    case ConnError::Kind::kMissingAddress: put("dial unix: missing address"); break;
    case ConnError::Kind::kConnect:
      put("dial unix ");
      put(path_);
      put(": connect: ");
      AppendReason(out, e.errnum);
      break;
    case ConnError::Kind::kWrite:
    case ConnError::Kind::kRead: {
      const bool write = e.kind == ConnError::Kind::kWrite;
      char name[sizeof(sockaddr_un::sun_path)];
      put(write ? "write unix " : "read unix ");
      put(std::string_view(name, LocalName(name)));
      put("->");
      put(std::string_view(name, PeerName(name)));
      put(write ? ": write: " : ": read: ");
      AppendReason(out, e.errnum);
      break;
    }
    case ConnError::Kind::kEOF: put("EOF"); break;
  }
}

}  // namespace vigilc
