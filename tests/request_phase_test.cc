// RequestPhase: the request the client sends, encoded and decoded.
#include <climits>

#include "tests/codec_table.h"

namespace msgmodsec {
namespace {

using testing_hex::Hex;
using testing_hex::ToHex;

// Same builder as in the record tests: the given address, port 80, and Body present but empty.
RequestPhase clientRequest(std::string address) {
  return RequestPhase{.ClientAddress = std::move(address), .ServerPort = 80, .Body = std::string()};
}

// The client's request for 10.0.0.1, and every field empty with Body present.
const std::string kClient =
    "0a 00 12 00 1a 08 31 30 2e 30 2e 30 2e 31 20 00 2a 00 30 50 3a 00 42 00 4a 00 52 00 5a 00 6a 00 72 00 7a 00 "
    "82 01 00 8a 01 00 90 01 00 98 01 00 a2 01 00";
// Both strings list fields in field-number order with no headers, so other cases are built by
// cutting out or replacing one field's bytes. kClient is 51 bytes and kEmpty 43; the difference is
// the eight address bytes.
const std::string kEmpty =
    "0a 00 12 00 1a 00 20 00 2a 00 30 00 3a 00 42 00 4a 00 52 00 5a 00 6a 00 72 00 7a 00 82 01 00 8a 01 00 90 01 00 "
    "98 01 00 a2 01 00";
// Each required field once, empty or zero, in field order.
const std::string k37 =
    "0a 00 12 00 1a 00 20 00 2a 00 30 00 3a 00 42 00 4a 00 52 00 5a 00 6a 00 72 00 7a 00 82 01 00 8a 01 00 90 01 00";

// Only the first match is cut. A part that does not occur makes find return npos, and erase or
// replace then throws std::out_of_range, so a mistyped part cannot pass silently.
std::string without(std::string hex, const std::string& part) { return hex.erase(hex.find(part), part.size()); }
std::string replaced(std::string hex, const std::string& from, const std::string& to) {
  return hex.replace(hex.find(from), from.size(), to);
}

TEST(RequestPhase, Encodes) {
  RequestPhase twoHeaders = clientRequest("10.0.0.1");
  twoHeaders.Headers = {{"a", "b"}, {"", ""}};
  RequestPhase flags = clientRequest("10.0.0.1");
  flags.LocationIsRe = flags.VerdictOnly = true;
  RequestPhase negativePort = clientRequest("10.0.0.1");
  negativePort.ClientPort = -1;

  // Integers are base-128 varints: seven bits per byte, with the top bit meaning more bytes
  // follow. So 127 fits in 7f and 128 needs 80 01. For 300, the low seven bits 0x2c get the
  // continuation bit (ac), followed by 300 >> 7 = 2. Negative int32 values are sign-extended to 64
  // bits, so -1 and INT32_MIN take ten bytes while INT32_MAX takes five.
  const EncodeCase<RequestPhase> cases[] = {
      {clientRequest("10.0.0.1"), kClient},
      {{.ClientAddress = "10.0.0.1", .ServerPort = 80}, without(kClient, "6a 00 ")},
      {{.Body = std::string()}, kEmpty},
      {{}, without(kEmpty, "6a 00 ")},
      {twoHeaders, replaced(kClient, "5a 00 6a 00", "5a 00 62 06 0a 01 61 12 01 62 62 04 0a 00 12 00 6a 00")},
      {flags, replaced(kClient, "90 01 00 98 01 00", "90 01 01 98 01 01")},
      {negativePort, replaced(kClient, "20 00", "20 ff ff ff ff ff ff ff ff ff 01")},
      {{.ServerPort = INT32_MIN}, without(replaced(kEmpty, "30 00", "30 80 80 80 80 f8 ff ff ff ff 01"), "6a 00 ")},
      {{.ServerPort = INT32_MAX}, without(replaced(kEmpty, "30 00", "30 ff ff ff ff 07"), "6a 00 ")},
      {{.ServerPort = 300}, without(replaced(kEmpty, "30 00", "30 ac 02"), "6a 00 ")},
      {{.ServerPort = 127}, without(replaced(kEmpty, "30 00", "30 7f"), "6a 00 ")},
      {{.ServerPort = 128}, without(replaced(kEmpty, "30 00", "30 80 01"), "6a 00 ")},
      {{.Body = std::string("\0\1\2", 3)}, replaced(kEmpty, "6a 00", "6a 03 00 01 02")},
  };
  ExpectEncodes<RequestPhase>(cases);
  // kClient is 51 bytes and the two headers add 8 and 6 bytes, giving 65. Port -1 replaces a
  // one-byte 00 with ten bytes, giving 51 - 1 + 10 = 60.
  EXPECT_EQ(twoHeaders.Size(), 65);
  EXPECT_EQ(negativePort.Size(), 60);
}

TEST(RequestPhase, LengthPrefixesGrowAtTheirBoundaries) {
  struct Case {
    RequestPhase record;
    std::string expectedPart;
    std::int64_t size;
  };
  std::vector<Case> cases;
  // kEmpty is 43 bytes. A 130-byte body adds its 130 bytes plus one more, because a length of 130
  // needs a two-byte prefix.
  cases.push_back({{.Body = std::string(130, 'b')}, "6a 82 01 62 62", 43 + 130 + 1});
  // The header's inner encoding is 3 + 131 + 2 = 136 bytes. Its own prefix is therefore 88 01, and
  // the header adds 3 + 136 = 139.
  cases.push_back({{.Headers = {{std::string(131, 'k'), ""}}, .Body = std::string()}, "62 88 01 0a 83 01 6b", 43 + 139});
  cases.push_back({{.Body = std::string(), .RequestHost = std::string(200, 'h')}, "a2 01 c8 01 68", 43 + 201});
  cases.push_back({clientRequest(std::string(127, 'a')), "1a 7f 61", 170});
  cases.push_back({clientRequest(std::string(128, 'a')), "1a 80 01 61", 172});
  // One string alone, no body: 41 bytes and the string's.
  cases.push_back({{.Id = std::string(127, 'i')}, "0a 7f 69", 41 + 127});
  cases.push_back({{.Id = std::string(128, 'i')}, "0a 80 01 69", 41 + 129});
  // Strings shorter than 128 bytes whose lengths add up to more.
  cases.push_back({{.Id = std::string(100, 'i'), .RequestHost = std::string(100, 'h')}, "a2 01 64 68", 41 + 200});
  for (const Case& c : cases) {
    auto [bytes, err] = c.record.Marshal();
    ASSERT_FALSE(err);
    EXPECT_NE(ToHex(bytes).find(c.expectedPart), std::string::npos) << c.expectedPart;
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), c.size) << c.expectedPart;
    EXPECT_EQ(c.record.Size(), c.size) << c.expectedPart;
  }
  // A request host of 200 bytes ends the message.
  auto [bytes, err] = cases[2].record.Marshal();
  // This assumes ToHex puts one space between bytes and none after the last. The 200 bytes then
  // take 599 characters, and the 11 characters just before them and their separating space are the
  // tag and the two-byte length.
  EXPECT_EQ(ToHex(bytes).substr(ToHex(bytes).size() - 200 * 3 - 11, 11), "a2 01 c8 01");
}

