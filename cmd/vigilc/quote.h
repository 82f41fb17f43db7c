// The quoted form of a byte string: the text between double quotes, taken as
// UTF-8 character by character, with escapes for what cannot stand as itself.
#pragma once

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
void AppendQuoted(std::string& out, std::string_view s);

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

}  // namespace vigilc
