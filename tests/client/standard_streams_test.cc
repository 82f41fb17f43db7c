// vigilc where the process meets its own standard streams and its memory:
// closed, slow, full and non-blocking streams, and an address space that
// runs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/client/client_fixture.h"

namespace {

using testing::EndsWith;
using vigilc_test::Batches;
using vigilc_test::ClientTest;
using vigilc_test::ExpectGroups;
using vigilc_test::Join;
using vigilc_test::Line;
using vigilc_test::ParseFrames;
using vigilc_test::PlainLine;
using vigilc_test::RunOptions;
using vigilc_test::RunResult;
using vigilc_test::SplitLines;
using Stream = RunOptions::Stream;

Batches OneAddressEach(int n) { return vigilc_test::PlainBatches(n, 1); }

// A standard stream that the caller closed must not become a socket: the
// daemon, which records every byte each connection brings until it closes,
// sees nothing but request frames, and what was closed stays silent.
class ClosedStreamTest : public ClientTest, public testing::WithParamInterface<Stream> {};

TEST_P(ClosedStreamTest, NeverBecomesASocket) {
  const bool outClosed = GetParam() == Stream::kClosed;
  StartPeer({"--delay-ms", "50"});  // the connections are open at the same time
  Batches b = OneAddressEach(10);
  const std::string tooLarge(2000, 'z');
  b.lists.push_back(tooLarge);  // batch 11 writes a message and connects nowhere
  const RunResult r = Ask(b.lists, {.out = outClosed ? Stream::kClosed : Stream::kPipe,
                                    .err = outClosed ? Stream::kPipe : Stream::kClosed});
  EXPECT_TRUE(r.exited && r.status == 0) << "signal " << r.signal;
  if (outClosed) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Could not marshal \"" + tooLarge +
                         "\": request frame of 2049 bytes is too large for the 2048-byte buffer\n");
  } else {
    EXPECT_EQ(r.err, "");
    ExpectGroups(r.out, b.lines);
  }
  for (int k = 1; k <= 10; ++k) {
    const std::string got = peer_->Received(k);
    EXPECT_EQ(ParseFrames(got).size(), 1u) << "connection " << k;
    EXPECT_EQ(got.size(), 48 + b.lists[static_cast<std::size_t>(k - 1)].size())
        << "connection " << k << " brought more than its frame";
  }
  EXPECT_FALSE(peer_->Recorded(11));
}

// The parameter is how standard output is set up; standard error is closed
// when standard output is not.
INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamTest, testing::Values(Stream::kClosed, Stream::kPipe),
                         [](const testing::TestParamInfo<Stream>& info) {
                           return info.param == Stream::kClosed ? "StandardOutput" : "StandardError";
                         });

// Report lines and messages longer than a pipe takes at once, from many
// batches, on one slow pipe that both streams share: each stays whole.
TEST_F(ClientTest, LongTextsStayWholeOnASharedSlowPipe) {
  StartPeer();
  const std::string control(1900, '\x01');  // quoted, a line of over 7.6 KB
  std::string quoted = "\"";
  for (std::size_t i = 0; i < control.size(); ++i) quoted += "\\x01";
  quoted += "\"";
  std::vector<std::string> lists, want;
  for (int b = 1; b <= 40; ++b) {
    if (b % 2) {
      const std::string address(5000, static_cast<char>('a' + b % 26));  // a message of over 5 KB
      lists.push_back(address);
      want.push_back("Could not marshal \"" + address +
                     "\": request frame of 5049 bytes is too large for the 2048-byte buffer\n");
    } else {
      lists.push_back(control);
      want.push_back(Line(b, quoted));
    }
  }
  const RunResult r = Ask(lists, {.err = Stream::kMerged, .slowReadMs = 1});
  EXPECT_TRUE(r.exited && r.status == 0);
  std::vector<std::string> got = SplitLines(r.out);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << "some texts are torn or missing:\n" << r.out.substr(0, 300);
}

// Whether got holds exactly the lines of want, in any order: a line torn by
// another process's write shows as one line missing and two that do not belong.
void ExpectSameLines(const std::string& got, std::vector<std::string> want) {
  std::vector<std::string> lines = SplitLines(got);
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> strange;
  std::set_difference(lines.begin(), lines.end(), want.begin(), want.end(), std::back_inserter(strange));
  EXPECT_EQ(lines.size(), want.size());
  EXPECT_TRUE(strange.empty()) << strange.size() << " lines torn or out of place, the first:\n" << strange[0];
}

// Several runs at once with one slowly read pipe for their report lines, as
// under xargs -P: every line arrives whole, though a batch's lines (about
// 4.5 KB) take more than one write.
TEST_F(ClientTest, RunsSharingASlowPipeKeepTheirLinesWhole) {
  StartPeer();
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> want;
  for (int run = 0; run < 4; ++run) {
    const Batches b = vigilc_test::PlainBatches(20, 80, run);
    runs.push_back(b.lists);
    for (const auto& [number, lines] : b.lines) want.insert(want.end(), lines.begin(), lines.end());
  }
  const RunResult r = AskTogether(runs, {.slowReadMs = 1});
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectSameLines(r.out, want);
}

