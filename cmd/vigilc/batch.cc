#include "cmd/vigilc/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "cmd/vigilc/quote.h"
#include "internal/msgmodsec/message.h"

namespace vigilc {
namespace {

constexpr std::size_t kFrameHeader = 5;     // kind byte, 4-byte length
constexpr std::size_t kResponseHeader = 4;  // 4-byte length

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

// Counts the wait-for-all counter down when the batch ends, by whatever path.
class CountDown {
 public:
  explicit CountDown(std::size_t& pending) : pending_(pending) {}
  CountDown(const CountDown&) = delete;
  CountDown& operator=(const CountDown&) = delete;
  ~CountDown() { --pending_; }

 private:
  std::size_t& pending_;
};

// "<prefix><quoted subject>: <text>\n" on standard error; appendText(out)
// appends the text.
template <class AppendText>
void WriteMessage(std::string_view prefix, std::string_view subject, AppendText appendText) {
  Text m(STDERR_FILENO);
  m << prefix;
  AppendQuoted(m, subject);
  m << ": ";
  appendText(m);
  m.push_back('\n');
  (void)m.Finish();  // nowhere left to report a failure of its own
}

auto Words(std::string_view text) {
  return [text](Text& m) { m << text; };
}
auto NoMemory() { return Words("cannot allocate memory"); }

// The request frames of a batch, back to back, and where each one ends.
struct Frames {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
};

// Frames every address of list, the list cut at every comma. On the first
// address that cannot be framed, writes its message and gives false; nothing
// is sent then.
bool Frame(std::string_view list, Frames& frames) {
  std::string_view address = list.substr(0, list.find(','));
  try {
    // Room for the common frames: 48 bytes besides each address.
    const auto count = static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
    frames.bytes.reserve(list.size() + 48 * count);
    frames.ends.reserve(count);
    // One record serves every address: the others of its fields stay as they are.
    msgmodsec::RequestPhase request{.ServerPort = 80, .Body = std::string()};
    for (std::size_t start = 0;;) {
      const std::size_t comma = list.find(',', start);
      address = list.substr(start, comma - start);  // to the end when there is no comma
      request.ClientAddress.assign(address);
      const auto [bytes, err] = request.Marshal();
      if (err) {
        WriteMessage("Could not marshal ", address, [&err](Text& m) { err.AppendText(m); });
        return false;
      }
      const std::size_t frameSize = kFrameHeader + bytes.size();
      if (frameSize > kBufferSize) {
        WriteMessage("Could not marshal ", address, [frameSize](Text& m) {
          m << "request frame of ";
          AppendInt(m, static_cast<std::int64_t>(frameSize));
          m << " bytes is too large for the 2048-byte buffer";
        });
        return false;
      }
      std::uint8_t header[kFrameHeader] = {static_cast<std::uint8_t>(msgmodsec::REQUEST)};
      PutBigEndian32(header + 1, static_cast<std::uint32_t>(bytes.size()));
      frames.bytes.insert(frames.bytes.end(), header, header + kFrameHeader);
      frames.bytes.insert(frames.bytes.end(), bytes.begin(), bytes.end());
      frames.ends.push_back(frames.bytes.size());
      if (comma == std::string_view::npos) return true;
      start = comma + 1;
    }
  } catch (const std::bad_alloc&) {
    WriteMessage("Could not marshal ", address, NoMemory());
    return false;
  }
}

// The steps of an exchange, as its failures are reported.
enum class Step { kConnect, kSend, kReceive, kDecode };

// What a batch prints. Report lines wait until the batch ends, so that the
// lines of all its exchanges stand together; a failure writes them first and
// then its message.
class Report {
 public:
  Report(Run& run, std::int64_t number) : run_(run), number_(number) {}

