// End-to-end: the real vigilc binary against the test daemon, which speaks
// the protocol through libprotobuf's generated classes. Standard output,
// standard error and exit status are compared byte for byte.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "msgmodsec/message.pb.h"
#include "tests/client/client_fixture.h"

namespace {

using testing::AnyOf;
using testing::Each;
using vigilc_test::FromHex;
using vigilc_test::MakeStaleSocket;
using vigilc_test::Peer;
using vigilc_test::RunOptions;
using vigilc_test::RunResult;
using vigilc_test::SplitLines;
using vigilc_test::TempDir;
using vigilc_test::ClientTest;
using vigilc_test::ExpectGroups;
using vigilc_test::Join;
using vigilc_test::Line;
using vigilc_test::ParseFrames;
using vigilc_test::PlainLine;
using vigilc_test::Repeat;

// The usage text after "Usage of <command>"; tests put the command's name in front of it.
const std::string kUsageTail = ":\n  -path string\n    \tPath to socket\n";

// Each search resumes just past the text it inserted, so a replacement that itself contains from
// is not replaced again.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------
// The command line. "{sock}" stands for the peer's socket, "{bin}" for the
// command as invoked.

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  // Whether the peer saw a first connection; cases that fail on flags, or that have no address,
  // must never connect.
  bool connects;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ClientTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, Run) {
  const CommandLineCase& c = GetParam();
  StartPeer();
  std::vector<std::string> args;
  // The socket path exists only once the peer starts, so each argument gets it only now.
  for (const std::string& a : c.args) args.push_back(Replace(a, "{sock}", sock()));
  const RunResult r = Run(args);
  const std::string usage = "Usage of " + std::string(VIGILC_BIN) + kUsageTail;
  // Flag failures exit with status 2 and help with 0, but a failure to connect still gives status
  // 0, as PathEmpty and PathValueWithDash show.
  ExpectRun(r, c.out, Replace(Replace(c.err, "{usage}", usage), "{sock}", sock()), c.status);
  EXPECT_EQ(peer_->Recorded(1), c.connects);
}

const std::string kNone = "No IP addresses to check. Exit\n";
// An empty path fails the dial; each batch prints this line for itself.
const std::string kMissing = "Could not connect to \"\": dial unix: missing address\n";

// OptionAfterAddress: once an address is seen, "-path" and the socket are taken as two more
// addresses, so three batches run with an empty path and print kMissing three times.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    testing::Values(
        CommandLineCase{"NoWords", {}, "", kNone, 0, false},
        CommandLineCase{"OnlyOptions", {"-path", "{sock}"}, "", kNone, 0, false},
        CommandLineCase{"PathLast", {"-path"}, "", "flag needs an argument: -path\n{usage}", 2, false},
        CommandLineCase{"DoubleDashPathLast", {"--path"}, "", "flag needs an argument: -path\n{usage}", 2, false},
        CommandLineCase{"Undefined", {"-x", "10.0.0.1"}, "", "flag provided but not defined: -x\n{usage}", 2, false},
        CommandLineCase{"BadSyntax", {"---path", "{sock}", "10.0.0.1"}, "", "bad flag syntax: ---path\n{usage}", 2,
                        false},
        CommandLineCase{"Help", {"-h", "10.0.0.1"}, "", "{usage}", 0, false},
        CommandLineCase{"HelpWithValue", {"-path", "{sock}", "-help=yes", "10.0.0.1"}, "", "{usage}", 0, false},
        CommandLineCase{"PathDoubleDashEquals", {"--path={sock}", "10.0.0.1"}, PlainLine(1, "10.0.0.1"), "", 0, true},
        CommandLineCase{"PathEquals", {"-path={sock}", "10.0.0.1"}, PlainLine(1, "10.0.0.1"), "", 0, true},
        CommandLineCase{"PathEmpty", {"-path=", "10.0.0.1"}, "", kMissing, 0, false},
        CommandLineCase{"LastPathWins", {"-path", "nowhere", "-path", "{sock}", "10.0.0.1"},
                        PlainLine(1, "10.0.0.1"), "", 0, true},
        CommandLineCase{"PathValueWithDash", {"-path", "-x", "10.0.0.1"}, "",
                        "Could not connect to \"-x\": dial unix -x: connect: no such file or directory\n", 0, false},
        CommandLineCase{"OptionAfterAddress", {"10.0.0.1", "-path", "{sock}"}, "", kMissing + kMissing + kMissing, 0,
                        false},
        CommandLineCase{"DashAddressAfterDoubleDash", {"-path", "{sock}", "--", "-1.2.3.4"},
                        PlainLine(1, "-1.2.3.4"), "", 0, true},
        CommandLineCase{"LoneDash", {"-path", "{sock}", "-"}, PlainLine(1, "-"), "", 0, true},
        CommandLineCase{"EmptyArgument", {"-path", "{sock}", ""}, PlainLine(1, ""), "", 0, true}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// The usage line names argv[0] exactly as given, with or without a directory part.
