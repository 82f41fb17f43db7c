// vigild_peer: a small stand-in for the vigild daemon, for tests and the demo.
//
// It listens on a Unix stream socket, reads the request frames of each
// connection (kind byte, 4-byte big-endian length, RequestPhase) and answers
// each with a Response frame (4-byte big-endian length, Response) whose ip is
// the request's client_address; the answers to the frames of one read go out
// in one write. Requests and answers go through libprotobuf's generated
// classes. Fault modes make it a daemon that misbehaves in a chosen way.
//
//   vigild_peer --socket PATH [options]
//     --ready-fd N          write "ready\n" to descriptor N once listening, then close it
//     --ready-file FILE     create FILE once listening
//     --backlog N           the listen backlog (default SOMAXCONN)
//     --hold-ms N           start accepting only N ms after listening; -1: never
//     --action N            the default action (default 0, ALLOW)
//     --status N            the default status code (default 200)
//     --rule ADDR=ACTION[:STATUS]   the verdict for one address (repeatable)
//     --data-size N         put N bytes into each response's data field
//     --raw HEX             answer each connection's first read with these bytes instead
//     --no-answer           read the request, then close without answering
//     --close-before-read   close each connection as soon as it is accepted
//     --pieces N[,N...]     write the answer in pieces of these sizes, the rest last; each
//                           piece waits until the client has read the one before
//     --pause-ms N          pause between pieces (default 0)
//     --delay-ms N          wait this long before answering
//     --silent ADDR         never answer a connection that asks about ADDR; keep it open
//     --reverse N           hold the answers of the first N connections until all N have
//                           asked, then answer them last first, each once the one before
//                           has been read
//     --faulty-from K       apply the fault modes above from connection K on (default 1);
//                           earlier connections are answered properly
//     --record DIR          keep what connection k (accept order, from 1) brought: its bytes
//                           in DIR/k.bin, the size of each read in DIR/k.reads
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "msgmodsec/message.pb.h"

namespace {

struct Verdict {
  int action = 0;
  int status = 200;
};

struct Config {
  std::string socketPath;
  int readyFd = -1;
  std::string readyFile;
  int backlog = SOMAXCONN;
  long holdMs = 0;
  Verdict fallback;
  std::map<std::string, Verdict> rules;
  std::size_t dataSize = 0;
  bool raw = false;
  std::string rawBytes;
  bool noAnswer = false;
  bool closeBeforeRead = false;
  std::vector<std::size_t> pieces;
  long pauseMs = 0;
  long delayMs = 0;
  long faultyFrom = 1;
  std::string recordDir;
  std::set<std::string> silent;
  long reverse = 0;
};

Config config;
std::atomic<long> connections{0};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vigild_peer: %s\n", what.c_str());
  std::exit(2);
}

long ToLong(const std::string& s, const char* flag) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0) Die(std::string("bad number for ") + flag + ": " + s);
  return v;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '\n') continue;
    else Die("bad hex: " + hex);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) Die("odd number of hex digits: " + hex);
  return out;
}

