// The four messages as the fuzz oracles see them: for each field its number,
// member name, wire name, kind and label. Kept apart from the codec on
// purpose, so that the oracles judge the decoders by a table of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

// kInt32, kEnum and kBool are read as varints (wire type 0); kString, kBytes and kHeaders are read
// as length-delimited runs (wire type 2).
enum class Kind : std::uint8_t { kString, kInt32, kEnum, kBool, kBytes, kHeaders };

struct Field {
  std::int32_t number;
  std::string_view member;    // the name in wrong-wire-type texts
  std::string_view wireName;  // the name in required-not-set texts
  Kind kind;
  // A required field not seen by the message's end makes the walker fail with wireName in the
  // required-not-set text.
  bool required;

  // For example, a kBool field gives 0 and a kHeaders field gives 2; the walker compares this with
  // the key's low three bits.
  int wireType() const { return kind == Kind::kInt32 || kind == Kind::kEnum || kind == Kind::kBool ? 0 : 2; }
};

struct Schema {
  std::string_view name;  // as in the message-level error texts
  std::span<const Field> fields;

  // A linear search by number. It gives nullptr for any number not in the table, which the walker
  // then skips as an unknown field.
  const Field* find(std::int64_t number) const {
    for (const Field& f : fields)
      if (f.number == number) return &f;
    return nullptr;
  }
  bool hasHeaders() const {
    for (const Field& f : fields)
      if (f.kind == Kind::kHeaders) return true;
    return false;
  }
};

// The embedded message that the walker reads at level 1 for each run of a kHeaders field.
inline constexpr Field kHeaderFields[] = {
    {1, "Key", "key", Kind::kString, true},
    {2, "Value", "value", Kind::kString, true},
};

// Kept in field-number order; fields 12, 19 and 20 are the only ones not required, which leaves 17
// required.
inline constexpr Field kRequestPhaseFields[] = {
    {1, "Id", "id", Kind::kString, true},
    {2, "ServerName", "server_name", Kind::kString, true},
    {3, "ClientAddress", "client_address", Kind::kString, true},
    {4, "ClientPort", "client_port", Kind::kInt32, true},
    {5, "ServerAddress", "server_address", Kind::kString, true},
    {6, "ServerPort", "server_port", Kind::kInt32, true},
    {7, "HttpVersion", "http_version", Kind::kString, true},
    {8, "Method", "method", Kind::kString, true},
    {9, "UnparsedUri", "unparsed_uri", Kind::kString, true},
    {10, "Scheme", "scheme", Kind::kString, true},
    {11, "RealIp", "real_ip", Kind::kString, true},
    {12, "Headers", "headers", Kind::kHeaders, false},
    {13, "Body", "body", Kind::kBytes, true},
    {14, "BodyFile", "body_file", Kind::kString, true},
    {15, "Uri", "uri", Kind::kString, true},
    {16, "Filename", "filename", Kind::kString, true},
    {17, "LocationName", "location_name", Kind::kString, true},
    {18, "LocationIsRe", "location_is_re", Kind::kBool, true},
    {19, "VerdictOnly", "verdict_only", Kind::kBool, false},
    {20, "RequestHost", "request_host", Kind::kString, false},
};

inline constexpr Field kLogPhaseFields[] = {
    {1, "Id", "id", Kind::kString, true},
    {2, "ServerStatusCode", "server_status_code", Kind::kInt32, true},
    {3, "HttpVersion", "http_version", Kind::kString, true},
    {4, "Headers", "headers", Kind::kHeaders, false},
    {5, "Body", "body", Kind::kBytes, true},
};

// Action is the only required field here, so an empty input fails naming "action".
inline constexpr Field kResponseFields[] = {
    {1, "Id", "id", Kind::kString, false},
    {2, "StatusCode", "status_code", Kind::kInt32, false},
    {3, "Action", "action", Kind::kEnum, true},
    {4, "Data", "data", Kind::kString, false},
    {5, "Ip", "ip", Kind::kString, false},
    {6, "SplashCookie", "splash_cookie", Kind::kString, false},
    {7, "Headers", "headers", Kind::kHeaders, false},
};

// The name goes into the end-group and illegal-tag error texts of its message.
inline constexpr Schema kHeaderSchema{"Header", kHeaderFields};
inline constexpr Schema kRequestPhaseSchema{"RequestPhase", kRequestPhaseFields};
inline constexpr Schema kLogPhaseSchema{"LogPhase", kLogPhaseFields};
inline constexpr Schema kResponseSchema{"Response", kResponseFields};

}  // namespace fuzz
