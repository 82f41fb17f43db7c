#include <bit>

#include "internal/msgmodsec/wire.h"

namespace msgmodsec {

void RequestPhase::Reset() { *this = RequestPhase(); }

std::int64_t RequestPhase::Size() const {
  // One-byte keys of fields 1-11, 14 and 15, two-byte keys of fields 16-20,
  // and the two boolean values.
  std::int64_t n = 25;
  n += wire::sizeOfStrings(Id, ServerName, ClientAddress, ServerAddress, HttpVersion, Method, UnparsedUri, Scheme,
                           RealIp, BodyFile, Uri, Filename, LocationName, RequestHost);
  n += wire::sizeOfInt32(ClientPort) + wire::sizeOfInt32(ServerPort);
  n += wire::sizeOfHeaders(Headers);
  if (Body) n += 1 + wire::sizeOfBytes(Body->size());
  return n;
}

Result<std::int64_t> RequestPhase::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  wire::Writer w(buf);
  w.String<0xA2, 0x01>(RequestHost);
  w.Bool<0x98, 0x01>(VerdictOnly);
  w.Bool<0x90, 0x01>(LocationIsRe);
  w.String<0x8A, 0x01>(LocationName);
  w.String<0x82, 0x01>(Filename);
  w.String<0x7A>(Uri);
  w.String<0x72>(BodyFile);
  w.Bytes<0x6A>(Body);
  if (Error err = w.Headers<0x62>(Headers)) return {0, err};
  w.String<0x5A>(RealIp);
  w.String<0x52>(Scheme);
  w.String<0x4A>(UnparsedUri);
  w.String<0x42>(Method);
  w.String<0x3A>(HttpVersion);
  w.Int32<0x30>(ServerPort);
  w.String<0x2A>(ServerAddress);
  w.Int32<0x20>(ClientPort);
  w.String<0x1A>(ClientAddress);
  w.String<0x12>(ServerName);
  w.String<0x0A>(Id);
  return {w.written(), Error()};
}

Result<Bytes> RequestPhase::Marshal() const { return wire::Marshal(*this); }

Error RequestPhase::Unmarshal(std::span<const std::uint8_t> in) {
  // Seen marks, bit i for field i + 1. The 17 required fields are 1 to 18
  // without 12 (headers); 19 and 20 are optional.
  constexpr std::uint32_t kRequired = 0x3FFFF & ~(1u << 11);
  static constexpr const char* kWireNames[] = {
      "id",         "server_name", "client_address", "client_port", "server_address", "server_port",
      "http_version", "method",    "unparsed_uri",   "scheme",      "real_ip",        "headers",
      "body",       "body_file",   "uri",            "filename",    "location_name",  "location_is_re",
  };
  std::uint32_t seen = 0;
  wire::Reader r(in);
  while (r.More()) {
    wire::Tag tag;
    if (Error err = r.Key("RequestPhase", tag)) return err;
    Error err;
    switch (tag.field) {
      case 1: err = r.String(tag, "Id", Id); break;
      case 2: err = r.String(tag, "ServerName", ServerName); break;
      case 3: err = r.String(tag, "ClientAddress", ClientAddress); break;
      case 4: err = r.Int32(tag, "ClientPort", ClientPort); break;
      case 5: err = r.String(tag, "ServerAddress", ServerAddress); break;
      case 6: err = r.Int32(tag, "ServerPort", ServerPort); break;
      case 7: err = r.String(tag, "HttpVersion", HttpVersion); break;
      case 8: err = r.String(tag, "Method", Method); break;
      case 9: err = r.String(tag, "UnparsedUri", UnparsedUri); break;
      case 10: err = r.String(tag, "Scheme", Scheme); break;
      case 11: err = r.String(tag, "RealIp", RealIp); break;
      case 12: err = r.Headers(tag, Headers); break;
      case 13: err = r.Bytes(tag, "Body", Body); break;
      case 14: err = r.String(tag, "BodyFile", BodyFile); break;
      case 15: err = r.String(tag, "Uri", Uri); break;
      case 16: err = r.String(tag, "Filename", Filename); break;
      case 17: err = r.String(tag, "LocationName", LocationName); break;
      case 18: err = r.Bool(tag, "LocationIsRe", LocationIsRe); break;
      case 19: err = r.Bool(tag, "VerdictOnly", VerdictOnly); break;
      case 20: err = r.String(tag, "RequestHost", RequestHost); break;
      default: err = r.Skip(tag); break;
    }
    if (err) return err;
    if (tag.field <= 20) seen |= 1u << (tag.field - 1);
  }
  const std::uint32_t missing = ~seen & kRequired;
  if (missing) return Error::RequiredNotSet(kWireNames[std::countr_zero(missing)]);
  return Error();
}

}  // namespace msgmodsec
