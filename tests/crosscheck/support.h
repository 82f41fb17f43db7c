// Shared pieces of the checks against libprotobuf: reproducible random values,
// and gtest's views of the conversions and comparisons in
// tests/support/libprotobuf_bridge.h.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/msgmodsec/message.h"
#include "msgmodsec/message.pb.h"
#include "tests/support/libprotobuf_bridge.h"

namespace crosscheck {

using pbbridge::Hex;
using pbbridge::ToPb;

// Reproducible draws. Only the raw output of std::mt19937_64 is used, which the
// standard fixes, so a seed gives the same values with every standard library.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t U64() { return rng_(); }
  std::uint64_t Below(std::uint64_t n) { return rng_() % n; }
  bool Percent(unsigned p) { return Below(100) < p; }

  // A value of any bit length from 0 to 64, so varints of 1 to 10 bytes.
  std::uint64_t Varint();
  // Mostly the values where varint lengths change, the extremes and -1.
  std::int32_t Int32();
  // Lengths around the one-, two- and three-byte varint limits (the last only
  // when large is set), contents from plain ASCII to arbitrary bytes with NULs
  // and invalid UTF-8.
  std::string Bytes(bool large);

  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  std::mt19937_64 rng_;
};

// Random records for the encoder. Every string may be large; Action is always
// a value that libprotobuf's closed enum accepts.
msgmodsec::Header RandomHeader(Gen& g);
msgmodsec::RequestPhase RandomRequestPhase(Gen& g);
msgmodsec::LogPhase RandomLogPhase(Gen& g);
msgmodsec::Response RandomResponse(Gen& g);
// Requests at the edge of the common one, which the encoder writes without a
// test per field (no headers, ports in 0..127, every string shorter than 128
// bytes): half of them are such requests, whose strings' lengths add up to
// less or more than 128; the other half miss by one field each, a string or
// the body of 127 to 129 bytes or more, a port of 127, 128 or below 0, or a
// header.
msgmodsec::RequestPhase RandomCommonRequest(Gen& g);

// Field by field: what libprotobuf holds against what our record holds. An
// unset field of libprotobuf's compares as its default value.
template <std::derived_from<google::protobuf::Message> Pb, class Ours>
void ExpectSame(const Pb& pb, const Ours& m) {
  EXPECT_EQ(pbbridge::Diff(m, pb), "");
}

// The message types side by side, for typed tests.
struct HeaderTypes {
  using Ours = msgmodsec::Header;
  using Pb = waf::Header;
  static constexpr const char* kName = "Header";
  static Ours Random(Gen& g) { return RandomHeader(g); }
};
struct RequestPhaseTypes {
  using Ours = msgmodsec::RequestPhase;
  using Pb = waf::RequestPhase;
  static constexpr const char* kName = "RequestPhase";
  static Ours Random(Gen& g) { return RandomRequestPhase(g); }
};
struct LogPhaseTypes {
  using Ours = msgmodsec::LogPhase;
  using Pb = waf::LogPhase;
  static constexpr const char* kName = "LogPhase";
  static Ours Random(Gen& g) { return RandomLogPhase(g); }
};
struct ResponseTypes {
  using Ours = msgmodsec::Response;
  using Pb = waf::Response;
  static constexpr const char* kName = "Response";
  static Ours Random(Gen& g) { return RandomResponse(g); }
};
using AllMessages = ::testing::Types<HeaderTypes, RequestPhaseTypes, LogPhaseTypes, ResponseTypes>;
struct MessageName {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

// Byte views between our sequences and libprotobuf's strings.
inline std::string_view View(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two byte strings equal; on failure their lengths and the bytes around the
// first difference.
::testing::AssertionResult SameBytes(std::string_view ours, std::string_view theirs);

// "seed N, M bytes: <hex>" for SCOPED_TRACE; beyond 1 KiB the dump is cut and
// the seed regenerates the input.
std::string Trace(std::uint64_t seed, std::string_view bytes);

}  // namespace crosscheck
