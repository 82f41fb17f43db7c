#include "cmd/vigilc/batch.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "cmd/vigilc/quote.h"
#include "cmd/vigilc/unix_conn.h"
#include "internal/msgmodsec/message.h"

namespace vigilc {
namespace {

constexpr std::size_t kFrameHeader = 5;     // kind byte, 4-byte length
constexpr std::size_t kResponseHeader = 4;  // 4-byte length

void AppendInt(std::string& out, std::int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out.append(digits, end);
}

void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetBigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// "<prefix><quoted subject>: <text>\n"
std::string Message(std::string_view prefix, std::string_view subject, std::string_view text) {
  std::string s(prefix);
  AppendQuoted(s, subject);
  s += ": ";
  s += text;
  s += '\n';
  return s;
}

// What a batch has to print when it ends.
struct Outcome {
  std::vector<std::string> lines;  // report lines, in frame order
  std::string message;             // the failure message, if any
  bool messageUnderLock = false;   // a decode failure: written with the lines
};

// Splits the n bytes of an answer into response frames and decodes each. A
// remainder that is not a whole frame (1 to 3 bytes, or a frame reaching past
// the bytes received) counts as a frame cut short. Gives false after a failure.
bool DecodeAnswer(std::int64_t number, std::span<const std::uint8_t> answer, Outcome& out) {
  std::size_t o = 0;
  while (o < answer.size()) {
    const std::size_t left = answer.size() - o;
    proto::Error err = proto::ErrUnexpectedEOF;
    if (left >= kResponseHeader) {
      const std::size_t length = GetBigEndian32(answer.data() + o);
      if (length <= left - kResponseHeader) {
        msgmodsec::Response response;
        err = response.Unmarshal(answer.subspan(o + kResponseHeader, length));
        if (!err) {
          out.lines.push_back(ReportLine(number, response.Ip, response.StatusCode, response.Action));
          o += kResponseHeader + length;
          continue;
        }
      }
    }
    out.message = "Could not unmarshal data: " + err.Text() + "\n";
    out.messageUnderLock = true;
    return false;
  }
  return true;
}

// One exchange: the frames in buf[0, size) out, the answer back into buf.
bool Exchange(std::int64_t number, const std::string& path, std::array<std::uint8_t, kBufferSize>& buf,
              std::size_t size, Outcome& out) {
  UnixConn conn;
  if (ConnError err = conn.Connect(path)) {
    out.message = Message("Could not connect to ", path, conn.ErrorText(err));
    return false;
  }
  if (ConnError err = conn.WriteAll(std::span<const std::uint8_t>(buf.data(), size))) {
    out.message = Message("Could not send data to ", path, conn.ErrorText(err));
    return false;
  }
  std::size_t n = 0;
  if (ConnError err = conn.ReadOnce(buf, n)) {
    out.message = Message("Could not receive data from ", path, conn.ErrorText(err));
    return false;
  }
  conn.Close();
  if (n < kResponseHeader) {
    out.message = "Total size is less than four. Exit";
    return false;
  }
  return DecodeAnswer(number, std::span<const std::uint8_t>(buf.data(), n), out);
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReportLine(std::int64_t number, std::string_view ip, std::int32_t status, std::int32_t action) {
  std::string s = "Response(";
  s.reserve(48 + ip.size());
  AppendInt(s, number);
  s += ") -> ip: ";
  AppendQuoted(s, ip);
  s += ", status: ";
  AppendInt(s, status);
  s += ", action: ";
  AppendInt(s, action);
  s += '\n';
  return s;
}

void sendBatch(std::int64_t number, const std::vector<std::string>& addresses, const std::string& path,
               std::mutex& printLock) {
  // Framing: every request frame of the batch, back to back, and where each
  // one ends. Nothing is sent before all addresses are framed.
  std::vector<std::uint8_t> frames;
  std::vector<std::size_t> frameEnds;
  frameEnds.reserve(addresses.size());
  for (const std::string& address : addresses) {
    const msgmodsec::RequestPhase request{.ClientAddress = address, .ServerPort = 80, .Body = std::string()};
    auto [bytes, err] = request.Marshal();
    if (err) {
      WriteAll(STDERR_FILENO, Message("Could not marshal ", address, err.Text()));
      return;
    }
    const std::size_t frameSize = kFrameHeader + bytes.size();
    if (frameSize > kBufferSize) {
      std::string text = "request frame of ";
      AppendInt(text, static_cast<std::int64_t>(frameSize));
      text += " bytes is too large for the 2048-byte buffer";
      WriteAll(STDERR_FILENO, Message("Could not marshal ", address, text));
      return;
    }
    const std::size_t p = frames.size();
    frames.resize(p + frameSize);
    frames[p] = static_cast<std::uint8_t>(msgmodsec::REQUEST);
    PutBigEndian32(frames.data() + p + 1, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(frames.data() + p + kFrameHeader, bytes.data(), bytes.size());
    frameEnds.push_back(frames.size());
  }

  // The exchanges: as many whole frames as fit in the buffer, each time.
  std::array<std::uint8_t, kBufferSize> buf{};
  Outcome out;
  std::size_t start = 0;
  for (std::size_t next = 0; next < frameEnds.size();) {
    std::size_t end = start;
    while (next < frameEnds.size() && frameEnds[next] - start <= kBufferSize) end = frameEnds[next++];
    std::memcpy(buf.data(), frames.data() + start, end - start);
    if (!Exchange(number, path, buf, end - start, out)) break;
    start = end;
  }

  // Each answer was decoded as it came, so that a batch of several exchanges
  // stops at its first failure; the lines are written now, one write each and
  // all of them under the print lock, so that they stand together. A failure
  // that no line and no decoding went before is written without the lock.
  if (out.lines.empty() && !out.messageUnderLock) {
    if (!out.message.empty()) WriteAll(STDERR_FILENO, out.message);
    return;
  }
  std::lock_guard<std::mutex> lock(printLock);
  for (const std::string& line : out.lines) WriteAll(STDOUT_FILENO, line);
  if (!out.message.empty()) WriteAll(STDERR_FILENO, out.message);
}

}  // namespace vigilc