void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--socket") config.socketPath = value();
    else if (flag == "--ready-fd") config.readyFd = static_cast<int>(ToLong(value(), "--ready-fd"));
    else if (flag == "--ready-file") config.readyFile = value();
    else if (flag == "--backlog") config.backlog = static_cast<int>(ToLong(value(), "--backlog"));
    else if (flag == "--hold-ms") config.holdMs = ToLong(value(), "--hold-ms");
    else if (flag == "--action") config.fallback.action = static_cast<int>(ToLong(value(), "--action"));
    else if (flag == "--status") config.fallback.status = static_cast<int>(ToLong(value(), "--status"));
    else if (flag == "--rule") {
      const std::string rule = value();
      const auto eq = rule.rfind('=');
      if (eq == std::string::npos) Die("bad rule: " + rule);
      std::string verdict = rule.substr(eq + 1);
      Verdict v = config.fallback;
      if (const auto colon = verdict.find(':'); colon != std::string::npos) {
        v.status = static_cast<int>(ToLong(verdict.substr(colon + 1), "--rule"));
        verdict.resize(colon);
      }
      v.action = static_cast<int>(ToLong(verdict, "--rule"));
      config.rules[rule.substr(0, eq)] = v;
    } else if (flag == "--data-size") config.dataSize = static_cast<std::size_t>(ToLong(value(), "--data-size"));
    else if (flag == "--raw") {
      config.raw = true;
      config.rawBytes = FromHex(value());
    } else if (flag == "--no-answer") config.noAnswer = true;
    else if (flag == "--close-before-read") config.closeBeforeRead = true;
    else if (flag == "--pieces") {
      std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        config.pieces.push_back(static_cast<std::size_t>(ToLong(item, "--pieces")));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (flag == "--pause-ms") config.pauseMs = ToLong(value(), "--pause-ms");
    else if (flag == "--delay-ms") config.delayMs = ToLong(value(), "--delay-ms");
    else if (flag == "--faulty-from") config.faultyFrom = ToLong(value(), "--faulty-from");
    else if (flag == "--record") config.recordDir = value();
    else if (flag == "--silent") config.silent.insert(value());
    else if (flag == "--reverse") config.reverse = ToLong(value(), "--reverse");
    else Die("unknown option " + flag);
  }
  if (config.socketPath.empty()) Die("--socket PATH is required");
}

void SleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits until the client has read everything sent so far, so that the next
// piece cannot arrive in the same read. Bounded, in case the client has gone.
void AwaitDrained(int fd) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SendAnswer(int fd, const std::string& answer, bool faulty) {
  if (!faulty) {
    SendAll(fd, answer.data(), answer.size());
    return;
  }
  SleepMs(config.delayMs);
  std::size_t offset = 0;
  for (std::size_t piece : config.pieces) {
    piece = std::min(piece, answer.size() - offset);
    if (!SendAll(fd, answer.data() + offset, piece)) return;
    offset += piece;
    AwaitDrained(fd);
    SleepMs(config.pauseMs);
  }
  if (offset < answer.size()) SendAll(fd, answer.data() + offset, answer.size() - offset);
}