TEST_F(ClientTest, UsageNamesTheCommandAsInvoked) {
  ExpectRun(Run({"-help"}, "./vigilc"), "", "Usage of ./vigilc" + kUsageTail, 0);
  ExpectRun(Run({"-y"}, "vigilc"), "", "flag provided but not defined: -y\nUsage of vigilc" + kUsageTail, 2);
}

TEST_F(ClientTest, BatchesAreNumberedInArgumentOrderAndStayTogether) {
  StartPeer({"--rule", "10.0.0.3=1:403"});
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("10.9.0." + std::to_string(i));  // two exchanges
  const RunResult r = Ask({"10.0.0.1", Join(many), "10.0.0.2,10.0.0.3", ",x,"});
  std::map<int, std::vector<std::string>> want;
  want[1] = {PlainLine(1, "10.0.0.1")};
  for (const std::string& ip : many) want[2].push_back(PlainLine(2, ip));
  want[3] = {PlainLine(3, "10.0.0.2"), PlainLine(3, "10.0.0.3", 403, 1)};
  want[4] = {PlainLine(4, ""), PlainLine(4, "x"), PlainLine(4, "")};
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, want);
}

// ---------------------------------------------------------------------------
// Request framing, as the daemon receives it.

TEST_F(ClientTest, OneAddressIsOneFrameOf56Bytes) {
  StartPeer();
  // A frame is one kind byte and a four-byte length followed by the body, so 56 bytes go out in
  // one write, and the peer records them as one read.
  ExpectRun(Ask({"10.0.0.1"}), PlainLine(1, "10.0.0.1"), "");
  EXPECT_EQ(peer_->Received(1), FromHex("00 00000033"
                                        "0a00 1200 1a08 31302e302e302e31 2000 2a00 3050 3a00 4200 4a00 5200 5a00"
                                        "6a00 7200 7a00 820100 8a0100 900100 980100 a20100"));
  EXPECT_EQ(peer_->Reads(1), "56\n");

  // Decoding through libprotobuf checks that every field the client writes has its default value,
  // apart from the address, port 80 and an empty body.
  const auto requests = ParseFrames(peer_->Received(1));
  ASSERT_EQ(requests.size(), 1u);
  const waf::RequestPhase& r = requests[0];
  EXPECT_EQ(r.client_address(), "10.0.0.1");
  EXPECT_EQ(r.server_port(), 80);
  EXPECT_TRUE(r.has_body());
  EXPECT_EQ(r.body(), "");
  EXPECT_EQ(r.client_port(), 0);
  EXPECT_FALSE(r.location_is_re());
  EXPECT_FALSE(r.verdict_only());
  EXPECT_EQ(r.headers_size(), 0);
  for (const std::string& s : {r.id(), r.server_name(), r.server_address(), r.http_version(), r.method(),
                               r.unparsed_uri(), r.scheme(), r.real_ip(), r.body_file(), r.uri(), r.filename(),
                               r.location_name(), r.request_host()})
    EXPECT_EQ(s, "");
}

