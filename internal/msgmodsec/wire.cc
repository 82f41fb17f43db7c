#include "internal/msgmodsec/wire.h"

#include <climits>

namespace msgmodsec {
namespace {

constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(INT64_MAX);

// The varint reading rule over in from pos; on success pos is past the varint.
Error readVarint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return proto::ErrIntOverflow;
    if (pos >= in.size()) return proto::ErrUnexpectedEOF;
    const std::uint8_t b = in[pos++];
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
    if (depth == 0) return {static_cast<std::int64_t>(pos), Error()};
  }
  return {0, proto::ErrUnexpectedEOF};
}

namespace wire {

Error Reader::varintSlow(std::uint64_t& v) { return readVarint(in_, pos_, v); }

Error Reader::int32Slow(std::uint32_t& bits) {
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return proto::ErrIntOverflow;
    if (pos_ >= in_.size()) return proto::ErrUnexpectedEOF;
    const std::uint8_t b = in_[pos_++];
    if (shift < 32) bits |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) return Error();
  }
}

Error Reader::Skip(const Tag& tag) {
  auto [count, err] = skipMessage(in_.subspan(tag.start));
  if (err) return err;
  // count is below 2^63 and tag.start within the input: the sum cannot wrap.
  const std::uint64_t end = tag.start + static_cast<std::uint64_t>(count);
  if (count < 0 || end > kMaxInt64) return proto::ErrInvalidLength;
  if (end > in_.size()) return proto::ErrUnexpectedEOF;
  pos_ = static_cast<std::size_t>(end);
  return Error();
}

}  // namespace wire
}  // namespace msgmodsec