// MarshalToSizedBuffer writes at the end of the buffer and returns the count. Here the 51 bytes
// land in the last 51 of 60, leaving the first 9 untouched.
TEST(RequestPhase, MarshalToSizedBufferLeavesTheHeadAlone) {
  const RequestPhase r = clientRequest("10.0.0.1");
  std::vector<std::uint8_t> buf(60, 0xee);
  auto [n, err] = r.MarshalToSizedBuffer(buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 51);
  EXPECT_EQ(ToHex(std::span(buf).first(9)), "ee ee ee ee ee ee ee ee ee");
  EXPECT_EQ(ToHex(std::span(buf).subspan(9)), kClient);
}

TEST(RequestPhase, Decodes) {
  const RequestPhase fields37{.Body = std::string()};
  const RequestPhase idX{.Id = "x"};
  const RequestPhase verdictOnly{.Body = std::string(), .VerdictOnly = true};
  // Each case gives the input, the expected error text (empty where decoding succeeds) and the
  // record expected afterwards. The reversed input shows that field order on the wire does not
  // matter. When several required fields are missing, the error names the lowest-numbered one, and
  // fields decoded before the check stay stored.
  const DecodeCase<RequestPhase> cases[] = {
      {k37, "", fields37},
      {"90 01 00 8a 01 00 82 01 00 7a 00 72 00 6a 00 5a 00 52 00 4a 00 42 00 3a 00 30 00 2a 00 20 00 1a 00 12 00 0a 00",
       "", fields37},
      {kClient, "", clientRequest("10.0.0.1")},
      {without(kClient, "6a 00 "), "proto: required field \"body\" not set",
       {.ClientAddress = "10.0.0.1", .ServerPort = 80}},
      {"", "proto: required field \"id\" not set", {}},
      {"0a 01 78", "proto: required field \"server_name\" not set", idX},
      {without(without(k37, "12 00 "), "2a 00 "), "proto: required field \"server_name\" not set", fields37},
      {replaced(k37, "90 01 00", "98 01 01"), "proto: required field \"location_is_re\" not set", verdictOnly},
      {"0c", "proto: RequestPhase: wiretype end group for non-group", {}},
      {"04", "proto: RequestPhase: wiretype end group for non-group", {}},
      {"ac 01", "proto: RequestPhase: wiretype end group for non-group", {}},
      {"00", "proto: RequestPhase: illegal tag 0 (wire type 0)", {}},
      {"0b", "proto: wrong wireType = 3 for field Id", {}},
      {"08 00", "proto: wrong wireType = 0 for field Id", {}},
      {"22 00", "proto: wrong wireType = 2 for field ClientPort", {}},
      {"60 00", "proto: wrong wireType = 0 for field Headers", {}},
      {"6b", "proto: wrong wireType = 3 for field Body", {}},
      {"92 01 00", "proto: wrong wireType = 2 for field LocationIsRe", {}},
      {"9a 01 00", "proto: wrong wireType = 2 for field VerdictOnly", {}},
      {"a5 01", "proto: wrong wireType = 5 for field RequestHost", {}},
      // Fields above 20 are passed over, with groups and the fields inside them.
      {"a8 01 05 " + k37, "", fields37},
      {k37 + " aa 01 02 61 62", "", fields37},
      {"ab 01 0a 02 7a 7a ac 01 " + k37, "", fields37},
      {"ae 01 " + k37, "proto: illegal wireType 6", {}},
      {"a9 01 00 00 00", "unexpected EOF", {}},
      {"0a 03 61 00 ff 0a 00", "proto: required field \"server_name\" not set", {}},
      {"0a 03 61 00 ff", "proto: required field \"server_name\" not set", {.Id = std::string("a\0\xff", 3)}},
  };
  // Wrong-wire-type messages name the C++ member, while missing-field messages use the schema
  // name.
  ExpectDecodes<RequestPhase>(cases);
}

