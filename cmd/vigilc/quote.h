// The quoted form of a byte string: the text between double quotes, taken as
// UTF-8 character by character, with escapes for what cannot stand as itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vigilc {

// Appends the quoted form of s to out:
//   " and \                       a backslash, then the character
//   07 08 0c 0a 0d 09 0b           \a \b \f \n \r \t \v
//   other characters below 20, 7f  \x and two lower-case hex digits
//   a byte that starts no valid    \x and its two hex digits; decoding goes on
//   UTF-8 sequence                 at the next byte
//   printable characters           themselves: Unicode categories L, M, N, P, S
//                                  and the ASCII space
//   anything else                  \u and four hex digits below U+10000,
//                                  \U and eight from U+10000 on
// Valid UTF-8 is strict: overlong forms, surrogates, values above U+10FFFF and
// sequences cut short are invalid.
// Out is a std::string or anything else with push_back(char) and
// append(const char*, size_t).
template <class Out>
void AppendQuoted(Out& out, std::string_view s);

// The quoted form of s on its own.
std::string Quoted(std::string_view s);

// Decodes one character at the start of s (s not empty): its code point and the
// number of bytes it takes, or valid == false and width 1 when the first byte
// starts no valid sequence.
struct DecodedRune {
  char32_t rune;
  int width;  // 1 to 4
  bool valid;
};
DecodedRune DecodeRune(std::string_view s);

// True for a character of Unicode category L, M, N, P or S, or the ASCII space.
bool IsPrint(char32_t r);

namespace quote_detail {
constexpr bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

template <class Out>
void AppendEscape(Out& out, char kind, std::uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}
}  // namespace quote_detail

template <class Out>
void AppendQuoted(Out& out, std::string_view s) {
  using quote_detail::AppendEscape;
  using quote_detail::IsPlainAscii;
  out.push_back('"');
  while (!s.empty()) {
    // Printable ASCII, the common case, goes over in runs.
    std::size_t plain = 0;
    while (plain < s.size() && IsPlainAscii(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > 0) {
      out.append(s.data(), plain);
      s.remove_prefix(plain);
      continue;
    }
    const auto [r, width, valid] = DecodeRune(s);
    if (!valid) {
      AppendEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view raw = s.substr(0, static_cast<std::size_t>(width));
    s.remove_prefix(static_cast<std::size_t>(width));
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw.data(), raw.size());
      continue;
    }
    char letter = 0;
    switch (r) {
      case U'\a': letter = 'a'; break;
      case U'\b': letter = 'b'; break;
      case U'\f': letter = 'f'; break;
      case U'\n': letter = 'n'; break;
      case U'\r': letter = 'r'; break;
      case U'\t': letter = 't'; break;
      case U'\v': letter = 'v'; break;
    }
    if (letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (r < 0x20 || r == 0x7f) {
      AppendEscape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      AppendEscape(out, 'u', r, 4);
    } else {
      AppendEscape(out, 'U', r, 8);
    }
  }
  out.push_back('"');
}

}  // namespace vigilc
