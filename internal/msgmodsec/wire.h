// Wire rules shared by the four messages: varints, the backward writer of the
// encoders, and the reader that the decoding loops are built on.
#pragma once

#include <array>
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

// Encoded sizes of one field, key bytes excluded. With kShort the caller has
// made sure, with allShort(), that every length and integer takes one byte.
template <bool kShort = false>
constexpr std::int64_t sizeOfBytes(std::size_t n) {
  return static_cast<std::int64_t>(n) + (kShort ? 1 : sovMessage(n));
}
template <bool kShort = false>
constexpr std::int64_t sizeOfInt32(std::int32_t v) {
  return kShort ? 1 : sovMessage(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
// Bytes and length prefixes of several string fields, key bytes excluded.
// While every string is shorter than 128 bytes each prefix takes one byte.
template <bool kShort = false, class... Strings>
constexpr std::int64_t sizeOfStrings(const Strings&... s) {
  if (kShort || (s.size() | ...) < 0x80) [[likely]] {
    return static_cast<std::int64_t>((s.size() + ...) + sizeof...(s));
  }
  return (sizeOfBytes(s.size()) + ...);
}
inline std::int64_t sizeOfHeaders(const std::vector<Header>& headers) {
  std::int64_t n = 0;
  for (const Header& h : headers) n += 1 + sizeOfBytes(static_cast<std::size_t>(h.Size()));
  return n;
}

// The values that allShort() tests: a string's or a present body's length, an
// integer as unsigned (so that a negative one is large).
constexpr std::size_t shortTest(const std::string& s) { return s.size(); }
constexpr std::size_t shortTest(const std::optional<std::string>& s) { return s ? s->size() : 0; }
constexpr std::size_t shortTest(std::int32_t v) { return static_cast<std::uint32_t>(v); }
// True when every string given is shorter than 128 bytes and every integer is
// in 0..127: each of their length prefixes and varints is then one byte, as
// Writer<true> and the sizes with kShort take for granted. One test for all.
template <class... Fields>
constexpr bool allShort(const Fields&... f) {
  return (shortTest(f) | ...) < 0x80;
}

// Copies 0 < n < 128 bytes with loads and stores of fixed sizes, overlapping
// where n is not a multiple of them; first the lengths of addresses. A call
// to memcpy with a length known only at run time costs more than copying a
// string this short.
[[gnu::always_inline]] inline void copyShort(std::uint8_t* to, const char* from, std::size_t n) {
  if (n >= 8) {
    if (n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
      for (std::size_t at = 0; at < n - 16; at += 16) std::memcpy(to + at, from + at, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    }
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {  // first, middle and last byte
    to[0] = static_cast<std::uint8_t>(from[0]);
    to[n / 2] = static_cast<std::uint8_t>(from[n / 2]);
    to[n - 1] = static_cast<std::uint8_t>(from[n - 1]);
  }
}

// A successful result holding a new sequence of n bytes, in one allocation,
// left as the allocation gave them: whoever asks for it writes every byte.
// Not inline: across a call it cannot see through, the compiler reads each
// field of the record where the writer uses it, instead of keeping in
// registers (and spilling) every value that sizing the record read.
Result<Bytes> newEncoding(std::size_t n);

// Marshal of every record: one allocation of exactly Size() bytes, filled by
// MarshalToSizedBuffer.
template <class M>
Result<Bytes> Marshal(const M& m) {
  Result<Bytes> r = newEncoding(static_cast<std::size_t>(m.Size()));
  if (Error err = m.MarshalToSizedBuffer(r.value).err) {
    r.value = Bytes();
    r.err = err;
  }
  return r;
}

// A string field and its key, for Writer::Strings.
template <std::uint8_t... Key>
struct StringField {
  static constexpr std::uint8_t kKey[] = {Key...};
  const std::string& value;

  template <class W>
  [[gnu::always_inline]] void WriteTo(W& w) const {
    w.template String<Key...>(value);
  }
};

// The encoding of string fields, each of them empty, given in the order in
// which they are written: the first one given ends it.
template <class... Fields>
constexpr auto emptyStrings() {
  std::array<std::uint8_t, ((sizeof Fields::kKey + 1) + ...)> image{};
  std::size_t at = image.size();
  (
      [&] {
        at -= sizeof Fields::kKey + 1;
        for (std::size_t i = 0; i < sizeof Fields::kKey; ++i) image[at + i] = Fields::kKey[i];
      }(),
      ...);
  return image;
}

// Fills a buffer from its end towards its start: each value first, then its
// length, then its key, so every length prefix follows its content. The
// encoding of the fields written so far is always the buffer's tail.
//
// Writer<true> writes a message that allShort() accepted and that has no
// headers: every length and integer is one byte, stored without a test. It
// counts apart the bytes that such a message has at the same distance from
// its end whatever its contents (keys, lengths, integers, booleans: fixed_)
// and those of the contents (p_ moves back over them), so that fixed_ is a
// constant at every call, which the compiler folds into the stores'
// addresses.
template <bool kShort = false>
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> buf) : begin_(buf.data()), end_(buf.data() + buf.size()), p_(end_) {}

  template <std::uint8_t... Key>
  [[gnu::always_inline]] void String(const std::string& s) {
    string<true, Key...>(s);
  }
  // String fields that follow one another, in the order they are written.
  // Writer<true> first tests whether all are empty, as most are in the
  // common message: their encoding is then a constant, stored at once.
  template <class... Fields>
  [[gnu::always_inline]] void Strings(const Fields&... f) {
    if (kShort && __builtin_expect((f.value.size() | ...) == 0, 1)) {
      static constexpr auto image = emptyStrings<Fields...>();
      fixed_ += image.size();
      std::memcpy(p_ - fixed_, image.data(), image.size());
    } else {
      (f.WriteTo(*this), ...);
    }
  }
  template <std::uint8_t... Key>
  [[gnu::always_inline]] void Int32(std::int32_t v) {
    if (kShort || (v >= 0 && v < 0x80)) [[likely]] {
      *claim<Key...>(1, 0) = static_cast<std::uint8_t>(v);
      return;
    }
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    key<Key...>();
  }
  template <std::uint8_t... Key>
  [[gnu::always_inline]] void Bool(bool v) {
    *claim<Key...>(1, 0) = v ? 1 : 0;
  }
  // A bytes field is written only when present.
  template <std::uint8_t... Key>
  [[gnu::always_inline]] void Bytes(const std::optional<std::string>& v) {
    if constexpr (kShort) {
      // As the field may be absent, its key and length are not at a fixed
      // place: they count with the contents, and fixed_ stays a constant for
      // the fields before it. They are stored whether the field is present or
      // not; when absent, below what is written, where the fields before it
      // are written over them.
      constexpr std::uint8_t bytes[] = {Key...};
      std::size_t n = 0, taken = 0;
      if (v) [[likely]] {
        n = v->size();
        taken = sizeof bytes + 1 + n;
      }
      std::uint8_t* p = p_ - fixed_ - (sizeof bytes + 1 + n);
      std::memcpy(p, bytes, sizeof bytes);
      p[sizeof bytes] = static_cast<std::uint8_t>(n);
      if (__builtin_expect(n != 0, 0)) copyShort(p + sizeof bytes + 1, v->data(), n);
      p_ -= taken;
    } else {
      if (v) string<false, Key...>(*v);
    }
  }
  // Each element's own encoder writes it in place; its count becomes the
  // length prefix, so no element is sized twice. Writer<true> writes none:
  // it is only given messages without headers.
  template <std::uint8_t Key>
  Error Headers(const std::vector<Header>& headers) {
    if constexpr (!kShort) {
      for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        auto [n, err] = it->MarshalToSizedBuffer(std::span<std::uint8_t>(begin_, p_));
        if (err) return err;
        p_ -= n;
        varint(static_cast<std::uint64_t>(n));
        key<Key>();
      }
    }
    return Error();
  }

  std::int64_t written() const { return end_ - (p_ - fixed_); }

 private:
  // Key, one length byte and the bytes, or for 128 bytes and more, key,
  // varint length and the bytes. The key and the length byte count as fixed
  // when fixedPrefix is set. The contents are read only after the stores of
  // key and length, and only when not empty.
  template <bool fixedPrefix, std::uint8_t... Key>
  [[gnu::always_inline]] void string(const std::string& s) {
    const std::size_t n = s.size();
    if (kShort || n < 0x80) [[likely]] {
      std::uint8_t* p = fixedPrefix ? claim<Key...>(1, n) : claim<Key...>(0, 1 + n);
      p[0] = static_cast<std::uint8_t>(n);
      // Most strings of a short message are empty.
      if (__builtin_expect(n != 0, !kShort)) copyShort(p + 1, s.data(), n);
      return;
    }
    raw(s);
    varint(n);
    key<Key...>();
  }
  void raw(std::string_view s) {
    p_ -= s.size();
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
  }
  void varint(std::uint64_t v) {
    if (v < 0x80) [[likely]] {
      *--p_ = static_cast<std::uint8_t>(v);
      return;
    }
    p_ = begin_ + encodeVarintMessage(std::span<std::uint8_t>(begin_, p_), static_cast<std::size_t>(p_ - begin_), v);
  }
  // Moves the position back over the key, `fixed` bytes that count as fixed
  // and `more` that do not, writes the key, and gives where the other bytes
  // go. Only Writer<true> keeps the fixed bytes apart.
  template <std::uint8_t... Key>
  [[gnu::always_inline]] std::uint8_t* claim(std::size_t fixed, std::size_t more) {
    constexpr std::uint8_t bytes[] = {Key...};
    if constexpr (kShort) {
      fixed_ += sizeof bytes + fixed;
      p_ -= more;
    } else {
      p_ -= sizeof bytes + fixed + more;
    }
    std::uint8_t* p = p_ - fixed_;
    std::memcpy(p, bytes, sizeof bytes);
    return p + sizeof bytes;
  }
  template <std::uint8_t... Key>
  void key() {
    constexpr std::uint8_t bytes[] = {Key...};
    p_ -= sizeof bytes;
    std::memcpy(p_, bytes, sizeof bytes);
  }

  std::uint8_t* begin_;
  std::uint8_t* end_;
  // What is written starts at p_ - fixed_; fixed_ stays 0 in Writer<false>.
  std::uint8_t* p_;
  std::size_t fixed_ = 0;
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
