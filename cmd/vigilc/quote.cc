/*
 * Decodes UTF-8 one character at a time and classifies it for AppendQuoted: DecodeRune checks a
 * sequence strictly and gives its code point and width, IsPrint decides whether the character may
 * appear unescaped, and Quoted builds the quoted form into a fresh string.
 */
#include "cmd/vigilc/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace vigilc {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{0xfffd, 1, false};
  // Reads s[0] without checking, so s must not be empty; AppendQuoted calls it only inside its
  // non-empty loop.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // The lead byte fixes the length and the range the second byte may take,
  // which is what rules out overlong forms, surrogates and values past U+10FFFF.
  int width;
  unsigned char lo = 0x80, hi = 0xbf;
  char32_t r;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    width = 2;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    width = 3;
    r = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;       // overlong below U+0800
    if (b0 == 0xed) hi = 0x9f;       // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;       // overlong below U+10000
    if (b0 == 0xf4) hi = 0x8f;       // above U+10FFFF
  } else {
    return kInvalid;                 // continuation byte, c0, c1, f5..ff
  }
  // A sequence cut short by the end of s is invalid; the result still has width 1, so the caller
  // escapes just the lead byte.
  if (s.size() < static_cast<std::size_t>(width)) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // Example: e2 82 ac starts with r = 2, becomes 0x82 here and 0x20ac after the loop.
  r = (r << 6) | (b1 & 0x3f);
  for (int i = 2; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return kInvalid;
    r = (r << 6) | (b & 0x3f);
  }
  return {r, width, true};
}

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x80) return r > 0x20 && r < 0x7f;
  // Other non-ASCII characters, such as separators like U+00A0 and controls, fall to the default
  // and are escaped.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace vigilc
