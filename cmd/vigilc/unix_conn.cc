#include "cmd/vigilc/unix_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vigilc {
namespace {

// A socket name as text into out (of sun_path's size): up to the first zero
// byte, with a leading zero byte (the abstract namespace, or an unnamed
// socket) shown as "@". Gives its length.
std::size_t SocketName(const sockaddr_un& sa, socklen_t len, char* out) {
  if (len <= offsetof(sockaddr_un, sun_path)) {
    out[0] = '@';
    return 1;
  }
  std::memcpy(out, sa.sun_path, sizeof sa.sun_path);
  if (out[0] == '\0') out[0] = '@';
  std::size_t n = 0;
  while (n < sizeof sa.sun_path && out[n] != '\0') ++n;
  return n;
}

}  // namespace

std::string Reason(int errnum) {
  std::string s;
  AppendReason(s, errnum);
  return s;
}

Task<ConnError> UnixConn::Connect(std::string_view path) {
  Close();
  path_ = path;
  if (path.empty()) co_return ConnError{ConnError::Kind::kMissingAddress, 0};

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const bool abstract = path[0] == '@';
  // An ordinary path needs room for its terminating zero; an abstract name is
  // counted exactly, without one.
  if (path.size() > sizeof sa.sun_path || (path.size() == sizeof sa.sun_path && !abstract))
    co_return ConnError{ConnError::Kind::kConnect, EINVAL};
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (abstract) {
    sa.sun_path[0] = '\0';
    --len;
  }

  // Every step of setting up the connection, making the socket included, is
  // reported as a failure to connect.
  co_await connections_.NextTurn();
  for (;;) {
    const int err = Open(sa, len);
    if (err == 0) {
      connections_.Tried(true);
      co_return ConnError{};
    }
    // Short of places in the daemon's queue or of descriptors in the system,
    // both freed outside the run too; or of the process's own descriptors.
    const bool timed = err == EAGAIN || err == ENFILE;
    if ((!timed && err != EMFILE) || connections_.open() == 0) {
      connections_.Tried(false);
      co_return ConnError{ConnError::Kind::kConnect, err};
    }
    connections_.TriedInVain(timed);
    co_await connections_.TurnAgain();
  }
}

int UnixConn::Open(const sockaddr_un& sa, socklen_t len) {
  waiter_.events = 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = connections_.loop().Watch(fd, waiter_);
  if (err == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return err;
  }
  fd_ = fd;
  connections_.Opened();
  return 0;
}

std::size_t UnixConn::LocalName(char* out) const {
  sockaddr_un name{};
  socklen_t nameLen = sizeof name;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&name), &nameLen) != 0) nameLen = 0;
  return SocketName(name, nameLen, out);
}

// When the system cannot tell (the connection is gone), the path connected to.
std::size_t UnixConn::PeerName(char* out) const {
  sockaddr_un name{};
  socklen_t nameLen = sizeof name;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&name), &nameLen) == 0) return SocketName(name, nameLen, out);
  const std::size_t n = std::min(path_.size(), sizeof name.sun_path);
  std::memcpy(out, path_.data(), n);
  return n;
}

Task<ConnError> UnixConn::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ConnError{ConnError::Kind::kWrite, errno};
    co_await connections_.loop().Wait(waiter_);
  }
  co_return ConnError{};
}

Task<ConnError> UnixConn::Read(std::span<std::uint8_t> buf, TakeBytes take) {
  constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  for (;;) {
    // Nothing has come since the socket was watched, or since a read found
    // nothing: wait for the loop to see something rather than ask in vain.
    if ((waiter_.events & kReadable) == 0) {
      co_await connections_.loop().Wait(waiter_);
      continue;
    }
    const ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got > 0) {
      take(buf.first(static_cast<std::size_t>(got)));
      co_return ConnError{};
    }
    if (got == 0) co_return ConnError{ConnError::Kind::kEOF, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ConnError{ConnError::Kind::kRead, errno};
    waiter_.events &= ~kReadable;
  }
}

void UnixConn::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  connections_.Closed();
}

}  // namespace vigilc