  // Splits the n bytes of an answer into response frames and decodes each
  // into a report line. A remainder that is not a whole frame (1 to 3 bytes,
  // or a frame reaching past the bytes received) counts as a frame cut short.
  // Gives the first decoding error.
  proto::Error Decode(std::span<const std::uint8_t> answer) {
    lines_.reserve(lines_.size() + 2 * answer.size() + 64);  // a verdict of 25 bytes prints in about 50
    for (std::size_t o = 0; o < answer.size();) {
      const std::size_t left = answer.size() - o;
      if (left < kResponseHeader) return proto::ErrUnexpectedEOF;
      const std::size_t length = GetBigEndian32(answer.data() + o);
      if (length > left - kResponseHeader) return proto::ErrUnexpectedEOF;
      msgmodsec::Response response;
      if (proto::Error err = response.Unmarshal(answer.subspan(o + kResponseHeader, length))) return err;
      const std::size_t before = lines_.size();
      try {
        AppendReportLine(lines_, number_, response.Ip, response.StatusCode, response.Action);
      } catch (const std::bad_alloc&) {
        lines_.resize(before);  // no line cut short
        throw;
      }
      o += kResponseHeader + length;
    }
    return proto::Error();
  }

  // A failure of one step of an exchange on conn; err == nullptr for a
  // failure to allocate memory.
  void Failed(Step step, const UnixConn& conn, const ConnError* err) {
    Flush();
    auto text = [&](Text& m) {
      if (err)
        conn.AppendErrorText(m, *err);
      else
        m << "cannot allocate memory";
    };
    switch (step) {
      case Step::kConnect: WriteMessage("Could not connect to ", run_.path, text); break;
      case Step::kSend: WriteMessage("Could not send data to ", run_.path, text); break;
      case Step::kReceive: WriteMessage("Could not receive data from ", run_.path, text); break;
      case Step::kDecode: DecodeFailed(nullptr); break;
    }
  }
  void TooShort() {
    Flush();
    Text m(STDERR_FILENO);
    m << "Total size is less than four. Exit";
    (void)m.Finish();
  }
  // err == nullptr for a failure to allocate memory.
  void DecodeFailed(const proto::Error* err) {
    Flush();
    Text m(STDERR_FILENO);
    m << "Could not unmarshal data: ";
    if (err)
      err->AppendText(m);
    else
      m << "cannot allocate memory";
    m.push_back('\n');
    (void)m.Finish();
  }

  // Writes the lines held so far.
  void Flush() {
    run_.out.Write(lines_);
    lines_.clear();
  }

 private:
  Run& run_;
  std::int64_t number_;
  std::string lines_;
};

}  // namespace

void AppendReportLine(std::string& out, std::int64_t number, std::string_view ip, std::int32_t status,
                      std::int32_t action) {
  out += "Response(";
  AppendInt(out, number);
  out += ") -> ip: ";
  AppendQuoted(out, ip);
  out += ", status: ";
  AppendInt(out, status);
  out += ", action: ";
  AppendInt(out, action);
  out += '\n';
}

Job sendBatch(Run& run, std::int64_t number, std::string_view list) {
  const CountDown countDown(run.pending);
  Report report(run, number);
  Frames frames;
  if (!Frame(list, frames)) co_return;

  // The exchanges: as many whole frames as fit in the buffer, each time.
  const std::size_t count = frames.ends.size();
  for (std::size_t start = 0, next = 0; next < count;) {
    std::size_t end = start;
    while (next < count && frames.ends[next] - start <= kBufferSize) end = frames.ends[next++];
    const auto request = std::span<const std::uint8_t>(frames.bytes).subspan(start, end - start);
    start = end;

    UnixConn conn(run.connections);
    Step step = Step::kConnect;
    try {
      if (const ConnError err = co_await conn.Connect(run.path)) co_return report.Failed(step, conn, &err);
      step = Step::kSend;
      if (const ConnError err = co_await conn.WriteAll(request)) co_return report.Failed(step, conn, &err);
      if (next == count) frames = Frames();  // all sent: wait for the answer without them
      step = Step::kReceive;
      bool tooShort = false;
      proto::Error decoded;
      auto decode = [&](std::span<const std::uint8_t> answer) {
        step = Step::kDecode;
        tooShort = answer.size() < kResponseHeader;
        if (!tooShort) decoded = report.Decode(answer);
      };
      if (const ConnError err = co_await conn.ReadOnce(run.answers, decode)) co_return report.Failed(step, conn, &err);
      conn.Close();
      if (tooShort) co_return report.TooShort();
      if (decoded) co_return report.DecodeFailed(&decoded);
    } catch (const std::bad_alloc&) {
      co_return report.Failed(step, conn, nullptr);
    }
  }
  report.Flush();
}

}  // namespace vigilc