// Each frame is 48 bytes plus the length of its address: "a" and "b" give 49 each and "" gives 48,
// so 49+48+49 = 146.
TEST_F(ClientTest, EmptyPartsAreRequestsInTheirPlace) {
  StartPeer();
  ExpectRun(Ask({"a,,b"}), PlainLine(1, "a") + PlainLine(1, "") + PlainLine(1, "b"), "");
  const std::string got = peer_->Received(1);
  EXPECT_EQ(got.size(), 146u);
  EXPECT_EQ(peer_->Reads(1), "146\n");  // one write
  const auto requests = ParseFrames(got);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].client_address(), "a");
  EXPECT_EQ(requests[1].client_address(), "");
  EXPECT_EQ(requests[2].client_address(), "b");
  // The middle frame's header starts at offset 49, right after the 49-byte frame of "a".
  EXPECT_EQ(got.substr(49, 5), FromHex("00 0000002b"));  // the middle frame: 48 bytes
}

// Frames go out in exchanges of at most 2048 bytes of whole frames, one
// connection each, in address order; all lines come under the one batch.
struct ExchangeCase {
  const char* name;
  std::vector<std::string> addresses;
  std::vector<std::size_t> exchanges;  // bytes sent on each connection
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeTest : public ClientTest, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, FramesSplitAtFrameBoundaries) {
  const ExchangeCase& c = GetParam();
  StartPeer();
  std::string want;
  for (const std::string& a : c.addresses) want += PlainLine(1, a);
  ExpectRun(Ask({Join(c.addresses)}), want, "");

  std::string all;
  for (std::size_t k = 1; k <= c.exchanges.size(); ++k) {
    const std::string got = peer_->Received(static_cast<int>(k));
    EXPECT_EQ(got.size(), c.exchanges[k - 1]) << "connection " << k;
    EXPECT_EQ(peer_->Reads(static_cast<int>(k)), std::to_string(got.size()) + "\n") << "connection " << k;
    all += got;
  }
  // No connection may follow the last expected one.
  EXPECT_FALSE(peer_->Recorded(static_cast<int>(c.exchanges.size()) + 1));
  std::vector<std::string> sent;
  for (const auto& r : ParseFrames(all)) sent.push_back(r.client_address());
  EXPECT_EQ(sent, c.addresses);
}

std::vector<std::string> TenNet(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("10.0.0." + std::to_string(i));
  return v;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Exactly2048: 32 x's give an 80-byte frame, and 41 empty frames of 48 add 1968, for 2048.
// OneFrameOf2048: a 1999-byte address needs a two-byte length, so 48+1999+1 = 2048. Forty: nine
// frames of 56 and 27 of 57 make 2043, and the other four of 57 make 228.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeTest,
    testing::Values(ExchangeCase{"Fill37", Repeat("1.2.3.4", 37), {2035}},
                    ExchangeCase{"Empty42", Repeat("", 42), {2016}},
                    ExchangeCase{"Exactly2048", Concat({std::string(32, 'x')}, Repeat("", 41)), {2048}},
                    ExchangeCase{"OneFrameOf2048", {std::string(1999, 'y')}, {2048}},
                    ExchangeCase{"Over38", Repeat("1.2.3.4", 38), {2035, 55}},
                    ExchangeCase{"Forty", TenNet(40), {2043, 228}},
                    ExchangeCase{"Three", Repeat("1.2.3.4", 80), {2035, 2035, 330}},
                    ExchangeCase{"BigAfterSmall", {"a", std::string(1999, 'y'), "b"}, {49, 2048, 49}}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// By the same sum, 2000 bytes give 48+2000+1 = 2049, one more than the buffer. The whole batch
// fails before it dials, while batch 2 still runs on connection 1.
TEST_F(ClientTest, FrameTooLargeForTheBufferIsRefusedBeforeConnecting) {
  StartPeer();
  const std::string big(2000, 'z');  // a frame of 2049 bytes
  const RunResult r = Ask({"10.0.0.1," + big, "10.0.0.2"});
  ExpectRun(r, PlainLine(2, "10.0.0.2"),
            "Could not marshal \"" + big + "\": request frame of 2049 bytes is too large for the 2048-byte buffer\n");
  // Batch 1 sent nothing, not even its first address.
  const auto requests = ParseFrames(peer_->Received(1));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].client_address(), "10.0.0.2");
  EXPECT_FALSE(peer_->Recorded(2));
}

// ---------------------------------------------------------------------------
// Report lines.