// The same for messages of over 2 KB on a shared standard error.
TEST_F(ClientTest, RunsSharingASlowPipeKeepTheirMessagesWhole) {
  StartPeer();
  std::vector<std::vector<std::string>> runs(4);
  std::vector<std::string> want;
  for (int run = 0; run < 4; ++run) {
    for (int b = 0; b < 30; ++b) {
      std::string address = std::to_string(run) + "." + std::to_string(b) + ".";
      address.resize(2100, 'x');
      runs[static_cast<std::size_t>(run)].push_back(address);
      want.push_back("Could not marshal \"" + address +
                     "\": request frame of 2149 bytes is too large for the 2048-byte buffer\n");
    }
  }
  const RunResult r = AskTogether(runs, {.slowReadMs = 1});
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.out, "");
  ExpectSameLines(r.err, want);
}

// A run killed while it waits to write to a slow pipe leaves no line cut
// short. Where the kill lands is a matter of timing, so each signal is tried
// at three points.
class KilledRunTest : public ClientTest, public testing::WithParamInterface<int> {};

TEST_P(KilledRunTest, OutputEndsAtALineEnd) {
  StartPeer();
  const Batches b = vigilc_test::PlainBatches(100, 200);  // 11 KB of lines a batch, 1.1 MB in all
  std::set<std::string> known;
  for (const auto& [number, lines] : b.lines) known.insert(lines.begin(), lines.end());
  for (const std::size_t after : {64 << 10, 192 << 10, 320 << 10}) {
    SCOPED_TRACE("killed after " + std::to_string(after) + " bytes");
    const RunResult r = Ask(b.lists, {.slowReadMs = 1, .signal = GetParam(), .signalAfter = after});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, GetParam());
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << "the output ends in:\n" << r.out.substr(r.out.rfind('\n') + 1);
    for (const std::string& line : SplitLines(r.out)) ASSERT_TRUE(known.count(line)) << "a torn line: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRunTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

// A non-blocking standard output that fills up is waited for: nothing is lost.
TEST_F(ClientTest, ANonBlockingStandardOutputLosesNothing) {
  StartPeer();
  const Batches batches = vigilc_test::PlainBatches(100, 30);
  const RunResult r = Ask(batches.lists, {.nonBlockingOut = true, .slowReadMs = 1});  // 140 KB, more than a pipe holds
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.err, "");
  ExpectGroups(r.out, batches.lines);
}

// Report lines that cannot be written are a failure of the run: one message,
// status 1, once every batch has ended.
TEST_F(ClientTest, AFullStandardOutputIsOneMessageAndStatusOne) {
  StartPeer();
  const Batches b = OneAddressEach(5);
  ExpectRun(Ask(b.lists, {.out = Stream::kDevFull}), "",
            "Could not write to standard output: no space left on device\n", 1);
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(peer_->Recorded(k)) << "batch " << k << " did not run";
}

// A reader that has gone ends the run by SIGPIPE, as for any filter.
TEST_F(ClientTest, AReaderThatHasGoneEndsTheRunBySigpipe) {
  StartPeer();
  const RunResult r = Ask(OneAddressEach(3).lists, {.readerGone = true});
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// Memory that runs out ends the batch that needed it, with the message of the
// step it was at, after the verdicts it already had; the others go on. Before
// any batch starts, it ends the run with one line and status 1. Never a death
// by signal. Tried at several limits, from roomy to tight.
TEST_F(ClientTest, MemoryThatRunsOutEndsOneBatchNotTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than these limits allow";
#endif
  StartPeer();
  constexpr int kBatches = 12, kAddresses = 10000;  // 280 exchanges, 470 KB of lines a batch
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i)
    addresses.push_back("10.4." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  const std::vector<std::string> lists(kBatches, Join(addresses));

  int runsWithFailures = 0;
  for (const unsigned long mb : {32, 16, 12, 8}) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    const RunResult r = Ask(lists, {.addressSpace = mb << 20});
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    if (r.status == 127) continue;  // too little room even to start the program
    if (r.status == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Could not start: cannot allocate memory\n");
      ++runsWithFailures;
      continue;
    }
    ASSERT_EQ(r.status, 0);

    // Each batch's lines stand together, in address order, and a batch that
    // did not get all its verdicts wrote one message.
    std::map<int, int> count;
    int current = 0;
    for (const std::string& line : SplitLines(r.out)) {
      const int b = std::atoi(line.c_str() + std::strlen("Response("));
      ASSERT_TRUE(b >= 1 && b <= kBatches) << line;
      ASSERT_TRUE(b == current || count[b] == 0) << "the lines of batch " << b << " are split";
      current = b;
      ASSERT_LT(count[b], kAddresses);
      ASSERT_EQ(line, PlainLine(b, addresses[static_cast<std::size_t>(count[b]++)]));
    }
    int incomplete = 0;
    for (int b = 1; b <= kBatches; ++b) incomplete += count[b] < kAddresses;
    const auto messages = SplitLines(r.err);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(incomplete)) << r.err;
    EXPECT_THAT(messages, testing::Each(EndsWith(": cannot allocate memory\n")));
    if (!messages.empty()) ++runsWithFailures;
  }
  EXPECT_GT(runsWithFailures, 0) << "no limit was tight enough to make an allocation fail";
}

}  // namespace
