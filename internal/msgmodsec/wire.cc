/*
 * Holds the out-of-line decoding helpers. readVarint applies the varint rule over a span.
 * skipMessage uses it to measure one field, following groups to their close. The slow paths hand
 * the wire::Reader back a Step, so its position can stay in a register. newEncoding gives Marshal
 * its buffer.
 */
#include "internal/msgmodsec/wire.h"

#include <climits>

namespace msgmodsec {
namespace {

constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(INT64_MAX);

// The varint reading rule over in from pos; on success pos is past the varint.
Error readVarint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // An eleventh byte gives overflow before the end-of-input test, so ten continuation bytes at
    // the very end of the input report overflow, not EOF.
    if (shift >= 64) return proto::ErrIntOverflow;
    if (pos >= in.size()) return proto::ErrUnexpectedEOF;
    const std::uint8_t b = in[pos++];
    // At shift 63, only bit 0 of the tenth byte survives the shift.
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = value;
  return Error();
}

}  // namespace

Result<std::int64_t> skipMessage(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  std::uint64_t depth = 0;
  while (pos < in.size()) {
    std::uint64_t key;
    if (Error err = readVarint(in, pos, key)) return {0, err};
    switch (key & 7) {
      case wire::kVarint: {
        std::uint64_t ignored;
        if (Error err = readVarint(in, pos, ignored)) return {0, err};
        break;
      }
      case wire::kFixed64:
        // Fixed-size and length-delimited advances are not checked against the input's end here;
        // skipField checks the total.
        pos += 8;
        break;
      case wire::kBytes: {
        std::uint64_t length;
        if (Error err = readVarint(in, pos, length)) return {0, err};
        if (length > kMaxInt64) return {0, proto::ErrInvalidLength};
        pos += static_cast<std::size_t>(length);  // pos < 2^63 here: no wrap
        break;
      }
      case wire::kStartGroup:
        ++depth;
        break;
      case wire::kEndGroup:
        if (depth == 0) return {0, proto::ErrUnexpectedEndOfGroup};
        --depth;
        break;
      case wire::kFixed32:
        pos += 4;
        break;
      default:
        return {0, Error::IllegalWireType(static_cast<int>(key & 7))};
    }
    if (pos > kMaxInt64) return {0, proto::ErrInvalidLength};
    // Returns once the first field is complete at depth 0, key included; for example, the bytes 08
    // 96 01 give 3.
    if (depth == 0) return {static_cast<std::int64_t>(pos), Error()};
  }
  // Reached when the input is empty or ends inside an open group.
  return {0, proto::ErrUnexpectedEOF};
}

namespace wire {

Result<Bytes> newEncoding(std::size_t n) { return {Bytes(n), Error()}; }

Step varintSlow(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& v) {
  std::size_t pos = 0;
  Error err = readVarint(std::span<const std::uint8_t>(p, end), pos, v);
  return {p + pos, err};
}

// Consumes up to ten bytes but keeps only the low 32 bits. The caller's bits start at 0, so on
// failure they hold what was read so far.
Step int32Slow(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& bits) {
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return {p, proto::ErrIntOverflow};
    if (p == end) return {p, proto::ErrUnexpectedEOF};
    const std::uint8_t b = *p++;
    // At shift 28, the upper three bits of the byte fall off the 32-bit value.
    if (shift < 32) bits |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) return {p, Error()};
  }
}

Step skipField(const std::uint8_t* begin, const std::uint8_t* end, std::size_t start) {
  const std::uint8_t* key = begin + start;
  auto [count, err] = skipMessage(std::span<const std::uint8_t>(key, end));
  if (err) return {key, err};
  // count is below 2^63 and start within the input: the sum cannot wrap.
  const std::uint64_t stop = start + static_cast<std::uint64_t>(count);
  if (count < 0 || stop > kMaxInt64) return {key, proto::ErrInvalidLength};
  // A field measured past the end of the input, through those unchecked advances, becomes EOF
  // here.
  if (stop > static_cast<std::uint64_t>(end - begin)) return {key, proto::ErrUnexpectedEOF};
  return {begin + stop, Error()};
}

void storeString(std::string& out, const std::uint8_t* p, std::size_t n) {
  out.assign(reinterpret_cast<const char*>(p), n);
}

}  // namespace wire
}  // namespace msgmodsec