TEST_F(ClientTest, ReportLinesCarryIpStatusAndActionNumber) {
  StartPeer({"--rule", "10.0.0.1=1:403", "--rule", "10.0.0.2=7:-5", "--rule", "10.0.0.3=-3:0", "--rule",
             "10.0.0.4=2147483647:-2147483648", "--rule", "10.0.0.5=50:2147483647"});
  ExpectRun(Ask({"10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6"}),
            PlainLine(1, "10.0.0.1", 403, 1) + PlainLine(1, "10.0.0.2", -5, 7) + PlainLine(1, "10.0.0.3", 0, -3) +
                PlainLine(1, "10.0.0.4", -2147483648, 2147483647) + PlainLine(1, "10.0.0.5", 2147483647, 50) +
                PlainLine(1, "10.0.0.6"),
            "");
}

TEST_F(ClientTest, AnswerFramesAreReadAsTheyCome) {
  // Fields in any order, optional ones missing, unknown ones skipped; one line
  // per frame, whatever the number of requests.
  StartPeer({"--raw",
             "0000000f 109303 1801 2a08 31302e302e302e31"      // status 403, action 1, ip 10.0.0.1
             "00000002 1801"                                   // action only
             "0000000a 2a01 41 1802 1005 0a01 69"              // ip, action, status, id
             "0000000a 3a06 0a016b 120176 1804"                // a header, action 4
             "00000007 2a03 00c3a9 1800"});                    // ip NUL, é
  const RunResult r = Ask({"10.0.0.1", "10.0.0.2"});
  const std::vector<std::string> lines = {PlainLine(2, "10.0.0.1", 403, 1), PlainLine(2, "", 0, 1),
                                          PlainLine(2, "A", 5, 2), PlainLine(2, "", 0, 4),
                                          Line(2, "\"\\x00\xc3\xa9\"", 0, 0)};
  std::map<int, std::vector<std::string>> want;
  want[2] = lines;
  // Batch 1's lines are batch 2's with only the batch number changed.
  for (const std::string& l : lines) want[1].push_back("Response(1)" + l.substr(std::strlen("Response(2)")));
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, want);
}

