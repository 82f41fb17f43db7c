/*
 * Encodes and decodes the two-string Header record. Unmarshal merges each field's last occurrence
 * into the record and then requires both key and value.
 */
#include "internal/msgmodsec/wire.h"

namespace msgmodsec {

void Header::Reset() { *this = Header(); }

// The 2 counts the two one-byte keys, 0x0A and 0x12.
std::int64_t Header::Size() const { return 2 + wire::sizeOfStrings(Key, Value); }

Result<std::int64_t> Header::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  wire::Writer w(buf);
  // The writer fills buf from its end backward, so field 2 goes first in order to land after field
  // 1.
  w.String<0x12>(Value);
  w.String<0x0A>(Key);
  return {w.written(), Error()};
}

Result<Bytes> Header::Marshal() const { return wire::Marshal(*this); }

Error Header::Unmarshal(std::span<const std::uint8_t> in) {
  wire::Reader r(in);
  bool seenKey = false, seenValue = false;
  while (r.More()) {
    wire::Tag tag;
    if (Error err = r.Key("Header", tag)) return err;
    Error err;
    switch (tag.field) {
      case 1: err = r.String(tag, "Key", Key), seenKey = true; break;
      case 2: err = r.String(tag, "Value", Value), seenValue = true; break;
      default: err = r.Skip(tag); break;
    }
    if (err) return err;  // before a seen mark set above can count
  }
  // Key is checked first, so an empty input reports "key".
  if (!seenKey) return Error::RequiredNotSet("key");
  if (!seenValue) return Error::RequiredNotSet("value");
  return Error();
}

}  // namespace msgmodsec
