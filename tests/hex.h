// Hex fixtures for the codec tables: "0a 01 61" <-> bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_hex {

// Spaces are dropped anywhere, even between the two digits of a byte; an uppercase digit, any
// other character or a final lone digit throws std::invalid_argument.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex fixture");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

template <class Bytes>
std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out.push_back(' ');
    // Casting before shifting keeps a signed char byte such as 0xff from indexing kDigits with a
    // negative value; the output is lowercase pairs split by single spaces, which Hex reads back.
    out.push_back(kDigits[static_cast<std::uint8_t>(b) >> 4]);
    out.push_back(kDigits[static_cast<std::uint8_t>(b) & 15]);
  }
  return out;
}

// Concatenation of fixtures and encodings, whatever their allocators.
template <class A, class B>
std::vector<std::uint8_t, A> operator+(std::vector<std::uint8_t, A> a, const std::vector<std::uint8_t, B>& b) {
  // a arrives by value, so the result keeps a's allocator.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace testing_hex
