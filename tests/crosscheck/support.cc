/*
 * Supplies the random inputs and failure reports that the crosscheck tests share. Gen's Varint,
 * Int32 and Bytes build on Below, U64 and Percent, leaning toward values that sit on varint and
 * length-prefix boundaries. The Random builders fill every field of each msgmodsec record from one
 * Gen, so a seed always reproduces the same record. SameBytes and Trace turn failures into hex
 * that can be pasted back into a test. A libprotobuf log handler is installed while the program
 * starts, before any test runs.
 */
#include "tests/crosscheck/support.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

namespace crosscheck {
namespace {

// Debug builds of the generated classes log every string field that is not
// UTF-8; such strings are deliberate here, so those lines are dropped and
// everything else libprotobuf logs still shows.
void DropUtf8Complaints(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  // A message mentioning UTF-8 is dropped; every other message is printed to stderr with its level
  // and source position.
  if (message.find("UTF-8") != std::string::npos) return;
  std::fprintf(stderr, "[libprotobuf %d %s:%d] %s\n", static_cast<int>(level), file, line, message.c_str());
}
// The handler is installed by initializing this namespace-scope constant; the comma operator makes
// the call produce a value the constant can hold.
[[maybe_unused]] const bool kLogHandlerInstalled = (google::protobuf::SetLogHandler(&DropUtf8Complaints), true);

}  // namespace

std::uint64_t Gen::Varint() {
  // The bit length is uniform over 0 to 64, so one-byte varints are as likely as ten-byte ones.
  const std::uint64_t bits = Below(65);
  // This early return also avoids shifting by 64 on the next line, which would be undefined.
  if (bits == 0) return 0;
  // The top `bits` bits of a random word are kept and the highest one is forced on. With bits = 7
  // this gives 64 to 127, which is always a one-byte varint.
  const std::uint64_t v = U64() >> (64 - bits);
  return v | (std::uint64_t{1} << (bits - 1));  // exactly that bit length
}

std::int32_t Gen::Int32() {
  static constexpr std::int32_t kEdges[] = {
      0, 1, -1, 127, 128, -128, 16383, 16384, -16384, (1 << 21) - 1, 1 << 21, (1 << 28) - 1, 1 << 28,
      INT32_MAX, INT32_MIN, INT32_MIN + 1, 200, 404, 65535,
  };
  if (Percent(40)) return kEdges[Below(std::size(kEdges))];
  // Shifting right by 0 to 31 spreads magnitudes over every size. The unsigned negation then
  // yields negative int32 values, which take the ten-byte varint form.
  const std::uint32_t magnitude = static_cast<std::uint32_t>(U64()) >> Below(32);
  return static_cast<std::int32_t>(Percent(40) ? 0u - magnitude : magnitude);
}

std::string Gen::Bytes(bool large) {
  std::size_t n;
  const auto r = Below(100);
  // Lengths are 15% empty, 30% 1 to 16, 15% around 128, and 15% 17 to 316. When large is set, 5%
  // are around 16384; the rest are 0 to 7.
  if (r < 15) {
    n = 0;
  } else if (r < 45) {
    n = 1 + Below(16);
  } else if (r < 60) {
    n = 126 + Below(4);  // 126 to 129: one- and two-byte lengths
  } else if (r < 75) {
    n = 17 + Below(300);
  } else if (r < 80 && large) {
    n = 16382 + Below(4);  // 16382 to 16385: two- and three-byte lengths
  } else {
    n = Below(8);
  }
  std::string s(n, '\0');
  switch (Below(4)) {
    case 0:  // printable ASCII
      for (auto& c : s) c = static_cast<char>(' ' + Below(95));
      break;
    case 1:  // any byte
      for (auto& c : s) c = static_cast<char>(Below(256));
      break;
    case 2:  // ASCII with NULs and stray high bytes (never valid UTF-8 on their own)
      for (auto& c : s) {
        const auto k = Below(10);
        c = static_cast<char>(k == 0 ? 0 : k == 1 ? 0x80 + Below(128) : 'a' + Below(26));
      }
      break;
    // The pieces are 1 to 4 bytes long, so resizing to n can cut the final piece in the middle of
    // its bytes.
    default: {  // UTF-8 of several lengths, possibly cut mid-sequence at the end
      static constexpr std::string_view kPieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", " ", "\x00"};
      std::string t;
      while (t.size() < n) t += kPieces[Below(std::size(kPieces))];
      t.resize(n);
      s = std::move(t);
      break;
    }
  }
  return s;
}

namespace {

// Absent, present but empty, and present with content are kept as three separate cases.
std::optional<std::string> RandomBody(Gen& g) {
  switch (g.Below(3)) {
    case 0:
      return std::nullopt;
    case 1:
      return std::string();
    default:
      return g.Bytes(true);
  }
}

std::vector<msgmodsec::Header> RandomHeaders(Gen& g) {
  std::vector<msgmodsec::Header> hs(g.Below(4));
  for (auto& h : hs) h = RandomHeader(g);
  return hs;
}

}  // namespace

msgmodsec::Header RandomHeader(Gen& g) {
  msgmodsec::Header h;
  h.Key = g.Bytes(true);
  h.Value = g.Bytes(true);
  return h;
}

msgmodsec::RequestPhase RandomRequestPhase(Gen& g) {
  msgmodsec::RequestPhase m;
  m.Id = g.Bytes(true);
  m.ServerName = g.Bytes(true);
  m.ClientAddress = g.Bytes(true);
  m.ClientPort = g.Int32();
  m.ServerAddress = g.Bytes(true);
  m.ServerPort = g.Int32();
  m.HttpVersion = g.Bytes(true);
  m.Method = g.Bytes(true);
  m.UnparsedUri = g.Bytes(true);
  m.Scheme = g.Bytes(true);
  m.RealIp = g.Bytes(true);
  m.Headers = RandomHeaders(g);
  m.Body = RandomBody(g);
  m.BodyFile = g.Bytes(true);
  m.Uri = g.Bytes(true);
  m.Filename = g.Bytes(true);
  m.LocationName = g.Bytes(true);
  m.LocationIsRe = g.Below(2) == 1;
  m.VerdictOnly = g.Below(2) == 1;
  m.RequestHost = g.Bytes(true);
  return m;
}

msgmodsec::RequestPhase RandomCommonRequest(Gen& g) {
  using R = msgmodsec::RequestPhase;
  // Member pointers let one loop, and one random pick, reach any of the fourteen string fields.
  static constexpr std::string R::*kStrings[] = {
      &R::Id,     &R::ServerName, &R::ClientAddress, &R::ServerAddress, &R::HttpVersion,  &R::Method,      &R::UnparsedUri,
      &R::Scheme, &R::RealIp,     &R::BodyFile,      &R::Uri,           &R::Filename,     &R::LocationName, &R::RequestHost,
  };
  // Empty, as most are in the client's request, short, or close to 128.
  const unsigned empty = g.Percent(50) ? 90 : 50;
  auto shortString = [&g, empty] {
    const auto r = g.Below(100);
    // For example, with empty = 50, r = 30 gives an empty string, r = 70 gives 1 to 16 copies of
    // one letter, and r = 95 gives 100 to 127 copies.
    const std::size_t n = r < empty ? 0 : r < 90 ? 1 + g.Below(16) : 100 + g.Below(28);
    return std::string(n, static_cast<char>('a' + g.Below(26)));
  };
  R m;
  for (auto field : kStrings) m.*field = shortString();
  m.ClientPort = static_cast<std::int32_t>(g.Below(128));
  m.ServerPort = g.Percent(50) ? 80 : static_cast<std::int32_t>(g.Below(128));
  if (!g.Percent(20)) m.Body = shortString();
  m.LocationIsRe = g.Below(2) == 1;
  m.VerdictOnly = g.Below(2) == 1;
  // In the other half, exactly one field is pushed onto a boundary.
  if (g.Percent(50)) return m;

  // 127 and 128 differ in a one- versus two-byte length or varint; 16383 and 16384 differ in a
  // two- versus three-byte one.
  static constexpr std::size_t kLongLengths[] = {127, 128, 129, 16383, 16384};
  static constexpr std::int32_t kPorts[] = {127, 128, 255, 16384, -1, -128, INT32_MIN, INT32_MAX};
  const std::size_t longLength = kLongLengths[g.Below(std::size(kLongLengths))];
  switch (g.Below(5)) {
    case 0:
    case 1:
      m.*kStrings[g.Below(std::size(kStrings))] = std::string(longLength, 'x');
      break;
    case 2:
      m.Body = std::string(longLength, 'b');
      break;
    case 3:
      (g.Below(2) == 0 ? m.ClientPort : m.ServerPort) = kPorts[g.Below(std::size(kPorts))];
      break;
    default:
      m.Headers.push_back(RandomHeader(g));
      break;
  }
  return m;
}

msgmodsec::LogPhase RandomLogPhase(Gen& g) {
  msgmodsec::LogPhase m;
  m.Id = g.Bytes(true);
  m.ServerStatusCode = g.Int32();
  m.HttpVersion = g.Bytes(true);
  m.Headers = RandomHeaders(g);
  m.Body = RandomBody(g);
  return m;
}

msgmodsec::Response RandomResponse(Gen& g) {
  msgmodsec::Response m;
  m.Id = g.Bytes(true);
  m.StatusCode = g.Int32();
  const auto* actions = waf::Action_descriptor();
  // Only values the descriptor names are chosen, so this never produces an unnamed Action.
  m.Action = static_cast<msgmodsec::Action>(actions->value(static_cast<int>(g.Below(actions->value_count())))->number());
  m.Data = g.Bytes(true);
  m.Ip = g.Bytes(true);
  m.SplashCookie = g.Bytes(true);
  m.Headers = RandomHeaders(g);
  return m;
}

::testing::AssertionResult SameBytes(std::string_view ours, std::string_view theirs) {
  if (ours == theirs) return ::testing::AssertionSuccess();
  // Both strings advance together, so `at` is the first differing offset in each, or the shorter
  // string's length when one is a prefix of the other.
  const auto [o, t] = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  const std::size_t at = static_cast<std::size_t>(o - ours.begin());
  // The hex window starts up to 16 bytes before the difference. The min keeps substr from throwing
  // when one string ends before `from`.
  const std::size_t from = at < 16 ? 0 : at - 16;
  return ::testing::AssertionFailure() << "ours has " << ours.size() << " bytes, libprotobuf " << theirs.size()
                                       << "; first difference at offset " << at << "\n  ours   from " << from << ": "
                                       << Hex(ours.substr(std::min(from, ours.size()), 48)) << "\n  theirs from "
                                       << from << ": " << Hex(theirs.substr(std::min(from, theirs.size()), 48));
}

std::string Trace(std::uint64_t seed, std::string_view bytes) {
  // Only the first 1024 bytes are shown in hex, and " ..." marks any cut.
  constexpr std::size_t kShown = 1024;
  std::string s = "seed " + std::to_string(seed) + ", " + std::to_string(bytes.size()) + " bytes: ";
  s += Hex(bytes.substr(0, kShown));
  if (bytes.size() > kShown) s += " ...";
  return s;
}

}  // namespace crosscheck
