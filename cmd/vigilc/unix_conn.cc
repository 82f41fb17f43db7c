#include "cmd/vigilc/unix_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace vigilc {
namespace {

// A socket name as text: up to the first zero byte, with a leading zero byte
// (the abstract namespace, or an unnamed socket) shown as "@".
std::string SocketName(const sockaddr_un& sa, socklen_t len) {
  if (len <= offsetof(sockaddr_un, sun_path)) return "@";
  char path[sizeof sa.sun_path];
  std::memcpy(path, sa.sun_path, sizeof path);
  if (path[0] == '\0') path[0] = '@';
  std::size_t n = 0;
  while (n < sizeof path && path[n] != '\0') ++n;
  return std::string(path, n);
}

}  // namespace

std::string Reason(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, errnum);
    (void)ec;
    return "errno " + std::string(digits, end);
  }
  std::string s(desc);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

ConnError UnixConn::Connect(std::string_view path) {
  Close();
  path_.assign(path);
  if (path.empty()) return {ConnError::Kind::kMissingAddress, 0};

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const bool abstract = path[0] == '@';
  // An ordinary path needs room for its terminating zero; an abstract name is
  // counted exactly, without one.
  if (path.size() > sizeof sa.sun_path || (path.size() == sizeof sa.sun_path && !abstract))
    return {ConnError::Kind::kConnect, EINVAL};
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (abstract) {
    sa.sun_path[0] = '\0';
    --len;
  }

  // Every step of setting up the connection, making the socket included, is
  // reported as a failure to connect.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {ConnError::Kind::kConnect, errno};
  fd_ = fd;

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) {
      Close();
      return {ConnError::Kind::kConnect, err};
    }
    // Not seen for Unix sockets, but allowed: wait for the outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) {
      Close();
      return {ConnError::Kind::kConnect, err};
    }
  }

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int err = errno;
    Close();
    return {ConnError::Kind::kConnect, err};
  }

  // The names now, while the peer is surely there.
  sockaddr_un name{};
  socklen_t nameLen = sizeof name;
  local_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &nameLen) == 0 ? SocketName(name, nameLen) : "@";
  name = sockaddr_un{};
  nameLen = sizeof name;
  peer_ = ::getpeername(fd, reinterpret_cast<sockaddr*>(&name), &nameLen) == 0 ? SocketName(name, nameLen) : path_;
  return {};
}

ConnError UnixConn::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ConnError::Kind::kWrite, errno};
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

ConnError UnixConn::ReadOnce(std::span<std::uint8_t> buf, std::size_t& n) {
  n = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return {};
    }
    if (got == 0) return {ConnError::Kind::kEOF, 0};
    if (errno != EINTR) return {ConnError::Kind::kRead, errno};
  }
}

void UnixConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string UnixConn::ErrorText(const ConnError& e) const {
  std::string s;
  switch (e.kind) {
    case ConnError::Kind::kNone: break;
    case ConnError::Kind::kMissingAddress: s = "dial unix: missing address"; break;
    case ConnError::Kind::kConnect:
      s = "dial unix ";
      s += path_;
      s += ": connect: ";
      s += Reason(e.errnum);
      break;
    case ConnError::Kind::kWrite:
    case ConnError::Kind::kRead: {
      const bool write = e.kind == ConnError::Kind::kWrite;
      s = write ? "write unix " : "read unix ";
      s += local_;
      s += "->";
      s += peer_;
      s += write ? ": write: " : ": read: ";
      s += Reason(e.errnum);
      break;
    }
    case ConnError::Kind::kEOF: s = "EOF"; break;
  }
  return s;
}

}  // namespace vigilc
