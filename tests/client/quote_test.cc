// The quoted form of report lines and messages, byte string in, text out.
#include "cmd/vigilc/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

// Named by the input's bytes in hex.
void PrintTo(const QuoteCase& c, std::ostream* os) {
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : c.in) *os << kHex[b >> 4] << kHex[b & 15];
}

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quoted) { EXPECT_EQ(vigilc::Quoted(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Escapes, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"10.0.0.1", R"("10.0.0.1")"},
                    QuoteCase{"a b~", R"("a b~")"},
                    QuoteCase{"\"\\", R"("\"\\")"}, QuoteCase{"'", R"("'")"},
                    QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
                    QuoteCase{"a\"b\\c\td\xff", R"("a\"b\\c\td\xff")"}));

INSTANTIATE_TEST_SUITE_P(
    NonAscii, QuoteTest,
    testing::Values(
        // Printable: letters, marks, numbers, punctuation, symbols, stand as themselves.
        QuoteCase{"\xc3\xa9\xe6\x97\xa5\xd9\xa3", "\"\xc3\xa9\xe6\x97\xa5\xd9\xa3\""},  // é 日 Arabic-Indic 3
        QuoteCase{"e\xcc\x81", "\"e\xcc\x81\""},                                        // combining acute (Mn)
        QuoteCase{"\xe2\x80\x94\xe2\x82\xac", "\"\xe2\x80\x94\xe2\x82\xac\""},          // em dash, euro sign
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // U+1F600 (So)
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // U+FFFD itself is valid
        // Not printable: spaces other than the ASCII one, controls, format,
        // private use, unassigned.
        QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xc2\x85", R"("\u0085")"},
        QuoteCase{"\xe2\x80\x8b", R"("\u200b")"}, QuoteCase{"\xe3\x80\x80", R"("\u3000")"},
        QuoteCase{"\xee\x80\x80", R"("\ue000")"}, QuoteCase{"\xcd\xb8", R"("\u0378")"},
        QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"}, QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"}));

INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteTest,
    testing::Values(QuoteCase{"\x80", R"("\x80")"}, QuoteCase{"\xbf\x80", R"("\xbf\x80")"},
                    QuoteCase{"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
                    QuoteCase{"\xc1\xbf", R"("\xc1\xbf")"},                  // overlong 7f
                    QuoteCase{"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},          // overlong U+07FF
                    QuoteCase{"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // overlong U+FFFF
                    QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
                    QuoteCase{"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},          // surrogate U+DFFF
                    QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // U+110000
                    QuoteCase{"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
                    QuoteCase{"\xfe\xff", R"("\xfe\xff")"},
                    // Cut short: each byte escaped, the next character starts after it.
                    QuoteCase{"\xe2\x82", R"("\xe2\x82")"}, QuoteCase{"\xe2\x82" "A", R"("\xe2\x82A")"},
                    QuoteCase{"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
                    QuoteCase{"\xf0\x9f\x98\xf0\x9f\x98\x80", "\"\\xf0\\x9f\\x98\xf0\x9f\x98\x80\""},
                    QuoteCase{"\xc3" "\xc3\xa9", "\"\\xc3\xc3\xa9\""},
                    // Boundaries that are valid.
                    QuoteCase{"\xc2\x80", R"("\u0080")"}, QuoteCase{"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
                    QuoteCase{"\xed\x95\x9c", "\"\xed\x95\x9c\""}, QuoteCase{"\xee\x80\x80", R"("\ue000")"},
                    QuoteCase{"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""}));

}  // namespace
