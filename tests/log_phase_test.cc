// LogPhase: the log-phase record, encoded and decoded.
#include <climits>

#include "tests/codec_table.h"

namespace msgmodsec {
namespace {

using testing_hex::Hex;

TEST(LogPhase, Encodes) {
  // Id, status and version are always written, zero and empty included; Body appears only once
  // given a value, so an empty string still adds 2a 00.
  const EncodeCase<LogPhase> cases[] = {
      {{}, "0a 00 10 00 1a 00"},
      {{.Body = std::string()}, "0a 00 10 00 1a 00 2a 00"},
      {{.Id = "r1", .ServerStatusCode = 200, .HttpVersion = "HTTP/1.1", .Headers = {{"Accept", "*/*"}},
        .Body = std::string()},
       "0a 02 72 31 10 c8 01 1a 08 48 54 54 50 2f 31 2e 31 22 0d 0a 06 41 63 63 65 70 74 12 03 2a 2f 2a 2a 00"},
      {{.ServerStatusCode = -1, .Body = std::string()}, "0a 00 10 ff ff ff ff ff ff ff ff ff 01 1a 00 2a 00"},
      {{.ServerStatusCode = INT32_MAX}, "0a 00 10 ff ff ff ff 07 1a 00"},
      {{.Id = "a", .ServerStatusCode = 404, .HttpVersion = "1.0", .Headers = {{"K", "v"}, {}}, .Body = "xyz"},
       "0a 01 61 10 94 03 1a 03 31 2e 30 22 06 0a 01 4b 12 01 76 22 04 0a 00 12 00 2a 03 78 79 7a"},
  };
  ExpectEncodes<LogPhase>(cases);
  // 200 id bytes take 1 key byte and a 2-byte length, 203 in all; the status, version and body add
  // two bytes each, giving 209.
  EXPECT_EQ((LogPhase{.Id = std::string(200, 'i'), .Body = std::string()}.Size()), 209);
}

TEST(LogPhase, Decodes) {
  const LogPhase empty{.Body = std::string()};
  // An unknown field 6 is skipped, a status of 2^32 keeps only its low 32 bits, giving 0, and for
  // status and body the last occurrence wins, the body not concatenated.
  const DecodeCase<LogPhase> cases[] = {
      {"0a 00 10 00 1a 00 2a 00", "", empty},
      {"2a 00 1a 00 10 00 0a 00", "", empty},
      {"30 05 0a 00 10 00 1a 00 2a 00", "", empty},
      {"0a 00 10 ff ff ff ff ff ff ff ff ff 01 1a 00 2a 00", "", {.ServerStatusCode = -1, .Body = std::string()}},
      {"0a 00 10 80 80 80 80 10 1a 00 2a 00", "", empty},
      {"0a 00 10 05 10 07 1a 00 2a 00", "", {.ServerStatusCode = 7, .Body = std::string()}},
      {"0a 00 10 00 1a 00 2a 02 61 62 2a 01 63", "", {.Body = "c"}},
      {"0a 00 10 00 1a 00 22 04 0a 00 12 00 2a 00", "", {.Headers = {{}}, .Body = std::string()}},

      {"", "proto: required field \"id\" not set", {}},
      {"0a 00 10 00 1a 00", "proto: required field \"body\" not set", {}},
      {"0a 00 1a 00 2a 00", "proto: required field \"server_status_code\" not set", empty},
      {"0a 00 10 00 2a 00", "proto: required field \"http_version\" not set", empty},
      {"2a 00", "proto: required field \"id\" not set", empty},
      {"0a 00 12 00", "proto: wrong wireType = 2 for field ServerStatusCode", {}},
      {"20 00", "proto: wrong wireType = 0 for field Headers", {}},
      {"0e", "proto: wrong wireType = 6 for field Id", {}},
      {"1d", "proto: wrong wireType = 5 for field HttpVersion", {}},
      {"28 00", "proto: wrong wireType = 0 for field Body", {}},
      {"14", "proto: LogPhase: wiretype end group for non-group", {}},
      {"00", "proto: LogPhase: illegal tag 0 (wire type 0)", {}},
      {"02", "proto: LogPhase: illegal tag 0 (wire type 2)", {}},
      {"36", "proto: illegal wireType 6", {}},
      {"22 00", "proto: required field \"key\" not set", {.Headers = {{}}}},
      {"2a 05 61", "unexpected EOF", {}},
      {"2a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling", {}},
      {"80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow", {}},
      {"10 2a 10 80", "unexpected EOF", {}},  // the status holds the bits read: none
  };
  // When several required fields are absent, id is the one reported; an empty nested header is
  // still appended, and its own missing key is the error.
  ExpectDecodes<LogPhase>(cases);
}

TEST(LogPhase, DecodingMergesIntoAFilledRecord) {
  const LogPhase start{.Id = "old", .ServerStatusCode = 9, .Headers = {{"h", "v"}}, .Body = "kept"};
  const DecodeCase<LogPhase> cases[] = {
      {"0a 00 10 00 1a 00", "proto: required field \"body\" not set", {.Headers = {{"h", "v"}}, .Body = "kept"}},
      {"0a 00 10 00 1a 00 2a 00 22 04 0a 00 12 00", "", {.Headers = {{"h", "v"}, {}}, .Body = std::string()}},
  };
  // Decoding onto start overwrites id, status and version with the input's empty and zero values,
  // appends to Headers rather than replacing them, and replaces Body only when the input holds
  // one; otherwise the required check fails though the old body stays.
  ExpectDecodes<LogPhase>(cases, start);
}

}  // namespace
}  // namespace msgmodsec
