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
constexpr int sovMessage(std::uint64_t v) {
  return static_cast<int>((static_cast<unsigned>(std::bit_width(v | 1)) + 6) / 7);
}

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
// Bytes and length prefixes of several string fields, key bytes excluded.
// While every string is shorter than 128 bytes each prefix takes one byte.
template <class... Strings>
constexpr std::int64_t sizeOfStrings(const Strings&... s) {
  if ((s.size() | ...) < 0x80) [[likely]] {
    return static_cast<std::int64_t>((s.size() + ...) + sizeof...(s));
  }
  return (sizeOfBytes(s.size()) + ...);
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
    if (s.size() < 0x80) [[likely]] {  // key, one length byte, the bytes
      std::uint8_t* p = claim<Key...>(1 + s.size());
      p[0] = static_cast<std::uint8_t>(s.size());
      if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
      return;
    }
    raw(s);
    varint(s.size());
    key<Key...>();
  }
  template <std::uint8_t... Key>
  void Int32(std::int32_t v) {
    if (v >= 0 && v < 0x80) [[likely]] {
      *claim<Key...>(1) = static_cast<std::uint8_t>(v);
      return;
    }
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    key<Key...>();
  }
  template <std::uint8_t... Key>
  void Bool(bool v) {
    *claim<Key...>(1) = v ? 1 : 0;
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
  void varint(std::uint64_t v) {
    if (v < 0x80) [[likely]] {
      buf_[--pos_] = static_cast<std::uint8_t>(v);
      return;
    }
    pos_ = encodeVarintMessage(buf_, pos_, v);
  }
  // Moves the position back over the key and `n` more bytes, writes the key,
  // and gives where those n bytes go.
  template <std::uint8_t... Key>
  std::uint8_t* claim(std::size_t n) {
    constexpr std::uint8_t bytes[] = {Key...};
    pos_ -= sizeof bytes + n;
    std::uint8_t* p = buf_.data() + pos_;
    std::memcpy(p, bytes, sizeof bytes);
    return p + sizeof bytes;
  }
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

// Where a slow path stopped reading, and how it ended.
struct Step {
  const std::uint8_t* p;
  Error err;
};
// The slow paths take the position by value and hand back where they
// stopped, so that the decoding loop can keep it in a register.
Step varintSlow(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& v);
Step int32Slow(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& bits);
Step skipField(const std::uint8_t* begin, const std::uint8_t* end, std::size_t start);
void storeString(std::string& out, const std::uint8_t* p, std::size_t n);

// Reads one message's input front to back. Every operation either advances
// past what it read or fails with the codec's error and stores nothing more.
// The common cases (one-byte keys and lengths, small integers, empty strings)
// are handled inline.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  bool More() const { return p_ != end_; }

  // The varint reading rule: at most ten bytes; of the tenth only bit 0
  // counts; an eleventh gives the integer-overflow error, the end of the
  // input the end-of-data error, in that order.
  [[gnu::always_inline]] Error Varint(std::uint64_t& v) {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      v = *p_++;
      return Error();
    }
    return take(varintSlow(p_, end_, v));
  }

  // Reads a key; refuses wire type 4 and then field numbers below 1, with
  // the texts of `message`.
  [[gnu::always_inline]] Error Key(const char* message, Tag& tag) {
    tag.start = static_cast<std::size_t>(p_ - begin_);
    std::uint64_t key;
    if (Error err = Varint(key)) return err;
    tag.wireType = static_cast<int>(key & 7);
    tag.field = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));
    if (tag.wireType == kEndGroup) [[unlikely]] return Error::EndGroupForNonGroup(message);
    if (tag.field <= 0) [[unlikely]] return Error::IllegalTag(message, tag.field, tag.wireType);
    return Error();
  }

  // Passes over a field the message does not define.
  Error Skip(const Tag& tag) { return take(skipField(begin_, end_, tag.start)); }

  [[gnu::always_inline]] Error String(const Tag& tag, const char* field, std::string& out) {
    std::span<const std::uint8_t> run;
    if (Error err = Delimited(tag, field, run)) return err;
    if (run.empty()) {
      out.clear();
    } else {
      storeString(out, run.data(), run.size());
    }
    return Error();
  }
  // The byte-field rule: the content is replaced, in the old storage when it
  // is large enough, and the field is present afterwards, even when empty.
  Error Bytes(const Tag& tag, const char* field, std::optional<std::string>& out) {
    std::span<const std::uint8_t> run;
    if (Error err = Delimited(tag, field, run)) return err;
    if (!out) out.emplace();
    storeString(*out, run.data(), run.size());
    return Error();
  }
  // The int32 rule: the field is set to 0, then takes each byte's bits as it
  // is read, so a failed varint leaves the bits read so far.
  template <class Int>
  [[gnu::always_inline]] Error Int32(const Tag& tag, const char* field, Int& out) {
    if (tag.wireType != kVarint) [[unlikely]] return Error::WrongWireType(field, tag.wireType);
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      out = static_cast<Int>(*p_++);
      return Error();
    }
    if (end_ - p_ >= 2 && p_[1] < 0x80) {
      out = static_cast<Int>((p_[0] & 0x7F) | p_[1] << 7);
      p_ += 2;
      return Error();
    }
    std::uint32_t bits = 0;
    Error err = take(int32Slow(p_, end_, bits));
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
  Error take(Step s) {
    p_ = s.p;
    return s.err;
  }
  // Length-delimited reading, after the wire-type test.
  [[gnu::always_inline]] Error Delimited(const Tag& tag, const char* field, std::span<const std::uint8_t>& run) {
    if (tag.wireType != kBytes) [[unlikely]] return Error::WrongWireType(field, tag.wireType);
    std::uint64_t length;
    if (Error err = Varint(length)) return err;
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return proto::ErrInvalidLength;
    // The offset and the length are both below 2^63, so the sum cannot wrap.
    const auto offset = static_cast<std::uint64_t>(p_ - begin_);
    if (offset + length > static_cast<std::uint64_t>(INT64_MAX)) return proto::ErrInvalidLength;
    if (length > static_cast<std::uint64_t>(end_ - p_)) return proto::ErrUnexpectedEOF;
    run = std::span<const std::uint8_t>(p_, static_cast<std::size_t>(length));
    p_ += length;
    return Error();
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace wire
}  // namespace msgmodsec
