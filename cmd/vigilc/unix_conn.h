// A client connection on a Unix stream socket. The operations give an
// errno-style failure and never print; ErrorText words a failure the way the
// platform's network layer does, e.g.
//   dial unix: missing address
//   dial unix /run/vigild.sock: connect: no such file or directory
//   write unix @->/run/vigild.sock: write: broken pipe
//   EOF
//   read unix @->/run/vigild.sock: read: connection reset by peer
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vigilc {

struct ConnError {
  enum class Kind : std::uint8_t { kNone, kMissingAddress, kConnect, kWrite, kRead, kEOF };
  Kind kind = Kind::kNone;
  int errnum = 0;  // for kConnect, kWrite, kRead

  explicit operator bool() const { return kind != Kind::kNone; }
};

// The system's description of an error number, in lower case.
std::string Reason(int errnum);

class UnixConn {
 public:
  UnixConn() = default;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;
  ~UnixConn() { Close(); }

  // Connects to the socket at path; a path beginning with "@" names the
  // abstract namespace. The connect does not wait: a listener whose queue of
  // pending connections is full fails at once (EAGAIN). The connection then
  // blocks on write and read.
  ConnError Connect(std::string_view path);

  // Sends all of data, across as many system writes as it takes. A peer that
  // has gone gives EPIPE, never a signal.
  ConnError WriteAll(std::span<const std::uint8_t> data);

  // One read of at most buf.size() bytes; n is the count received (at least
  // 1). The end of the peer's data before any byte gives kEOF.
  ConnError ReadOnce(std::span<std::uint8_t> buf, std::size_t& n);

  void Close();

  // The failure's text, with the path and the socket names of this connection.
  std::string ErrorText(const ConnError& e) const;

  // The names of both ends, taken right after the connect; an unnamed end is "@".
  const std::string& LocalName() const { return local_; }
  const std::string& PeerName() const { return peer_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string local_;
  std::string peer_;
};

}  // namespace vigilc