TEST(RequestPhase, BooleansAndIntegers) {
  struct Case {
    std::string value;
    bool locationIsRe;
  };
  // A bool is read as a 64-bit varint and is true when nonzero. In the last case the tenth byte's
  // 2 lands above bit 63 and is lost, which leaves 0 and so gives false.
  const Case bools[] = {{"00", false},
                        {"01", true},
                        {"02", true},
                        {"80 02", true},
                        {"80 80 80 80 80 80 80 80 80 01", true},
                        {"80 80 80 80 80 80 80 80 80 02", false}};
  for (const Case& c : bools) {
    RequestPhase r;
    ASSERT_FALSE(r.Unmarshal(Hex(replaced(k37, "90 01 00", "90 01 " + c.value)))) << c.value;
    EXPECT_EQ(r.LocationIsRe, c.locationIsRe) << c.value;
  }

  // An int32 keeps the low 32 bits of the 64-bit varint. 80 80 80 80 10 is 2^32, so it gives 0,
  // and adding 7 gives 7. 2^32 - 1 gives -1, and 80 80 80 80 08 is 2^31, which is INT32_MIN.
  const std::pair<std::string, std::int32_t> ints[] = {{"ff ff ff ff ff ff ff ff ff 01", -1},
                                                       {"80 80 80 80 08", INT32_MIN},
                                                       {"80 80 80 80 10", 0},
                                                       {"87 80 80 80 10", 7},
                                                       {"ff ff ff ff 0f", -1}};
  for (const auto& [value, port] : ints) {
    RequestPhase r;
    ASSERT_FALSE(r.Unmarshal(Hex(replaced(k37, "20 00", "20 " + value)))) << value;
    EXPECT_EQ(r.ClientPort, port) << value;
  }
}

