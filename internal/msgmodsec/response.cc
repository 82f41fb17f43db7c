/*
 * Encodes and decodes a Response. Size adds up each field's key, length prefix and content.
 * MarshalToSizedBuffer fills a buffer of exactly that size from its end, so fields are written in
 * reverse and come out in field-number order. Marshal allocates that buffer and fills it.
 * Unmarshal dispatches each key by field number and insists that the action field appears.
 */
#include "internal/msgmodsec/wire.h"

namespace msgmodsec {

void Response::Reset() { *this = Response(); }

std::int64_t Response::Size() const {
  // The 6 counts one key byte for each non-header field; all six are written even when empty or
  // zero. Each header's key byte is counted inside sizeOfHeaders.
  return 6 + wire::sizeOfStrings(Id, Data, Ip, SplashCookie) + wire::sizeOfInt32(StatusCode) +
         wire::sizeOfInt32(Action) + wire::sizeOfHeaders(Headers);
}

Result<std::int64_t> Response::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  wire::Writer w(buf);
  // Keys are the field number shifted left by three, with the wire type below it; for example,
  // 0x3A is field 7, length-delimited.
  if (Error err = w.Headers<0x3A>(Headers)) return {0, err};
  w.String<0x32>(SplashCookie);
  w.String<0x2A>(Ip);
  w.String<0x22>(Data);
  w.Int32<0x18>(Action);
  w.Int32<0x10>(StatusCode);
  w.String<0x0A>(Id);
  return {w.written(), Error()};
}

Result<Bytes> Response::Marshal() const { return wire::Marshal(*this); }

Error Response::Unmarshal(std::span<const std::uint8_t> in) {
  bool seenAction = false;
  wire::Reader r(in);
  while (r.More()) {
    wire::Tag tag;
    if (Error err = r.Key("Response", tag)) return err;
    Error err;
    switch (tag.field) {
      case 1: err = r.String(tag, "Id", Id); break;
      case 2: err = r.Int32(tag, "StatusCode", StatusCode); break;
      case 3: err = r.Int32(tag, "Action", Action), seenAction = true; break;
      case 4: err = r.String(tag, "Data", Data); break;
      case 5: err = r.String(tag, "Ip", Ip); break;
      case 6: err = r.String(tag, "SplashCookie", SplashCookie); break;
      case 7: err = r.Headers(tag, Headers); break;
      // Unknown fields, including whole groups, are measured by skipField and passed over.
      default: err = r.Skip(tag); break;
    }
    if (err) return err;  // before the seen mark set above can count
  }
  // Action is the only required field, so an empty input returns the required-not-set error for
  // "action".
  if (!seenAction) return Error::RequiredNotSet("action");
  return Error();
}

}  // namespace msgmodsec
