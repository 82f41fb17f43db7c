/*
 * Builds the report text of an Error. Shared kinds give one fixed text each. Formatted kinds
 * splice name() and the stored numbers into their pattern. kNone gives an empty string.
 */
#include "internal/proto/error.h"

#include <charconv>

namespace proto {
namespace {

// Twenty characters cover any int64, so the conversion always fits in the 24-byte buffer.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string Error::Text() const {
  std::string out;
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kUnexpectedEOF:
      out = "unexpected EOF";
      break;
    case Kind::kIntegerOverflow:
      out = "proto: integer overflow";
      break;
    case Kind::kNegativeLength:
      out = "proto: negative length found during unmarshaling";
      break;
    case Kind::kUnexpectedEndOfGroup:
      out = "proto: unexpected end of group";
      break;
    case Kind::kRequiredNotSet:
      // Wire names hold only lower-case letters and underscores: quoting them
      // needs no escapes.
      out.append("proto: required field \"").append(name()).append("\" not set");
      break;
    case Kind::kEndGroupForNonGroup:
      out.append("proto: ").append(name()).append(": wiretype end group for non-group");
      break;
    case Kind::kIllegalTag:
      out.append("proto: ").append(name()).append(": illegal tag ");
      // For example, IllegalTag("Response", 0, 2) reads "proto: Response: illegal tag 0 (wire type
      // 2)".
      appendInt(out, n1_);
      out.append(" (wire type ");
      appendInt(out, n2_);
      out.append(")");
      break;
    case Kind::kWrongWireType:
      out.append("proto: wrong wireType = ");
      // For example, WrongWireType("Id", 0) reads "proto: wrong wireType = 0 for field Id".
      appendInt(out, n1_);
      out.append(" for field ").append(name());
      break;
    case Kind::kIllegalWireType:
      // Here n1_ holds the wire type; for example, 7 gives "proto: illegal wireType 7".
      out.append("proto: illegal wireType ");
      appendInt(out, n1_);
      break;
    case Kind::kMarshalNil:
      out = "proto: Marshal called with nil";
      break;
  }
  return out;
}

}  // namespace proto