void AppendFile(const std::string& path, const char* data, std::size_t n) {
  int fd;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
    if (errno != EMFILE && errno != ENFILE && errno != EINTR) Die("cannot open " + path + ": " + std::strerror(errno));
    SleepMs(1);  // many connections at once: wait for a descriptor
  }
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) Die("cannot write " + path + ": " + std::strerror(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void PutBigEndian32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t GetBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | std::uint32_t{u[3]};
}

// The answer frame to one request frame.
void AppendAnswer(std::string& out, char kind, const char* message, std::size_t length) {
  waf::Response response;
  waf::RequestPhase request;
  if (kind != 0 || !request.ParseFromArray(message, static_cast<int>(length))) {
    std::fprintf(stderr, "vigild_peer: a request frame of kind %d and %zu bytes does not parse\n", kind, length);
    response.set_status_code(400);
    response.set_action(waf::BADREQ);
  } else {
    const auto rule = config.rules.find(request.client_address());
    const Verdict v = rule == config.rules.end() ? config.fallback : rule->second;
    response.set_ip(request.client_address());
    response.set_status_code(v.status);
    // Any 32-bit value goes on the wire; the generated setter accepts named ones only.
    response.GetReflection()->SetEnumValue(&response, response.GetDescriptor()->FindFieldByName("action"), v.action);
  }
  if (config.dataSize > 0) response.set_data(std::string(config.dataSize, 'd'));
  const std::string bytes = response.SerializePartialAsString();
  PutBigEndian32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// The answers to connections 1 to config.reverse (in accept order), taken
// last first.
struct ReverseOrder {
  std::mutex mu;
  std::condition_variable cv;
  long arrived = 0;
  long turn = 0;  // the connection whose answer goes next; 0 until all have asked
};
ReverseOrder reverseOrder;

// Waits until it is connection id's turn; gives false for connections beyond
// the first config.reverse.
bool AwaitTurn(long id) {
  if (id > config.reverse) return false;
  std::unique_lock<std::mutex> lock(reverseOrder.mu);
  if (++reverseOrder.arrived == config.reverse) {
    reverseOrder.turn = config.reverse;
    reverseOrder.cv.notify_all();
  }
  reverseOrder.cv.wait(lock, [id] { return reverseOrder.turn == id; });
  return true;
}

// Passes the turn on once the client has read this connection's answer.
void PassTurn(int fd) {
  AwaitDrained(fd);
  std::lock_guard<std::mutex> lock(reverseOrder.mu);
  --reverseOrder.turn;
  reverseOrder.cv.notify_all();
}

// Whether the request frames in bytes ask about an address that gets no answer.
bool AsksSilent(const std::string& bytes) {
  for (std::size_t o = 0; bytes.size() - o >= 5;) {
    const std::size_t length = GetBigEndian32(bytes.data() + o + 1);
    if (bytes.size() - o - 5 < length) break;
    waf::RequestPhase request;
    if (request.ParseFromArray(bytes.data() + o + 5, static_cast<int>(length)) &&
        config.silent.count(request.client_address()))
      return true;
    o += 5 + length;
  }
  return false;
}

void Serve(int fd, long id) {
  const bool faulty = id >= config.faultyFrom;
  if (faulty && config.closeBeforeRead) {
    ::close(fd);
    return;
  }
  const std::string record = config.recordDir.empty() ? "" : config.recordDir + "/" + std::to_string(id);
  std::string pending;
  bool answered = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!record.empty()) {
      AppendFile(record + ".bin", buf, static_cast<std::size_t>(n));
      const std::string size = std::to_string(n) + "\n";
      AppendFile(record + ".reads", size.data(), size.size());
    }
    pending.append(buf, static_cast<std::size_t>(n));

    if (faulty && config.raw) {
      if (!answered) SendAnswer(fd, config.rawBytes, faulty);
      answered = true;
      continue;
    }
    std::string answer;
    std::size_t o = 0;
    while (pending.size() - o >= 5) {
      const std::size_t length = GetBigEndian32(pending.data() + o + 1);
      if (pending.size() - o - 5 < length) break;
      AppendAnswer(answer, pending[o], pending.data() + o + 5, length);
      o += 5 + length;
    }
    const bool silent = !config.silent.empty() && AsksSilent(pending.substr(0, o));
    pending.erase(0, o);
    if (o == 0) continue;  // no whole frame yet
    if (faulty && config.noAnswer) break;
    if (silent) continue;
    const bool inTurn = config.reverse > 0 && AwaitTurn(id);
    SendAnswer(fd, answer, faulty);
    if (inTurn) PassTurn(fd);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  ParseArgs(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (config.socketPath.size() >= sizeof sa.sun_path) Die("socket path too long");
  std::memcpy(sa.sun_path, config.socketPath.data(), config.socketPath.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + config.socketPath.size() + 1);
  if (config.socketPath[0] == '@') {
    sa.sun_path[0] = '\0';
    --len;
  } else {
    ::unlink(config.socketPath.c_str());
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), len) != 0)
    Die("bind " + config.socketPath + ": " + std::strerror(errno));
  if (::listen(listener, config.backlog) != 0) Die(std::string("listen: ") + std::strerror(errno));

  if (!config.readyFile.empty()) AppendFile(config.readyFile, "", 0);
  if (config.readyFd >= 0) {
    (void)!::write(config.readyFd, "ready\n", 6);
    ::close(config.readyFd);
  }

  if (config.holdMs < 0) {
    for (;;) ::pause();
  }
  SleepMs(config.holdMs);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        SleepMs(10);
        continue;
      }
      Die(std::string("accept: ") + std::strerror(errno));
    }
    const long id = ++connections;
    std::thread(Serve, fd, id).detach();
  }
}
