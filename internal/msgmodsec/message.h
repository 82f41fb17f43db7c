// The protocol that vigilc and the vigild daemon share (package waf): two
// enumerations and four records, each record a plain aggregate with one member
// per field in field-number order, and the codec that sizes, encodes and
// decodes them.
//
// Records carry no presence flags: an empty string or a zero is a value like
// any other and is always encoded. Only Body tells absent (nullopt) from
// present and empty. Unmarshal merges into the record it is called on: a
// single field takes its last occurrence, Headers grows by one element per
// occurrence, and after an error the record keeps what was stored before it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/proto/enum_table.h"
#include "internal/proto/error.h"
#include "internal/proto/message.h"

namespace msgmodsec {

using proto::Bytes;
using proto::Error;
using proto::Result;

// The kind of a request frame; its value is the frame's first byte.
enum MessageType : std::int32_t {
  REQUEST = 0,
  LOG = 1,
};

// The daemon's verdict. Any 32-bit value may be carried, named or not.
enum Action : std::int32_t {
  ALLOW = 0,
  DENY = 1,
  DROP = 2,
  REDIRECT = 3,
  ENGINE_OFF = 4,
  NOTFOUND = 5,
  WHITE = 10,
  REMOTE_PROXY = 11,
  WHITE_STATIC = 12,
  BLACK_DENY = 20,
  COUNTRY_BLACK_DENY = 21,
  DENY_LOCAL = 22,
  GRAYLIST = 30,
  UNSUPPORTED_TYPE = 32,
  SPLASH = 40,
  SPLASH_PASS = 41,
  BADREQ = 50,
};

inline constexpr auto kMessageTypeByValue = proto::SortedByValue(std::to_array<proto::EnumEntry>({
    {0, "REQUEST"},
    {1, "LOG"},
}));
inline constexpr auto kActionByValue = proto::SortedByValue(std::to_array<proto::EnumEntry>({
    {0, "ALLOW"},
    {1, "DENY"},
    {2, "DROP"},
    {3, "REDIRECT"},
    {4, "ENGINE_OFF"},
    {5, "NOTFOUND"},
    {10, "WHITE"},
    {11, "REMOTE_PROXY"},
    {12, "WHITE_STATIC"},
    {20, "BLACK_DENY"},
    {21, "COUNTRY_BLACK_DENY"},
    {22, "DENY_LOCAL"},
    {30, "GRAYLIST"},
    {32, "UNSUPPORTED_TYPE"},
    {40, "SPLASH"},
    {41, "SPLASH_PASS"},
    {50, "BADREQ"},
}));
inline constexpr auto kMessageTypeByName = proto::SortedByName(kMessageTypeByValue);
inline constexpr auto kActionByName = proto::SortedByName(kActionByValue);

// The four name tables, registered under "waf.MessageType" and "waf.Action".
inline constexpr proto::EnumNameMap MessageType_name{kMessageTypeByValue};
inline constexpr proto::EnumValueMap MessageType_value{kMessageTypeByName};
inline constexpr proto::EnumNameMap Action_name{kActionByValue};
inline constexpr proto::EnumValueMap Action_value{kActionByName};

// The verdict's name, or its signed decimal value when it has none.
std::string String(Action a);

// One HTTP header.
struct Header {
  std::string Key{};    // 1 key, required
  std::string Value{};  // 2 value, required

  void ProtoMessage() {}
  void Reset();
  std::string String() const;

  std::int64_t Size() const;
  // Writes the encoding into the last Size() bytes of buf, which must hold at
  // least that many, and gives their count; nothing before them is touched.
  Result<std::int64_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  // A new sequence of exactly Size() bytes: one allocation.
  Result<Bytes> Marshal() const;
  Error Unmarshal(std::span<const std::uint8_t> in);

  std::int64_t XXX_Size() const { return Size(); }
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const { return proto::MarshalAppend(*this, std::move(b), deterministic); }
  Error XXX_Unmarshal(std::span<const std::uint8_t> in) { return Unmarshal(in); }
};

// One HTTP request put to the daemon.
struct RequestPhase {
  std::string Id{};                   // 1 id, required
  std::string ServerName{};           // 2 server_name, required
  std::string ClientAddress{};        // 3 client_address, required
  std::int32_t ClientPort = 0;      // 4 client_port, required
  std::string ServerAddress{};        // 5 server_address, required
  std::int32_t ServerPort = 0;      // 6 server_port, required
  std::string HttpVersion{};          // 7 http_version, required
  std::string Method{};               // 8 method, required
  std::string UnparsedUri{};          // 9 unparsed_uri, required
  std::string Scheme{};               // 10 scheme, required
  std::string RealIp{};               // 11 real_ip, required
  std::vector<Header> Headers{};      // 12 headers, repeated
  std::optional<std::string> Body{};  // 13 body, required
  std::string BodyFile{};             // 14 body_file, required
  std::string Uri{};                  // 15 uri, required
  std::string Filename{};             // 16 filename, required
  std::string LocationName{};         // 17 location_name, required
  bool LocationIsRe = false;        // 18 location_is_re, required
  bool VerdictOnly = false;         // 19 verdict_only, optional
  std::string RequestHost{};          // 20 request_host, optional

  void ProtoMessage() {}
  void Reset();
  std::string String() const;

  std::int64_t Size() const;
  Result<std::int64_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Result<Bytes> Marshal() const;
  Error Unmarshal(std::span<const std::uint8_t> in);

  std::int64_t XXX_Size() const { return Size(); }
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const { return proto::MarshalAppend(*this, std::move(b), deterministic); }
  Error XXX_Unmarshal(std::span<const std::uint8_t> in) { return Unmarshal(in); }
};

// The log-phase record of a served request.
struct LogPhase {
  std::string Id{};                    // 1 id, required
  std::int32_t ServerStatusCode = 0; // 2 server_status_code, required
  std::string HttpVersion{};           // 3 http_version, required
  std::vector<Header> Headers{};       // 4 headers, repeated
  std::optional<std::string> Body{};   // 5 body, required

  void ProtoMessage() {}
  void Reset();
  std::string String() const;

  std::int64_t Size() const;
  Result<std::int64_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Result<Bytes> Marshal() const;
  Error Unmarshal(std::span<const std::uint8_t> in);

  std::int64_t XXX_Size() const { return Size(); }
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const { return proto::MarshalAppend(*this, std::move(b), deterministic); }
  Error XXX_Unmarshal(std::span<const std::uint8_t> in) { return Unmarshal(in); }
};

// The daemon's verdict on one request.
struct Response {
  std::string Id{};                          // 1 id, optional
  std::int32_t StatusCode = 0;             // 2 status_code, optional
  ::msgmodsec::Action Action = ALLOW;      // 3 action, required; enum "waf.Action"
  std::string Data{};                        // 4 data, optional
  std::string Ip{};                          // 5 ip, optional
  std::string SplashCookie{};                // 6 splash_cookie, optional
  std::vector<Header> Headers{};             // 7 headers, repeated

  void ProtoMessage() {}
  void Reset();
  std::string String() const;

  std::int64_t Size() const;
  Result<std::int64_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Result<Bytes> Marshal() const;
  Error Unmarshal(std::span<const std::uint8_t> in);

  std::int64_t XXX_Size() const { return Size(); }
  Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const { return proto::MarshalAppend(*this, std::move(b), deterministic); }
  Error XXX_Unmarshal(std::span<const std::uint8_t> in) { return Unmarshal(in); }
};

// The gzip'd schema descriptor, registered as "msgmodsec/message.proto".
std::span<const std::uint8_t> MessageProtoDescriptor();

}  // namespace msgmodsec
