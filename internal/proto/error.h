// The error value of the codec and its library binding.
//
// An Error is a small, trivially copyable value: empty on success, otherwise a
// kind and the few parts its text is made of (a static name and up to two
// numbers). Nothing is allocated until Text() is asked for, so neither the
// success path nor a failing decode allocates.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto {

class [[nodiscard]] Error {
 public:
  enum class Kind : std::uint8_t {
    kNone,
    // Shared values: one fixed text each, the same value for the same condition.
    kUnexpectedEOF,         // "unexpected EOF"
    kIntegerOverflow,       // "proto: integer overflow"
    kNegativeLength,        // "proto: negative length found during unmarshaling"
    kUnexpectedEndOfGroup,  // "proto: unexpected end of group"
    // The required-not-set error; name() is the missing field's wire name.
    kRequiredNotSet,
    // Formatted errors.
    kEndGroupForNonGroup,  // name() is the message
    kIllegalTag,           // name() is the message; field number, wire type
    kWrongWireType,        // name() is the field; wire type
    kIllegalWireType,      // wire type
    kMarshalNil,           // "proto: Marshal called with nil"
  };

  constexpr Error() = default;

  static constexpr Error RequiredNotSet(const char* wireName) {
    return Error(Kind::kRequiredNotSet, wireName);
  }
  static constexpr Error EndGroupForNonGroup(const char* message) {
    return Error(Kind::kEndGroupForNonGroup, message);
  }
  static constexpr Error IllegalTag(const char* message, std::int32_t fieldNum, int wireType) {
    return Error(Kind::kIllegalTag, message, fieldNum, static_cast<std::uint8_t>(wireType));
  }
  static constexpr Error WrongWireType(const char* field, int wireType) {
    return Error(Kind::kWrongWireType, field, wireType);
  }
  static constexpr Error IllegalWireType(int wireType) {
    return Error(Kind::kIllegalWireType, nullptr, wireType);
  }

  // True when this is an error.
  constexpr explicit operator bool() const { return kind_ != Kind::kNone; }
  constexpr Kind kind() const { return kind_; }
  // The message, field or wire name the error names; empty where it names none.
  constexpr std::string_view name() const { return name_ ? std::string_view(name_) : std::string_view(); }

  // The error's text, exactly as the system reports it; empty for no error.
  std::string Text() const {
    std::string s;
    AppendText(s);
    return s;
  }
  // Appends the text to out: a std::string, or anything else with
  // append(const char*, size_t). Allocates nothing of its own.
  template <class Out>
  void AppendText(Out& out) const;

  friend constexpr bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.name() == b.name() && a.n1_ == b.n1_ && a.n2_ == b.n2_;
  }

 private:
  friend struct SharedErrors;
  constexpr explicit Error(Kind kind, const char* name = nullptr, std::int32_t n1 = 0, std::uint8_t n2 = 0)
      : name_(name), n1_(n1), kind_(kind), n2_(n2) {}

  // 16 bytes, trivially copyable: returned in registers.
  const char* name_ = nullptr;
  std::int32_t n1_ = 0;  // field number or wire type
  Kind kind_ = Kind::kNone;
  std::uint8_t n2_ = 0;  // wire type beside a field number
};

template <class Out>
void Error::AppendText(Out& out) const {
  auto put = [&out](std::string_view s) { out.append(s.data(), s.size()); };
  auto putInt = [&out](std::int64_t v) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(end - buf));
  };
  switch (kind_) {
    case Kind::kNone:
      break;
    case Kind::kUnexpectedEOF:
      put("unexpected EOF");
      break;
    case Kind::kIntegerOverflow:
      put("proto: integer overflow");
      break;
    case Kind::kNegativeLength:
      put("proto: negative length found during unmarshaling");
      break;
    case Kind::kUnexpectedEndOfGroup:
      put("proto: unexpected end of group");
      break;
    case Kind::kRequiredNotSet:
      // Wire names hold only lower-case letters and underscores: quoting them
      // needs no escapes.
      put("proto: required field \"");
      put(name());
      put("\" not set");
      break;
    case Kind::kEndGroupForNonGroup:
      put("proto: ");
      put(name());
      put(": wiretype end group for non-group");
      break;
    case Kind::kIllegalTag:
      put("proto: ");
      put(name());
      put(": illegal tag ");
      putInt(n1_);
      put(" (wire type ");
      putInt(n2_);
      put(")");
      break;
    case Kind::kWrongWireType:
      put("proto: wrong wireType = ");
      putInt(n1_);
      put(" for field ");
      put(name());
      break;
    case Kind::kIllegalWireType:
      put("proto: illegal wireType ");
      putInt(n1_);
      break;
    case Kind::kMarshalNil:
      put("proto: Marshal called with nil");
      break;
  }
}

struct SharedErrors {
  static constexpr Error kUnexpectedEOF{Error::Kind::kUnexpectedEOF};
  static constexpr Error kIntegerOverflow{Error::Kind::kIntegerOverflow};
  static constexpr Error kNegativeLength{Error::Kind::kNegativeLength};
  static constexpr Error kUnexpectedEndOfGroup{Error::Kind::kUnexpectedEndOfGroup};
  static constexpr Error kMarshalNil{Error::Kind::kMarshalNil};
};

// The shared values. They are constants, so they exist before any code runs.
inline constexpr Error ErrUnexpectedEOF = SharedErrors::kUnexpectedEOF;
inline constexpr Error ErrIntOverflow = SharedErrors::kIntegerOverflow;
inline constexpr Error ErrInvalidLength = SharedErrors::kNegativeLength;
inline constexpr Error ErrUnexpectedEndOfGroup = SharedErrors::kUnexpectedEndOfGroup;
inline constexpr Error ErrMarshalNil = SharedErrors::kMarshalNil;

// A result beside its error, for structured bindings: auto [n, err] = ...
template <class T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

}  // namespace proto