TEST_F(ClientTest, QuotedIp) {
  StartPeer();
  struct Case {
    std::string address, quoted;
  };
  const Case cases[] = {
      {"a\"b\\c\td\xff", R"("a\"b\\c\td\xff")"},
      {"\x01\x7f\a\b\f\n\r\v ", R"("\x01\x7f\a\b\f\n\r\v ")"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xe2\x80\x8b\xee\x80\x80\xf4\x8f\xbf\xbf", R"("\u00a0\u200b\ue000\U0010ffff")"},
      {"\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82" "A", R"("\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82A")"},
  };
  for (const Case& c : cases) ExpectRun(Ask({c.address}), Line(1, c.quoted), "");
}

// ---------------------------------------------------------------------------
// Failure messages, one per failed batch.

TEST_F(ClientTest, ConnectFailures) {
  // A socket file with nobody listening, so connect is refused rather than not found.
  const std::string stale = dir_ / "stale";
  ASSERT_TRUE(MakeStaleSocket(stale));
  const std::string none = dir_ / "none";
  // A path this long is rejected by connect itself, with "invalid argument".
  const std::string tooLong = dir_ / std::string(100, 'l');
  const std::string quote = "di\"r";
  ExpectRun(Run({"-path", none, "x"}), "",
            "Could not connect to \"" + none + "\": dial unix " + none + ": connect: no such file or directory\n");
  ExpectRun(Run({"-path", stale, "x"}), "",
            "Could not connect to \"" + stale + "\": dial unix " + stale + ": connect: connection refused\n");
  ExpectRun(Run({"-path", tooLong, "x"}), "",
            "Could not connect to \"" + tooLong + "\": dial unix " + tooLong + ": connect: invalid argument\n");
  // The quoted form escapes the quote, while the text after "dial unix" shows the path raw.
  ExpectRun(Run({"-path", quote, "x"}), "",
            "Could not connect to \"di\\\"r\": dial unix di\"r: connect: no such file or directory\n");
  // Each batch reports for itself.
  ExpectRun(Run({"-path", none, "x", "y,z"}), "",
            "Could not connect to \"" + none + "\": dial unix " + none + ": connect: no such file or directory\n" +
                "Could not connect to \"" + none + "\": dial unix " + none + ": connect: no such file or directory\n");
}

TEST_F(ClientTest, AbstractSocket) {
  // The process id and the temp dir's own suffix make the name unique, so runs side by side do not
  // share a socket.
  const std::string name = "@vigilc-test-" + std::to_string(getpid()) + dir_.path().substr(dir_.path().rfind('-'));
  StartPeer({}, name);
  ExpectRun(Ask({"10.0.0.1"}), PlainLine(1, "10.0.0.1"), "");
}

// A queue of pending connections that other clients fill fails every batch
// at once: no connection of the run's own is open to free a place.
TEST_F(ClientTest, QueueFilledByOthersFailsEveryBatchAtOnce) {
  // A backlog of 0 with a daemon that never accepts leaves room for one pending connection only.
  StartPeer({"--backlog", "0", "--hold-ms", "-1"});
  // Take the one place in the queue of a daemon that does not accept.
  const int fd = vigilc_test::ConnectFromOutside(sock());
  const std::string full =
      "Could not connect to \"" + sock() + "\": dial unix " + sock() + ": connect: resource temporarily unavailable\n";
  // connect fails at once with EAGAIN instead of waiting, as the run itself holds no connection
  // that could free the place.
  ExpectRun(Ask({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), "", full + full + full);
  // The outside connection must stay open until vigilc has run, or the queue would have room
  // again.
  close(fd);
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> peerOptions;
  std::string out;  // for the one batch 10.0.0.1,10.0.0.2
  std::string err;  // {sock} for the socket path
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ClientTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, Outcome) {
  const AnswerCase& c = GetParam();
  StartPeer(c.peerOptions);
  ExpectRun(Ask({"10.0.0.1,10.0.0.2"}), c.out, Replace(c.err, "{sock}", sock()));
}

// Shared by cases that pad it with broken data: one well-formed answer frame, then whatever
// follows.
const std::string kGood = "0000000f 10c801 1800 2a08 31302e302e302e31";  // 10.0.0.1, 200, ALLOW
const std::string kLine1 = PlainLine(1, "10.0.0.1");
const std::string kLine2 = PlainLine(1, "10.0.0.2");
const std::string kEOF = "Could not unmarshal data: unexpected EOF\n";
// No newline at its end, which ShortAnswersWriteNoLineBreak relies on.
const std::string kShort = "Total size is less than four. Exit";

// After a frame that fails to decode, the rest of the answer is dropped, even a good frame, as
// GoodThenBadThenGood shows. A length running past the data read, or a huge one, gives unexpected
// EOF.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTest,
    testing::Values(
        AnswerCase{"Proper", {}, kLine1 + kLine2, ""},
        AnswerCase{"Slow", {"--delay-ms", "300"}, kLine1 + kLine2, ""},
        AnswerCase{"ClosedWithoutAnswer", {"--no-answer"}, "", "Could not receive data from \"{sock}\": EOF\n"},
        AnswerCase{"OneByte", {"--raw", "00"}, "", kShort},
        AnswerCase{"ThreeBytes", {"--raw", "000000"}, "", kShort},
        AnswerCase{"EmptyFrame", {"--raw", "00000000"}, "",
                   "Could not unmarshal data: proto: required field \"action\" not set\n"},
        AnswerCase{"NoAction", {"--raw", "00000002 1005"}, "",
                   "Could not unmarshal data: proto: required field \"action\" not set\n"},
        AnswerCase{"GoodThenBadThenGood", {"--raw", kGood + "00000001 04" + kGood}, kLine1,
                   "Could not unmarshal data: proto: Response: wiretype end group for non-group\n"},
        AnswerCase{"IllegalTag", {"--raw", "00000001 07"}, "",
                   "Could not unmarshal data: proto: Response: illegal tag 0 (wire type 7)\n"},
        AnswerCase{"WrongWireType", {"--raw", "00000002 1a00"}, "",
                   "Could not unmarshal data: proto: wrong wireType = 2 for field Action\n"},
        AnswerCase{"FieldCutShort", {"--raw", "00000003 2a0541"}, "", kEOF},
        AnswerCase{"KeyCutShort", {"--raw", "00000004 ffffffff"}, "", kEOF},
        // A remainder that is no whole frame.
        AnswerCase{"FramePastTheEnd", {"--raw", "00000010 1801"}, "", kEOF},
        AnswerCase{"GoodThenFramePastTheEnd", {"--raw", kGood + "00000005 1801"}, kLine1, kEOF},
        AnswerCase{"GoodThenTwoBytes", {"--raw", kGood + "0000"}, kLine1, kEOF},
        AnswerCase{"HugeLength", {"--raw", kGood + "ffffffff 1801"}, kLine1, kEOF},
        // An answer in pieces: the one read takes the first.
        AnswerCase{"PiecesAtAFrameBoundary", {"--pieces", "19"}, kLine1, ""},
        AnswerCase{"PiecesInsideAFrame", {"--pieces", "25", "--pause-ms", "50"}, kLine1, kEOF},
        AnswerCase{"PiecesAfterALength", {"--pieces", "21"}, kLine1, kEOF},
        AnswerCase{"PiecesInsideTheFirstLength", {"--pieces", "2,1"}, "", kShort},
        AnswerCase{"PiecesOfOneLength", {"--pieces", "4"}, "", kEOF},
        // Two frames of 1022 bytes fill all but 4 bytes of the read.
        AnswerCase{"LargeFrames", {"--data-size", "1000"}, kLine1 + kLine2, ""}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ClientTest, AnswerBeyondTheBufferEndsWithTheFrameCut) {
  // Two such frames take 2044 bytes; the third starts at 2044 and ends at 3066, past the 2048-byte
  // read, so its cut remainder gives EOF.
  StartPeer({"--data-size", "1000"});  // 1022 bytes a frame: the third is cut at 2048
  ExpectRun(Ask({"10.0.0.1,10.0.0.2,10.0.0.3"}), kLine1 + kLine2, kEOF);
}

TEST_F(ClientTest, ShortAnswersWriteNoLineBreak) {
  StartPeer({"--raw", "0000"});
  // Three batches each print the message with no line break, so the three run together on one
  // line.
  ExpectRun(Ask({"a", "b", "c"}), "", kShort + kShort + kShort);
}

// A failure in a later exchange ends the batch after the verdicts received.
TEST_F(ClientTest, FailureInALaterExchange) {
  // 38 addresses of 55 bytes make exchanges of 2035 and 55 bytes, and only the second connection
  // gets no answer.
  StartPeer({"--no-answer", "--faulty-from", "2"});
  const auto addresses = Repeat("1.2.3.4", 38);
  std::string lines;
  // The first exchange's 37 verdicts are printed before the second exchange fails.
  for (int i = 0; i < 37; ++i) lines += PlainLine(1, "1.2.3.4");
  ExpectRun(Ask({Join(addresses)}), lines, "Could not receive data from \"" + sock() + "\": EOF\n");
  EXPECT_TRUE(peer_->Recorded(2));
}

TEST_F(ClientTest, DecodeFailureEndsTheBatchBeforeTheNextExchange) {
  // The empty second frame fails to decode inside the first exchange, so no second connection is
  // made.
  StartPeer({"--raw", kGood + "00000000"});
  ExpectRun(Ask({Join(Repeat("1.2.3.4", 38))}), kLine1,
            "Could not unmarshal data: proto: required field \"action\" not set\n");
  EXPECT_TRUE(peer_->Recorded(1));
  EXPECT_FALSE(peer_->Recorded(2));
}

// ---------------------------------------------------------------------------
// A daemon that misbehaves, and many batches at once.

TEST_F(ClientTest, DaemonClosingBeforeReadingIsOneMessagePerBatch) {
  StartPeer({"--close-before-read"});
  const int batches = 20;
  // Twenty batches of two addresses each.
  const RunResult r = Ask(Repeat("10.0.0.1,10.0.0.2", batches));
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const auto lines = SplitLines(r.err);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(batches)) << r.err;
  // Depending on timing, the failure shows up either at the write (broken pipe) or at the read
  // (reset). Either way there is one line per batch and status 0, so a broken pipe does not end
  // the process.
  EXPECT_THAT(lines, Each(AnyOf("Could not send data to \"" + sock() + "\": write unix @->" + sock() +
                                    ": write: broken pipe\n",
                                "Could not receive data from \"" + sock() + "\": read unix @->" + sock() +
                                    ": read: connection reset by peer\n")));
}

TEST_F(ClientTest, TwoHundredBatchesOfFive) {
  StartPeer({"--rule", "10.7.0.3=1:403"});
  std::vector<std::string> lists;
  std::map<int, std::vector<std::string>> want;
  for (int b = 1; b <= 200; ++b) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 5; ++i) {
      const std::string ip = "10." + std::to_string(b) + ".0." + std::to_string(i);
      addresses.push_back(ip);
      want[b].push_back(ip == "10.7.0.3" ? PlainLine(b, ip, 403, 1) : PlainLine(b, ip));
    }
    lists.push_back(Join(addresses));
  }
  const RunResult r = Ask(lists);
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, want);
}

