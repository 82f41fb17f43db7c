// Wire rules shared by the four messages: varints, the backward writer of the
// encoders, and the reader that the decoding loops are built on.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msgmodsec/message.h"

namespace msgmodsec {

// Length of v's varint, 1 to 10 bytes, from its bit length.
constexpr int sovMessage(std::uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

// Writes v's varint so that it ends just before offset; gives where it starts.
inline std::size_t encodeVarintMessage(std::span<std::uint8_t> buf, std::size_t offset, std::uint64_t v) {
  offset -= static_cast<std::size_t>(sovMessage(v));
  const std::size_t base = offset;
  while (v >= 0x80) {
    buf[offset++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[offset] = static_cast<std::uint8_t>(v);
  return base;
}

// Measures the one field whose key starts `in`: the bytes it takes, key
// included. Groups are followed to the end-group key that closes the
// outermost one. Fixed-size and length-delimited advances are not tested
// against the end of `in`, so at depth 0 the count may reach beyond it.
Result<std::int64_t> skipMessage(std::span<const std::uint8_t> in);

namespace wire {

enum WireType : int { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Encoded sizes of one field, key bytes excluded.
constexpr std::int64_t sizeOfBytes(std::size_t n) { return static_cast<std::int64_t>(n) + sovMessage(n); }
constexpr std::int64_t sizeOfInt32(std::int32_t v) {
  return sovMessage(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline std::int64_t sizeOfHeaders(const std::vector<Header>& headers) {
  std::int64_t n = 0;
  for (const Header& h : headers) n += 1 + sizeOfBytes(static_cast<std::size_t>(h.Size()));
  return n;
}

// Marshal of every record: one allocation of exactly Size() bytes, filled by
// MarshalToSizedBuffer.
template <class M>
Result<Bytes> Marshal(const M& m) {
  Bytes out(static_cast<std::size_t>(m.Size()));
  auto [n, err] = m.MarshalToSizedBuffer(out);
  if (err) return {Bytes(), err};
  return {std::move(out), Error()};
}

// Fills a buffer from its end towards its start: each value first, then its
// length, then its key, so every length prefix follows its content. The
// encoding of the fields written so far is always the buffer's tail.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> buf) : buf_(buf), pos_(buf.size()) {}

  template <std::uint8_t... Key>
  void String(std::string_view s) {
    raw(s);
    varint(s.size());
    key<Key...>();
  }
  template <std::uint8_t... Key>
  void Int32(std::int32_t v) {
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    key<Key...>();
  }
  template <std::uint8_t... Key>
  void Bool(bool v) {
    buf_[--pos_] = v ? 1 : 0;
    key<Key...>();
  }
  // A bytes field is written only when present.
  template <std::uint8_t... Key>
  void Bytes(const std::optional<std::string>& v) {
    if (v) String<Key...>(*v);
  }
  // Each element's own encoder writes it in place; its count becomes the
  // length prefix, so no element is sized twice.
  template <std::uint8_t Key>
  Error Headers(const std::vector<Header>& headers) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      auto [n, err] = it->MarshalToSizedBuffer(buf_.first(pos_));
      if (err) return err;
      pos_ -= static_cast<std::size_t>(n);
      varint(static_cast<std::uint64_t>(n));
      key<Key>();
    }
    return Error();
  }

  std::int64_t written() const { return static_cast<std::int64_t>(buf_.size() - pos_); }

 private:
  void raw(std::string_view s) {
    pos_ -= s.size();
    if (!s.empty()) std::memcpy(buf_.data() + pos_, s.data(), s.size());
  }
  void varint(std::uint64_t v) { pos_ = encodeVarintMessage(buf_, pos_, v); }
  template <std::uint8_t... Key>
  void key() {
    constexpr std::uint8_t bytes[] = {Key...};
    pos_ -= sizeof bytes;
    std::memcpy(buf_.data() + pos_, bytes, sizeof bytes);
  }

  std::span<std::uint8_t> buf_;
  std::size_t pos_;
};

// A field's key as the decoding loop reads it.
struct Tag {
  std::size_t start;   // offset of the key's first byte
  std::int32_t field;  // key bits 3 to 34, read as signed
  int wireType;
};

// Reads one message's input front to back. Every operation either advances
// past what it read or fails with the codec's error and stores nothing more.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool More() const { return pos_ < in_.size(); }

  // The varint reading rule: at most ten bytes; of the tenth only bit 0
  // counts; an eleventh gives the integer-overflow error, the end of the
  // input the end-of-data error, in that order.
  Error Varint(std::uint64_t& v) {
    if (pos_ < in_.size() && in_[pos_] < 0x80) {
      v = in_[pos_++];
      return Error();
    }
    return varintSlow(v);
  }

  // Reads a key; refuses wire type 4 and then field numbers below 1, with
  // the texts of `message`.
  Error Key(const char* message, Tag& tag) {
    tag.start = pos_;
    std::uint64_t key;
    if (Error err = Varint(key)) return err;
    tag.wireType = static_cast<int>(key & 7);
    tag.field = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));
    if (tag.wireType == kEndGroup) return Error::EndGroupForNonGroup(message);
    if (tag.field <= 0) return Error::IllegalTag(message, tag.field, tag.wireType);
    return Error();
  }

  // Passes over a field the message does not define.
  Error Skip(const Tag& tag);

  Error String(const Tag& tag, const char* field, std::string& out) {
    std::span<const std::uint8_t> run;
    if (Error err = Delimited(tag, field, run)) return err;
    out.assign(reinterpret_cast<const char*>(run.data()), run.size());
    return Error();
  }
  // The byte-field rule: the content is replaced, in the old storage when it
  // is large enough, and the field is present afterwards, even when empty.
  Error Bytes(const Tag& tag, const char* field, std::optional<std::string>& out) {
    std::span<const std::uint8_t> run;
    if (Error err = Delimited(tag, field, run)) return err;
    if (!out) out.emplace();
    out->assign(reinterpret_cast<const char*>(run.data()), run.size());
    return Error();
  }
  // The int32 rule: the field is set to 0, then takes each byte's bits as it
  // is read, so a failed varint leaves the bits read so far.
  template <class Int>
  Error Int32(const Tag& tag, const char* field, Int& out) {
    if (tag.wireType != kVarint) return Error::WrongWireType(field, tag.wireType);
    if (pos_ < in_.size() && in_[pos_] < 0x80) {
      out = static_cast<Int>(in_[pos_++]);
      return Error();
    }
    std::uint32_t bits = 0;
    Error err = int32Slow(bits);
    out = static_cast<Int>(static_cast<std::int32_t>(bits));
    return err;
  }
  // The boolean rule: written only when the varint is complete.
  Error Bool(const Tag& tag, const char* field, bool& out) {
    if (tag.wireType != kVarint) return Error::WrongWireType(field, tag.wireType);
    std::uint64_t v;
    if (Error err = Varint(v)) return err;
    out = v != 0;
    return Error();
  }
  // The embedded-Header rule: a new element is appended once the run's length
  // has passed its checks, and decoded from the run alone; it stays in the
  // list, as far as it got, when its decoding fails.
  Error Headers(const Tag& tag, std::vector<Header>& out) {
    std::span<const std::uint8_t> run;
    if (Error err = Delimited(tag, "Headers", run)) return err;
    return out.emplace_back().Unmarshal(run);
  }

 private:
  // Length-delimited reading, after the wire-type test.
  Error Delimited(const Tag& tag, const char* field, std::span<const std::uint8_t>& run) {
    if (tag.wireType != kBytes) return Error::WrongWireType(field, tag.wireType);
    std::uint64_t length;
    if (Error err = Varint(length)) return err;
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return proto::ErrInvalidLength;
    // pos_ and length are both below 2^63, so the sum cannot wrap.
    const std::uint64_t end = pos_ + length;
    if (end > static_cast<std::uint64_t>(INT64_MAX)) return proto::ErrInvalidLength;
    if (end > in_.size()) return proto::ErrUnexpectedEOF;
    run = in_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ = static_cast<std::size_t>(end);
    return Error();
  }
  Error varintSlow(std::uint64_t& v);
  Error int32Slow(std::uint32_t& bits);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace wire
}  // namespace msgmodsec
