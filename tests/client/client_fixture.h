// What the end-to-end tests share: the fixture that runs the real vigilc
// against the test daemon, and the expected report lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgmodsec/message.pb.h"
#include "tests/client/harness.h"

namespace vigilc_test {

inline std::string Join(const std::vector<std::string>& parts, const std::string& sep = ",") {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

inline std::vector<std::string> Repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

inline std::string Line(int batch, const std::string& quotedIp, int status = 200, int action = 0) {
  return "Response(" + std::to_string(batch) + ") -> ip: " + quotedIp + ", status: " + std::to_string(status) +
         ", action: " + std::to_string(action) + "\n";
}

// The line for an address that needs no escapes.
inline std::string PlainLine(int batch, const std::string& ip, int status = 200, int action = 0) {
  return Line(batch, "\"" + ip + "\"", status, action);
}

// Lists of addresses, one per batch, and the report lines that the test
// daemon's default verdict gives them.
struct Batches {
  std::vector<std::string> lists;
  std::map<int, std::vector<std::string>> lines;
};

// count batches of each addresses; the i-th address of batch b is
// 10.b.net.i (not always a valid IPv4 address, and no matter).
inline Batches PlainBatches(int count, int each, int net = 0) {
  Batches batches;
  for (int b = 1; b <= count; ++b) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= each; ++i) {
      addresses.push_back("10." + std::to_string(b) + "." + std::to_string(net) + "." + std::to_string(i));
      batches.lines[b].push_back(PlainLine(b, addresses.back()));
    }
    batches.lists.push_back(Join(addresses));
  }
  return batches;
}

// The request frames of a byte stream, parsed by libprotobuf; fails the test on
// anything that is not a whole, well-formed REQUEST frame.
inline std::vector<waf::RequestPhase> ParseFrames(const std::string& bytes) {
  std::vector<waf::RequestPhase> requests;
  std::size_t o = 0;
  while (o < bytes.size()) {
    EXPECT_GE(bytes.size() - o, 5u);
    if (bytes.size() - o < 5) break;
    EXPECT_EQ(bytes[o], 0) << "frame kind";
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + o + 1);
    const std::size_t length = std::size_t{u[0]} << 24 | std::size_t{u[1]} << 16 | std::size_t{u[2]} << 8 | u[3];
    EXPECT_LE(length, bytes.size() - o - 5);
    if (length > bytes.size() - o - 5) break;
    waf::RequestPhase r;
    EXPECT_TRUE(r.ParseFromArray(bytes.data() + o + 5, static_cast<int>(length)));
    EXPECT_TRUE(r.IsInitialized()) << r.InitializationErrorString();
    requests.push_back(r);
    o += 5 + length;
  }
  return requests;
}

// Checks that the report lines of every batch stand together and in order:
// want maps each batch number to its lines.
inline void ExpectGroups(const std::string& out, const std::map<int, std::vector<std::string>>& want) {
  const std::vector<std::string> lines = SplitLines(out);
  std::map<int, std::vector<std::string>> got;
  int current = 0;
  std::map<int, bool> done;
  for (const std::string& line : lines) {
    const int batch = std::atoi(line.c_str() + std::strlen("Response("));
    if (batch != current) {
      EXPECT_FALSE(done[batch]) << "the lines of batch " << batch << " are split";
      done[current] = true;
      current = batch;
    }
    got[batch].push_back(line);
  }
  EXPECT_EQ(got, want);
}

class ClientTest : public testing::Test {
 protected:
  void StartPeer(const std::vector<std::string>& options = {}, const std::string& socket = "") {
    peer_ = std::make_unique<Peer>(dir_, options, socket);
  }
  RunResult Run(const std::vector<std::string>& args, const std::string& argv0 = "") {
    return vigilc_test::RunVigilc(args, dir_.path(), {.argv0 = argv0});
  }
  // Runs vigilc with -path set to the peer's socket.
  RunResult Ask(const std::vector<std::string>& lists, const RunOptions& options = {}) {
    std::vector<std::string> args{"-path", sock()};
    args.insert(args.end(), lists.begin(), lists.end());
    return vigilc_test::RunVigilc(args, dir_.path(), options);
  }
  static void ExpectRun(const RunResult& r, const std::string& out, const std::string& err, int status = 0) {
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }
  // Runs one vigilc for each entry of runs, all at once, every one with -path
  // set to the peer's socket; see RunVigilcsTogether.
  RunResult AskTogether(const std::vector<std::vector<std::string>>& runs, const RunOptions& options = {}) {
    std::vector<std::vector<std::string>> args;
    for (const std::vector<std::string>& lists : runs) {
      args.push_back({"-path", sock()});
      args.back().insert(args.back().end(), lists.begin(), lists.end());
    }
    return vigilc_test::RunVigilcsTogether(args, dir_.path(), options);
  }
  const std::string& sock() const { return peer_->socket(); }

  TempDir dir_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace vigilc_test