// More batches than the daemon's queue of pending connections holds: a batch
// that finds it full of the run's own connections waits and tries again, and
// the batches get in as fast as the daemon accepts; every batch gets its
// verdict, also from a daemon that takes a while to answer.
struct SmallQueueCase {
  const char* name;
  std::vector<std::string> peerOptions;
  int batches;
  int each;  // addresses a batch
};

void PrintTo(const SmallQueueCase& c, std::ostream* os) { *os << c.name; }

class SmallQueueTest : public ClientTest, public testing::WithParamInterface<SmallQueueCase> {};

TEST_P(SmallQueueTest, EveryBatchIsAnswered) {
  const SmallQueueCase& c = GetParam();
  StartPeer(c.peerOptions);
  const auto batches = vigilc_test::PlainBatches(c.batches, c.each);
  const RunResult r = Ask(batches.lists);
  EXPECT_TRUE(r.exited && r.status == 0) << "ended by signal " << r.signal;
  // Only the start of standard error is shown, so a flood of failures stays readable.
  EXPECT_EQ(r.err.substr(0, 300), "");
  ExpectGroups(r.out, batches.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallQueueTest,
    testing::Values(SmallQueueCase{"ThousandBatches", {"--backlog", "1"}, 1000, 2},
                    SmallQueueCase{"SlowDaemon", {"--backlog", "1", "--delay-ms", "50"}, 300, 1}),
    [](const testing::TestParamInfo<SmallQueueCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every batch at once on one loop: each runs to its end on its own, and the
// groups of lines come in the order the batches finish.

TEST_F(ClientTest, AnswersInReverseOrderArePrintedAsTheyCome) {
  const int batches = 8;
  StartPeer({"--reverse", std::to_string(batches)});
  std::vector<std::string> lists;
  std::string want;
  for (int b = 1; b <= batches; ++b) {
    lists.push_back("10.0.0." + std::to_string(b));
    // Each line is put in front of the ones before, so the expected output runs from batch 8 down
    // to batch 1.
    want = PlainLine(b, lists.back()) + want;
  }
  ExpectRun(Ask(lists), want, "");
}

// One batch asks about an address the daemon never answers, and keeps its
// connection open: every other batch is answered all the same, also when the
// daemon's queue holds one pending connection and the daemon starts accepting
// only after a while, so that the others wait for a place in it.
struct NoAnswerCase {
  const char* name;
  std::vector<std::string> peerOptions;
  int silent;  // the batch that gets no answer
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class NoAnswerTest : public ClientTest, public testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoAnswerTest, ABatchThatGetsNoAnswerHoldsUpNoOther) {
  const NoAnswerCase& c = GetParam();
  std::vector<std::string> options = c.peerOptions;
  options.insert(options.end(), {"--silent", "10.9.9.9"});
  StartPeer(options);
  std::vector<std::string> lists;
  std::map<int, std::vector<std::string>> want;
  for (int b = 1; b <= 20; ++b) {
    lists.push_back(b == c.silent ? "10.9.9.9" : "10.0.0." + std::to_string(b));
    if (b != c.silent) want[b] = {PlainLine(b, lists.back())};
  }
  // The silent batch never ends, so the run must hit the 2-second limit. The other lines must all
  // have arrived before that.
  const RunResult r = Ask(lists, {.limitSeconds = 2, .expectTimeout = true});
  EXPECT_TRUE(r.timedOut) << "the run ended although batch " << c.silent << " has no answer";
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoAnswerTest,
    testing::Values(NoAnswerCase{"DefaultBacklog", {}, 7},
                    NoAnswerCase{"QueueOfOneAcceptedLate", {"--backlog", "0", "--hold-ms", "300"}, 1}),
    [](const testing::TestParamInfo<NoAnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ABatchOfSeveralExchangesBesideManyShortOnes) {
  StartPeer();
  // 80 addresses make 2271 bytes for the first 40, with the rest at 57 bytes each, 4551 in all,
  // split 2043, 1995 and 513.
  std::vector<std::string> lists{Join(TenNet(80))};  // three exchanges
  std::map<int, std::vector<std::string>> want;
  for (const std::string& ip : TenNet(80)) want[1].push_back(PlainLine(1, ip));
  for (int b = 2; b <= 150; ++b) {
    lists.push_back("10.1.0." + std::to_string(b));
    want[b] = {PlainLine(b, lists.back())};
  }
  const RunResult r = Ask(lists);
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, want);
}

// With descriptors for fewer connections than batches, a batch waits for a
// descriptor that another batch frees, rather than failing.
TEST_F(ClientTest, FewerDescriptorsThanBatches) {
  StartPeer({"--delay-ms", "20"});
  const auto batches = vigilc_test::PlainBatches(300, 1);
  // Only 64 descriptors for 300 batches, each held for at least the 20 ms delay.
  const RunResult r = Ask(batches.lists, {.openFiles = 64});
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, batches.lines);
}

// With descriptors for one connection only, a batch of many exchanges hands
// each descriptor it frees to the batch that has waited longest, and queues
// behind it for the next: the batch of one address ends first.
TEST_F(ClientTest, AFreedDescriptorGoesToTheBatchThatWaitedLongest) {
  StartPeer({"--delay-ms", "20"});
  // Frames of 56 to 58 bytes over 400 addresses make about 23 KB, hence the 12 exchanges.
  const auto many = vigilc_test::PlainBatches(1, 400);  // 12 exchanges
  const RunResult r = Ask({many.lists[0], "10.9.0.1"}, {.openFiles = 5});
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 401u);
  // Batch 2 gets the descriptor after batch 1's first exchange, so its single line comes out ahead
  // of all 400 of batch 1.
  EXPECT_EQ(lines[0], PlainLine(2, "10.9.0.1"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), many.lines.at(1));
}

// With no descriptor at all for a connection, there is nothing to wait for.
TEST_F(ClientTest, NoDescriptorForAnyConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own that this limit leaves none for";
#endif
  StartPeer();
  const std::string noDescriptor =
      "Could not connect to \"" + sock() + "\": dial unix " + sock() + ": connect: too many open files\n";
  // Four descriptors leave none for a connection, so both batches fail at once instead of waiting.
  ExpectRun(Ask({"10.0.0.1", "10.0.0.2"}, {.openFiles = 4}), "", noDescriptor + noDescriptor);
}

TEST_F(ClientTest, ASlowReaderOfStandardOutputGetsEveryLine) {
  StartPeer();
  const auto batches = vigilc_test::PlainBatches(200, 30);
  // Standard output is read slowly, so vigilc must wait for the pipe to drain without losing or
  // splitting lines.
  const RunResult r = Ask(batches.lists, {.slowReadMs = 1});  // 280 KB, 512 bytes a read
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, batches.lines);
}

// In a small address space, every batch still runs.
TEST_F(ClientTest, ManyBatchesInASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  StartPeer({"--delay-ms", "50"});
  const auto batches = vigilc_test::PlainBatches(200, 1);
  // The run may use 120 MiB of address space (120 << 20 bytes), and the 50 ms delay keeps all 200
  // batches in flight at once.
  const RunResult r = Ask(batches.lists, {.addressSpace = 120ul << 20});
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, batches.lines);
}

}  // namespace