TEST(RequestPhase, FailuresKeepWhatWasStored) {
  // Every case decodes into a copy of start, so the expected record shows which stored values
  // survive a failure.
  const RequestPhase start{.ClientPort = 80, .LocationIsRe = true};
  RequestPhase port1 = start;
  port1.ClientPort = 1;
  const DecodeCase<RequestPhase> cases[] = {
      {"20 81", "unexpected EOF", port1},
      {"90 01 80", "unexpected EOF", start},
      {"22 00", "proto: wrong wireType = 2 for field ClientPort", start},
      {"90 01 80 80 80 80 80 80 80 80 80 80 00", "proto: integer overflow", start},
      {"20 80 80 80 80 80 80 80 80 80 80", "proto: integer overflow", {.LocationIsRe = true}},
  };
  ExpectDecodes<RequestPhase>(cases, start);
}

TEST(RequestPhase, HeadersAppendOrFailInPlace) {
  // A header that decodes with a required field missing is still appended before the error is
  // returned, and so is an empty one.
  RequestPhase oneHalfHeader{.Headers = {{"k", ""}}, .Body = std::string()};
  RequestPhase oneEmptyHeader{.Headers = {{}}, .Body = std::string()};
  const RequestPhase none{.Body = std::string()};
  // A truncated header or a negative length appends nothing. A wrong wire type inside the header
  // appends an empty header.
  const DecodeCase<RequestPhase> cases[] = {
      {k37 + " 62 03 0a 01 6b", "proto: required field \"value\" not set", oneHalfHeader},
      {k37 + " 62 00", "proto: required field \"key\" not set", oneEmptyHeader},
      {k37 + " 62 05 0a", "unexpected EOF", none},
      {k37 + " 62 ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling", none},
      {k37 + " 62 02 08 00", "proto: wrong wireType = 0 for field Key", {.Headers = {{}}, .Body = std::string()}},
  };
  ExpectDecodes<RequestPhase>(cases);
}

TEST(RequestPhase, DecodingMerges) {
  RequestPhase r;
  ASSERT_FALSE(r.Unmarshal(Hex(k37 + " 0a 01 61 62 06 0a 01 6b 12 01 78")));
  EXPECT_EQ(r.Id, "a");
  // Decoding again without Reset appends the new header after the first one, while scalar fields
  // are overwritten.
  ASSERT_FALSE(r.Unmarshal(Hex(k37 + " 62 06 0a 01 6d 12 01 79")));
  EXPECT_EQ(r.Id, "");  // the later, empty occurrence wins
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[0].Key + r.Headers[0].Value + r.Headers[1].Key + r.Headers[1].Value, "kxmy");

  // A failed decode still stores the Id it read and keeps both headers.
  EXPECT_EQ(r.Unmarshal(Hex("0a 01 62")).Text(), "proto: required field \"server_name\" not set");
  EXPECT_EQ(r.Id, "b");
  EXPECT_EQ(r.Headers.size(), 2u);

  ASSERT_FALSE(r.Unmarshal(Hex(replaced(k37, "6a 00", "6a 02 61 62 6a 01 63"))));
  EXPECT_EQ(r.Body, "c");  // contents of occurrences are never joined
}

TEST(RequestPhase, BodyReusesLargeEnoughStorage) {
  // The single length byte holds n directly, so n must stay below 128; 40, 30 and 100 all do.
  auto decode = [&](RequestPhase& r, std::size_t n) {
    // The body occurrence goes last so that its bytes can simply follow.
    auto in = Hex(without(k37, "6a 00 ") + " 6a " + ToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)}));
    in.resize(in.size() + n, 'z');
    ASSERT_FALSE(r.Unmarshal(in));
    ASSERT_EQ(r.Body->size(), n);
  };
  RequestPhase r;
  decode(r, 40);
  const char* storage = r.Body->data();
  const std::size_t capacity = r.Body->capacity();
  // Thirty bytes fit in the storage left by forty, so the string is reused without reallocating.
  decode(r, 30);
  EXPECT_EQ(r.Body->data(), storage);
  EXPECT_EQ(r.Body->capacity(), capacity);

  decode(r, 100);
  EXPECT_GE(r.Body->capacity(), 100u);
  // The pointer is read again after the 100-byte decode, since growing may have moved the storage.
  storage = r.Body->data();
  ASSERT_FALSE(r.Unmarshal(Hex(k37)));
  EXPECT_TRUE(r.Body.has_value());
  EXPECT_EQ(r.Body->size(), 0u);
  EXPECT_EQ(r.Body->data(), storage);  // present, empty, in the larger storage
}

}  // namespace
}  // namespace msgmodsec
