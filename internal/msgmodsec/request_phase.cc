#include <bit>

#include "internal/msgmodsec/wire.h"

namespace msgmodsec {

void RequestPhase::Reset() { *this = RequestPhase(); }

namespace {

// One-byte keys of fields 1-11, 14 and 15, two-byte keys of fields 16-20,
// and the two boolean values.
constexpr std::int64_t kKeysAndBooleans = 25;
// The size with every string empty, no body and one-byte ports: the above,
// the fourteen strings' zero lengths and the ports.
constexpr std::int64_t kEmptySize = kKeysAndBooleans + 14 + 2;

// Every string shorter than 128 bytes.
[[gnu::noinline]] bool stringsShort(const RequestPhase& m) {
  return wire::allShort(m.Id, m.ServerName, m.ClientAddress, m.ServerAddress, m.HttpVersion, m.Method, m.UnparsedUri,
                        m.Scheme, m.RealIp, m.Body, m.BodyFile, m.Uri, m.Filename, m.LocationName, m.RequestHost);
}

// The common request: no headers, both ports in 0..127, every string shorter
// than 128 bytes. Its sizes and its writing need no test field by field.
// `size` is sizeOf<true>(m), kEmptySize and the strings' lengths: while it
// stays below kEmptySize + 128, no string can reach 128 bytes.
bool isShort(const RequestPhase& m, std::int64_t size) {
  if (!m.Headers.empty() || !wire::allShort(m.ClientPort, m.ServerPort)) return false;
  return size < kEmptySize + 0x80 || stringsShort(m);
}

// The encoded size; with kShort, of a request that isShort() accepts.
template <bool kShort>
std::int64_t sizeOf(const RequestPhase& m) {
  std::int64_t n = kKeysAndBooleans;
  n += wire::sizeOfStrings<kShort>(m.Id, m.ServerName, m.ClientAddress, m.ServerAddress, m.HttpVersion, m.Method,
                                   m.UnparsedUri, m.Scheme, m.RealIp, m.BodyFile, m.Uri, m.Filename, m.LocationName,
                                   m.RequestHost);
  n += wire::sizeOfInt32<kShort>(m.ClientPort) + wire::sizeOfInt32<kShort>(m.ServerPort);
  if constexpr (!kShort) n += wire::sizeOfHeaders(m.Headers);
  if (m.Body) n += 1 + wire::sizeOfBytes<kShort>(m.Body->size());
  return n;
}

// The fields from the last to the first, for either writer. Consecutive
// strings go together, as all of them are empty in the client's request:
// all but ClientAddress, which is kept apart for that reason.
template <bool kShort>
[[gnu::always_inline]] inline Error writeFields(const RequestPhase& m, wire::Writer<kShort>& w) {
  using wire::StringField;
  w.template String<0xA2, 0x01>(m.RequestHost);
  w.template Bool<0x98, 0x01>(m.VerdictOnly);
  w.template Bool<0x90, 0x01>(m.LocationIsRe);
  w.Strings(StringField<0x8A, 0x01>{m.LocationName}, StringField<0x82, 0x01>{m.Filename}, StringField<0x7A>{m.Uri},
            StringField<0x72>{m.BodyFile});
  w.template Bytes<0x6A>(m.Body);
  if (Error err = w.template Headers<0x62>(m.Headers)) return err;
  w.Strings(StringField<0x5A>{m.RealIp}, StringField<0x52>{m.Scheme}, StringField<0x4A>{m.UnparsedUri},
            StringField<0x42>{m.Method}, StringField<0x3A>{m.HttpVersion});
  w.template Int32<0x30>(m.ServerPort);
  w.template String<0x2A>(m.ServerAddress);
  w.template Int32<0x20>(m.ClientPort);
  w.template String<0x1A>(m.ClientAddress);
  w.Strings(StringField<0x12>{m.ServerName}, StringField<0x0A>{m.Id});
  return Error();
}

// Marshal of a request that isShort() accepted, whose size is given.
Result<Bytes> marshalShort(const RequestPhase& m, std::int64_t size) {
  Result<Bytes> r = wire::newEncoding(static_cast<std::size_t>(size));
  wire::Writer<true> w(r.value);
  (void)writeFields(m, w);  // no headers: nothing that could fail
  return r;
}

}  // namespace

std::int64_t RequestPhase::Size() const { return sizeOf<false>(*this); }

Result<std::int64_t> RequestPhase::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  wire::Writer w(buf);
  if (Error err = writeFields(*this, w)) return {0, err};
  return {w.written(), Error()};
}

Result<Bytes> RequestPhase::Marshal() const {
  const std::int64_t size = sizeOf<true>(*this);
  if (isShort(*this, size)) [[likely]] return marshalShort(*this, size);
  return wire::Marshal(*this);
}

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
