// Header's codec and the wire rules every message shares.
#include <climits>

#include "internal/msgmodsec/wire.h"
#include "tests/codec_table.h"

namespace msgmodsec {
namespace {

using testing_hex::Hex;
using testing_hex::ToHex;

TEST(Varint, SizeAndWriter) {
  const std::pair<std::uint64_t, int> sizes[] = {
      {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(1ull << 21) - 1, 3}, {1ull << 21, 4},
      {(1ull << 63) - 1, 9}, {1ull << 63, 10}, {UINT64_MAX, 10},
  };
  // sovMessage counts 7 payload bits per byte, so each step up comes at a power of 2^7: 127 fits
  // one byte, 128 needs two, 2^63 needs ten.
  for (auto [v, n] : sizes) EXPECT_EQ(sovMessage(v), n) << v;

  std::uint8_t buf[12] = {};
  // encodeVarintMessage writes the varint so that it ends just before the given offset and returns
  // where it starts: 300 takes two bytes, ac 02, at buf[10] and buf[11], so it returns 10.
  EXPECT_EQ(encodeVarintMessage(buf, 12, 300), 10u);
  EXPECT_EQ(ToHex(std::span(buf).subspan(10)), "ac 02");
  // UINT64_MAX fills all ten bytes before offset 10, the last byte 01 carrying the top bit, so it
  // returns 0.
  EXPECT_EQ(encodeVarintMessage(buf, 10, UINT64_MAX), 0u);
  EXPECT_EQ(ToHex(std::span(buf).first(10)), "ff ff ff ff ff ff ff ff ff 01");
}

TEST(SkipMessage, MeasuresOneField) {
  struct Case {
    const char* hex;
    std::int64_t count;
    const char* error;
  };
  // The count is the key plus what the wire type says follows, not checked against the input's
  // end: for 11, a fixed64, 1 + 8 = 9 though only two bytes follow; every failure gives a count of
  // 0.
  const Case cases[] = {
      {"08 96 01 0a", 3, ""},
      {"11 01 02", 9, ""},  // not tested against the end: the caller is
      {"1a 03 61 62 63 ff", 5, ""},
      {"1b 08 01 1b 1c 14 0a", 6, ""},  // nested groups, end keys of other numbers
      {"03 00 00 04", 4, ""},           // field number 0 inside a group passes
      {"0d 01 02 03 04", 5, ""},
      {"0c", 0, "proto: unexpected end of group"},
      {"1b 08 01", 0, "unexpected EOF"},
      {"1b 11 01", 0, "unexpected EOF"},  // runs out inside a group
      {"0e", 0, "proto: illegal wireType 6"},
      {"1b 0f 1c", 0, "proto: illegal wireType 7"},
      {"08 80 80 80 80 80 80 80 80 80 80", 0, "proto: integer overflow"},
      {"08 80", 0, "unexpected EOF"},
      {"0a ff ff ff ff ff ff ff ff ff 01", 0, "proto: negative length found during unmarshaling"},
      {"0a ff ff ff ff ff ff ff ff 7f", 0, "proto: negative length found during unmarshaling"},
      {"", 0, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto [count, err] = skipMessage(Hex(c.hex));
    EXPECT_EQ(err.Text(), c.error) << c.hex;
    EXPECT_EQ(count, c.count) << c.hex;
  }
}

TEST(Header, Encodes) {
  // Both fields are written even when empty, and bytes pass through unchanged, NUL and 0xff
  // included.
  const EncodeCase<Header> cases[] = {
      {{}, "0a 00 12 00"},
      {{"Accept", "text"}, "0a 06 41 63 63 65 70 74 12 04 74 65 78 74"},
      {{std::string("\0\xff", 2), ""}, "0a 02 00 ff 12 00"},
  };
  ExpectEncodes<Header>(cases);

  const std::pair<std::size_t, const char*> lengths[] = {
      {127, "0a 7f"}, {128, "0a 80 01"}, {200, "0a c8 01"}, {16383, "0a ff 7f"}, {16384, "0a 80 80 01"}};
  for (auto [n, prefix] : lengths) {
    const Header h{.Key = std::string(n, 'k')};
    auto [bytes, err] = h.Marshal();
    ASSERT_FALSE(err);
    EXPECT_EQ(ToHex(bytes).rfind(prefix, 0), 0u) << n;
    // Each prefix is the key plus the length varint, so its hex text length over 3, rounded down,
    // is the varint's size; add 1 for the key and 2 for the empty value's 12 00. For n = 128: 128
    // + 2 + 1 + 2 = 133.
    EXPECT_EQ(h.Size(), static_cast<std::int64_t>(n + std::string_view(prefix).size() / 3 + 1 + 2)) << n;
  }
}

TEST(Header, MarshalToSizedBufferFillsTheTail) {
  std::vector<std::uint8_t> buf(20, 0xee);
  // The encoding goes at the end of the buffer: the 14 bytes of this Header fill offsets 6 to 19,
  // and the six bytes in front keep their 0xee.
  auto [n, err] = Header{"Accept", "text"}.MarshalToSizedBuffer(buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 14);
  EXPECT_EQ(ToHex(buf), "ee ee ee ee ee ee 0a 06 41 63 63 65 70 74 12 04 74 65 78 74");
}

TEST(Header, Decodes) {
  // Fields may come in any order and a repeated key keeps its last value; a known field with the
  // wrong wire type fails by its field name, while an unknown field's wire type is judged by the
  // skipper, so 0e and 1e fail differently.
  const DecodeCase<Header> cases[] = {
      {"0a 01 61 12 01 62", "", {"a", "b"}},
      {"12 01 62 0a 01 61", "", {"a", "b"}},
      {"0a 01 61 0a 01 63 12 00", "", {"c", ""}},
      {"0a 01 ff 12 00", "", {"\xff", ""}},
      {"0a 03 61 00 62 12 00", "", {std::string("a\0b", 3), ""}},
      // A long key still names field 1; of a tenth key byte only bit 0 counts.
      {"8a 80 80 80 80 01 01 61 12 01 62", "", {"a", "b"}},
      {"8a 80 80 80 80 80 80 80 80 7f 01 61 12 00", "", {"a", ""}},
      // Fields the message does not define are skipped, groups included.
      {"1a 01 7a 0a 01 61 12 01 62", "", {"a", "b"}},
      {"1d 01 02 03 04 0a 01 61 12 01 62", "", {"a", "b"}},
      {"19 01 02 03 04 05 06 07 08 0a 01 61 12 01 62", "", {"a", "b"}},
      {"1b 08 01 1c 0a 01 61 12 01 62", "", {"a", "b"}},
      {"1b 24 0a 01 61 12 01 62", "", {"a", "b"}},
      {"1b 0b 0c 1c 0a 01 61 12 01 62", "", {"a", "b"}},  // a group with field 1 inside is not decoded

      {"", "proto: required field \"key\" not set", {}},
      {"0a 01 61", "proto: required field \"value\" not set", {"a", ""}},
      {"08 01", "proto: wrong wireType = 0 for field Key", {}},
      {"13", "proto: wrong wireType = 3 for field Value", {}},
      {"0e", "proto: wrong wireType = 6 for field Key", {}},
      {"0a 01 61 17", "proto: wrong wireType = 7 for field Value", {"a", ""}},
      {"1e", "proto: illegal wireType 6", {}},
      {"0c", "proto: Header: wiretype end group for non-group", {}},
      {"04", "proto: Header: wiretype end group for non-group", {}},
      {"02 00", "proto: Header: illegal tag 0 (wire type 2)", {}},
      {"82 80 80 80 40", "proto: Header: illegal tag -2147483648 (wire type 2)", {}},
      {"82 80 80 80 80 01", "proto: Header: illegal tag 0 (wire type 2)", {}},
      {"1b 08 01", "unexpected EOF", {}},
      {"1b 1e 1c", "proto: illegal wireType 6", {}},
      {"19 01 02", "unexpected EOF", {}},
      {"0a", "unexpected EOF", {}},
      {"0a 05 61", "unexpected EOF", {}},
      {"80 80 80 80 80 80 80 80 80", "unexpected EOF", {}},
      {"80 80 80 80 80 80 80 80 80 80", "proto: integer overflow", {}},
      {"0a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling", {}},
      {"1a ff ff ff ff ff ff ff ff 7f", "proto: negative length found during unmarshaling", {}},
      // Stored before the failure stays stored.
      {"0a 01 61 12 01 62 0a 05 61", "unexpected EOF", {"a", "b"}},
  };
  ExpectDecodes<Header>(cases);
}

TEST(Header, DecodeMergesIntoTheRecord) {
  const DecodeCase<Header> cases[] = {
      {"12 01 62", "proto: required field \"key\" not set", {"x", "b"}},
      {"0a 01 61 12 00", "", {"a", ""}},
  };
  // Decoding merges: a field missing from the input keeps the record's value, yet the required
  // check still reports it, as the first case keeps key x while failing on key.
  ExpectDecodes<Header>(cases, Header{"x", "y"});
}

}  // namespace
}  // namespace msgmodsec
