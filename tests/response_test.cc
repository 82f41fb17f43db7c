// Response: the daemon's verdict, encoded and decoded.
#include "tests/codec_table.h"

namespace msgmodsec {
namespace {

// Each row pairs a record with the hex of its expected encoding. The first row shows that an empty
// record still encodes to a non-empty run of bytes. The other rows cover a negative StatusCode, an
// Action outside the named values, and headers whose key or value is empty.
TEST(Response, Encodes) {
  const EncodeCase<Response> cases[] = {
      {{}, "0a 00 10 00 18 00 22 00 2a 00 32 00"},
      {{.Action = DENY, .Ip = "10.0.0.1"}, "0a 00 10 00 18 01 22 00 2a 08 31 30 2e 30 2e 30 2e 31 32 00"},
      {{.StatusCode = -1, .Action = SPLASH}, "0a 00 10 ff ff ff ff ff ff ff ff ff 01 18 28 22 00 2a 00 32 00"},
      {{.StatusCode = 403, .Action = DENY, .Headers = {{"a", "b"}}},
       "0a 00 10 93 03 18 01 22 00 2a 00 32 00 3a 06 0a 01 61 12 01 62"},
      {{.Id = "i", .Action = static_cast<Action>(-2), .Data = "d", .SplashCookie = "s", .Headers = {{"a", ""}, {}}},
       "0a 01 69 10 00 18 fe ff ff ff ff ff ff ff ff 01 22 01 64 2a 00 32 01 73 3a 05 0a 01 61 12 00 3a 04 0a 00 12 00"},
  };
  ExpectEncodes<Response>(cases);
}

// Each row gives input hex, the expected error text and the expected record. An empty error text
// means the decode must succeed.
TEST(Response, Decodes) {
  // Shared expectations for rows that give the same record from different inputs.
  const Response deny{.Action = DENY};
  const Response ab_cd{.Action = SPLASH, .Headers = {{"a", "b"}, {"c", "d"}}};
  // Rows after the blank line expect an error. They still name a record, because the fields read
  // before the failure stay set. For example, "18 01 41 00" fails yet keeps DENY. The empty-input
  // row shows that Action is the one required top-level field.
  const DecodeCase<Response> cases[] = {
      {"18 01", "", deny},
      {"40 05 18 01", "", deny},
      {"18 01 18 05", "", {.Action = NOTFOUND}},
      {"18 07", "", {.Action = static_cast<Action>(7)}},
      {"18 ff ff ff ff 0f", "", {.Action = static_cast<Action>(-1)}},
      {"18 80 80 80 80 10", "", {}},
      {"10 ff ff ff ff ff ff ff ff ff 01 18 01", "", {.StatusCode = -1, .Action = DENY}},
      {"10 ff ff ff ff 0f 18 01", "", {.StatusCode = -1, .Action = DENY}},
      {"18 28 3a 06 0a 01 61 12 01 62 3a 06 0a 01 63 12 01 64", "", ab_cd},
      {"0a 00 10 00 18 00 22 00 2a 00 32 00", "", {}},
      {"0a 00 10 00 18 01 22 00 2a 08 31 30 2e 30 2e 30 2e 31 32 00", "", {.Action = DENY, .Ip = "10.0.0.1"}},
      {"10 93 03 18 01 2a 08 31 30 2e 30 2e 30 2e 31", "", {.StatusCode = 403, .Action = DENY, .Ip = "10.0.0.1"}},
      {"43 18 02 44 18 01", "", deny},  // field 3 inside an unknown group is not decoded

      {"", "proto: required field \"action\" not set", {}},
      {"18", "unexpected EOF", {}},
      {"1a 00", "proto: wrong wireType = 2 for field Action", {}},
      {"00", "proto: Response: illegal tag 0 (wire type 0)", {}},
      {"0c", "proto: Response: wiretype end group for non-group", {}},
      {"0e", "proto: wrong wireType = 6 for field Id", {}},
      {"15", "proto: wrong wireType = 5 for field StatusCode", {}},
      {"21", "proto: wrong wireType = 1 for field Data", {}},
      {"2f", "proto: wrong wireType = 7 for field Ip", {}},
      {"30 00", "proto: wrong wireType = 0 for field SplashCookie", {}},
      {"38 00", "proto: wrong wireType = 0 for field Headers", {}},
      {"46 18 01", "proto: illegal wireType 6", {}},
      {"18 01 41 00", "unexpected EOF", deny},
      {"3a 00 18 01", "proto: required field \"key\" not set", {.Headers = {{}}}},
      {"18 01 3a 02 0a 00", "proto: required field \"value\" not set", {.Action = DENY, .Headers = {{}}}},
      {"3a 01 00 18 01", "proto: Header: illegal tag 0 (wire type 0)", {.Headers = {{}}}},
      {"3a 02 0a 05 18 01", "unexpected EOF", {.Headers = {{}}}},
      {"3a 05 0a 01", "unexpected EOF", {}},  // the run itself is cut short: nothing appended
      {"18 85", "unexpected EOF", {.Action = NOTFOUND}},
      {"18 ff ff ff ff ff ff ff ff ff 80 01", "proto: integer overflow", {.Action = static_cast<Action>(-1)}},
      {"2a 05 31 32", "unexpected EOF", {}},
  };
  ExpectDecodes<Response>(cases);
}

// Decoding into a record that already holds values merges rather than resets. Input headers are
// appended after those already held, and Ip is set from the input.
TEST(Response, DecodingMergesIntoAFilledRecord) {
  // Holds NOTFOUND and one header, so each row can show what survives the decode.
  const Response start{.Action = NOTFOUND, .Headers = {{"old", "h"}}};
  const DecodeCase<Response> cases[] = {
      // A value held before the call does not count as seen.
      {"2a 01 61", "proto: required field \"action\" not set",
       {.Action = NOTFOUND, .Ip = "a", .Headers = {{"old", "h"}}}},
      {"18 01 3a 04 0a 00 12 00", "", {.Action = DENY, .Headers = {{"old", "h"}, {}}}},
  };
  // Both rows expect the old header exactly once. This shows that each case starts from `start`
  // itself, not from the previous row's result.
  ExpectDecodes<Response>(cases, start);
}

TEST(Response, DecodingAllocatesNothingForShortStrings) {
  // The client's verdict: its strings fit the string's inline buffer.
  const auto in = testing_hex::Hex("10 93 03 18 01 2a 08 31 30 2e 30 2e 30 2e 31");
  Response r;
  // The result must convert to false here, as it does for a clean decode. This stops a failed
  // decode from passing the capacity check by accident.
  ASSERT_FALSE(r.Unmarshal(in));
  // The capacity of an empty string is the inline buffer size. Ip therefore matches it only if its
  // eight bytes were stored without a heap buffer.
  EXPECT_EQ(r.Ip.capacity(), std::string().capacity());
}

}  // namespace
}  // namespace msgmodsec
