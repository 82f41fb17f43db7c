// The message interface through which the library reaches a record, and the
// generic encode and decode entry points that hand the work to the record's
// own codec.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/proto/error.h"

namespace proto {

// std::allocator, except that an element made without a value is
// default-initialised: for bytes, left as the allocation gave them. A sequence
// sized with resize() or Bytes(n) is then not zero-filled first, which the
// encoders, writing every byte of it, have no use for. Elements made from a
// value (push_back, insert, Bytes(n, v), a list) are set as usual.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <class U>
  constexpr DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
};

// An encoding: a std::vector of bytes but for its allocator. It converts to a
// span of bytes; it compares with another Bytes, not with a
// std::vector<std::uint8_t>.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// A record that sizes, encodes and decodes itself.
template <class T>
concept Message = std::default_initializable<T> &&
                  requires(T& m, const T& c, Bytes b, std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
                    m.ProtoMessage();
                    m.Reset();
                    { c.String() } -> std::same_as<std::string>;
                    { c.XXX_Size() } -> std::same_as<std::int64_t>;
                    { c.XXX_Marshal(std::move(b), true) } -> std::same_as<Result<Bytes>>;
                    { m.XXX_Unmarshal(in) } -> std::same_as<Error>;
                    { c.Size() } -> std::same_as<std::int64_t>;
                    { c.MarshalToSizedBuffer(out) } -> std::same_as<Result<std::int64_t>>;
                  };

// The library's side of XXX_Marshal: the encoding is appended to b, whose
// storage grows only when its spare capacity is too small. Both values of the
// deterministic flag give the same bytes, as no field of these records has an
// order that could vary. The encode entry point hands over an empty b of
// capacity exactly Size(), which is filled in place without a new allocation.
template <Message T>
Result<Bytes> MarshalAppend(const T& m, Bytes b, bool /*deterministic*/) {
  const std::size_t start = b.size();
  b.resize(start + static_cast<std::size_t>(m.Size()));
  auto [n, err] = m.MarshalToSizedBuffer(std::span<std::uint8_t>(b).subspan(start));
  if (err) return {Bytes(), err};
  return {std::move(b), Error()};
}

// Null-safe forms of the library-facing operations.
template <Message T>
std::string String(const T* m) {
  return m ? m->String() : std::string("<nil>");
}
template <Message T>
std::int64_t Size(const T* m) {
  return m ? m->XXX_Size() : 0;
}
template <Message T>
Result<Bytes> XXX_Marshal(const T* m, Bytes b, bool deterministic) {
  if (!m) return {std::move(b), ErrMarshalNil};
  return m->XXX_Marshal(std::move(b), deterministic);
}

// The generic encode entry point: sizes the record, hands XXX_Marshal an empty
// sequence of exactly that capacity, with the deterministic flag clear.
template <Message T>
Result<Bytes> Marshal(const T& m) {
  Bytes b;
  b.reserve(static_cast<std::size_t>(m.XXX_Size()));
  return m.XXX_Marshal(std::move(b), false);
}

// The generic decode entry point: resets the record, then decodes into it.
template <Message T>
Error Unmarshal(std::span<const std::uint8_t> in, T& m) {
  m.Reset();
  return m.XXX_Unmarshal(in);
}

// A message type as the registry keeps it: its qualified name and its
// operations, reached without knowing the record's C++ type.
struct MessageInfo {
  std::string_view name;
  void* (*New)();
  void (*Delete)(void*);
  void (*Reset)(void*);
  std::string (*String)(const void*);  // "<nil>" for null
  std::int64_t (*Size)(const void*);   // 0 for null
  Result<Bytes> (*Marshal)(const void*, Bytes, bool deterministic);
  Error (*Unmarshal)(void*, std::span<const std::uint8_t>);
};

template <Message T>
constexpr MessageInfo MakeMessageInfo(std::string_view name) {
  return MessageInfo{
      name,
      []() -> void* { return new T(); },
      [](void* m) { delete static_cast<T*>(m); },
      [](void* m) { static_cast<T*>(m)->Reset(); },
      [](const void* m) { return String(static_cast<const T*>(m)); },
      [](const void* m) { return Size(static_cast<const T*>(m)); },
      [](const void* m, Bytes b, bool det) { return XXX_Marshal(static_cast<const T*>(m), std::move(b), det); },
      [](void* m, std::span<const std::uint8_t> in) { return static_cast<T*>(m)->XXX_Unmarshal(in); },
  };
}

}  // namespace proto
