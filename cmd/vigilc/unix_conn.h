// A client connection on a Unix stream socket, driven by the event loop. The
// operations give an errno-style failure and never print; AppendErrorText
// words a failure the way the platform's network layer does, e.g.
//   dial unix: missing address
//   dial unix /run/vigild.sock: connect: no such file or directory
//   write unix @->/run/vigild.sock: write: broken pipe
//   EOF
//   read unix @->/run/vigild.sock: read: connection reset by peer
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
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

// The waits between the timed tries of a connection that waits (Connections):
// short at first, as a place in the daemon's queue is often free again within
// a fraction of a millisecond, and doubling, so that a long wait costs few
// tries.
struct Backoff {
  Clock::duration first = std::chrono::microseconds(100);
  Clock::duration last = std::chrono::milliseconds(100);
};

// The connections of one run, and what they take from the world: descriptors,
// and places in the daemon's queue of pending connections. A connection that
// finds one of them short (socket() gives EMFILE or ENFILE, connect() gives
// EAGAIN) while others of the run are open waits, and tries again. With none
// open, nothing of the run's own will free what is short, and the connection
// fails.
//
// First come, first served: the connection that has waited longest tries
// first, and one that finds others waiting joins the queue behind them rather
// than taking what was just freed. One waiter tries at a time:
//  - A close of one of the run's connections wakes the head of the queue.
//  - What the daemon's accept frees, and descriptors that other processes
//    close, cannot be seen: for EAGAIN and ENFILE the head also tries again on
//    an alarm, after a wait that starts at Backoff::first, doubles with each
//    try in vain up to Backoff::last, and starts over after a success.
//    EMFILE, the process's own limit, is freed by the run's own closes alone.
//  - A try that ends the wait, connected or failed, hands the turn to the
//    next waiter at once, so that the queue drains as fast as the daemon
//    takes connections and stops at the first try in vain. That one goes back
//    to the head of the queue.
class Connections : private Alarm {
 public:
  explicit Connections(EventLoop& loop, Backoff backoff = {})
      : loop_(loop), backoff_(backoff), retryIn_(backoff.first) {}
  EventLoop& loop() { return loop_; }
  std::size_t open() const { return open_; }

 private:
  friend class UnixConn;
  // Suspends the awaiting coroutine until its turn to try comes: at once when
  // nobody waits, else after those that wait; or, for one whose try found
  // something short, at the head of the queue until it is woken.
  struct Turn {
    Connections& c;
    bool again;
    Parked node{};
    bool await_ready() const noexcept { return !again && !c.Busy(); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      node.handle = h;
      again ? c.waiting_.PushFront(node) : c.waiting_.Push(node);
    }
    void await_resume() const noexcept { c.woken_ = false; }
  };
  Turn NextTurn() { return Turn{*this, false}; }
  // Before awaiting it, TriedInVain tells what the try found short.
  Turn TurnAgain() { return Turn{*this, true}; }
  bool Busy() const { return woken_ || !waiting_.Empty(); }

  // After a try that ends the connection's wait: the next waiter tries.
  void Tried(bool connected) {
    if (connected) retryIn_ = backoff_.first;
    WakeNext();
  }
  // After a try that found something short; timed when it is freed outside
  // the run as well.
  void TriedInVain(bool timed) {
    if (!timed) return loop_.ClearAlarm();
    loop_.SetAlarm(Clock::now() + retryIn_, *this);
    retryIn_ = std::min(2 * retryIn_, backoff_.last);
  }

  void Opened() { ++open_; }
  void Closed() {
    --open_;
    WakeNext();
  }
  void Ring() override { WakeNext(); }
  void WakeNext() {
    if (woken_) return;
    Parked* p = waiting_.Pop();
    if (p == nullptr) return;
    loop_.ClearAlarm();  // it was the head's
    woken_ = true;
    loop_.Post(*p);
  }

  EventLoop& loop_;
  Backoff backoff_;
  Clock::duration retryIn_;  // the head's next wait for the alarm
  std::size_t open_ = 0;
  ParkedQueue waiting_;
  bool woken_ = false;  // a waiter has been woken and has not yet tried
};

// The buffer that ReadOnce reads into, one for all the connections of a
// loop. Its bytes reach the outside only as the argument of the function that
// ReadOnce hands them to before it returns, with no wait between the read and
// that call: so no other read can come into the buffer while the bytes of one
// are in use.
template <std::size_t N>
class ReadBuffer {
 private:
  friend class UnixConn;
  std::array<std::uint8_t, N> bytes_;
};

// A function of the bytes read, not owned: called once, with a view that holds
// only during the call.
class TakeBytes {
 public:
  template <class F>
    requires(!std::same_as<F, TakeBytes>)
  TakeBytes(F& f) noexcept  // implicit: a lambda passes as it is
      : object_(&f), call_([](void* o, std::span<const std::uint8_t> bytes) { (*static_cast<F*>(o))(bytes); }) {}
  void operator()(std::span<const std::uint8_t> bytes) const { call_(object_, bytes); }

 private:
  void* object_;
  void (*call_)(void*, std::span<const std::uint8_t>);
};

class UnixConn {
 public:
  explicit UnixConn(Connections& connections) : connections_(connections) {}
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;
  ~UnixConn() { Close(); }

  // Connects to the socket at path, which must outlive the connection; a path
  // beginning with "@" names the abstract namespace. The connect itself does
  // not wait: a listener whose queue of pending connections is full answers
  // EAGAIN at once, never "in progress", and any such answer is a failure.
  // What the run's own connections hold (descriptors, places in that queue)
  // is waited for, in turn (Connections).
  Task<ConnError> Connect(std::string_view path);

  // Sends all of data, across as many system writes as it takes, waiting on
  // the loop while the socket is full. A peer that has gone gives EPIPE,
  // never a signal.
  Task<ConnError> WriteAll(std::span<const std::uint8_t> data);

  // One read of at most N bytes into buf, once something has arrived; the
  // bytes received (at least 1) go to take before the read step returns. The
  // end of the peer's data before any byte gives kEOF. An exception that take
  // throws comes out of the await.
  template <std::size_t N>
  Task<ConnError> ReadOnce(ReadBuffer<N>& buf, TakeBytes take) {
    return Read(buf.bytes_, take);
  }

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
  Task<ConnError> Read(std::span<std::uint8_t> buf, TakeBytes take);
  // Makes the socket and connects it: 0, with the connection counted as open,
  // or the error number, with nothing left open.
  int Open(const sockaddr_un& sa, socklen_t len);

  Connections& connections_;
  int fd_ = -1;  // connected, and open as one of connections_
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
