/*
 * Encodes and decodes the LogPhase record. Fields are written from the last to the first, into the
 * end of the buffer. Decoding records each required field as seen only after it reads without
 * error, then checks the four in field-number order.
 */
#include "internal/msgmodsec/wire.h"

namespace msgmodsec {

void LogPhase::Reset() { *this = LogPhase(); }

std::int64_t LogPhase::Size() const {
  // The 3 counts the one-byte keys of fields 1, 2 and 3; Body's key is added only when Body is
  // present.
  std::int64_t n = 3 + wire::sizeOfStrings(Id, HttpVersion) + wire::sizeOfInt32(ServerStatusCode) +
                   wire::sizeOfHeaders(Headers);
  if (Body) n += 1 + wire::sizeOfBytes(Body->size());
  return n;
}

Result<std::int64_t> LogPhase::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  wire::Writer w(buf);
  w.Bytes<0x2A>(Body);
  // Headers is the only write step here that can fail; the result then carries count 0 and the
  // error.
  if (Error err = w.Headers<0x22>(Headers)) return {0, err};
  w.String<0x1A>(HttpVersion);
  w.Int32<0x10>(ServerStatusCode);
  w.String<0x0A>(Id);
  return {w.written(), Error()};
}

Result<Bytes> LogPhase::Marshal() const { return wire::Marshal(*this); }

Error LogPhase::Unmarshal(std::span<const std::uint8_t> in) {
  bool seenId = false, seenStatus = false, seenVersion = false, seenBody = false;
  wire::Reader r(in);
  while (r.More()) {
    wire::Tag tag;
    if (Error err = r.Key("LogPhase", tag)) return err;
    Error err;
    switch (tag.field) {
      case 1: err = r.String(tag, "Id", Id), seenId = true; break;
      case 2: err = r.Int32(tag, "ServerStatusCode", ServerStatusCode), seenStatus = true; break;
      case 3: err = r.String(tag, "HttpVersion", HttpVersion), seenVersion = true; break;
      // Headers takes no seen mark, since it is repeated and not required.
      case 4: err = r.Headers(tag, Headers); break;
      case 5: err = r.Bytes(tag, "Body", Body), seenBody = true; break;
      default: err = r.Skip(tag); break;
    }
    if (err) return err;  // before a seen mark set above can count
  }
  // Checked in field-number order, so an input lacking both id and body reports "id".
  if (!seenId) return Error::RequiredNotSet("id");
  if (!seenStatus) return Error::RequiredNotSet("server_status_code");
  if (!seenVersion) return Error::RequiredNotSet("http_version");
  if (!seenBody) return Error::RequiredNotSet("body");
  return Error();
}

}  // namespace msgmodsec
