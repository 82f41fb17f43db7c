// Option parsing: the words after the command name in, the outcome out.
#include "cmd/vigilc/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Outcome = vigilc::ParseResult::Outcome;

// Every kError diagnostic is a one-line reason followed by this text, and every kHelp diagnostic
// is this text alone.
const std::string kUsage = "Usage of vigilc:\n  -path string\n    \tPath to socket\n";

// The diagnostic is checked in every case, so kRun cases pin it to empty; path and args are
// checked only for kRun.
struct FlagCase {
  std::vector<std::string> words;
  Outcome outcome;
  std::string path;                // when kRun
  std::vector<std::string> args;   // when kRun
  std::string diagnostic;          // when not kRun
};

// Named by the words, each in brackets.
void PrintTo(const FlagCase& c, std::ostream* os) {
  // The brackets keep empty words visible, so {"", "-x"} prints as [][-x].
  for (const std::string& w : c.words) *os << '[' << w << ']';
}

class FlagsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parse) {
  const FlagCase& c = GetParam();
  const vigilc::ParseResult r = vigilc::ParseCommandLine("vigilc", c.words);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.diagnostic, c.diagnostic);
  if (c.outcome == Outcome::kRun) {
    EXPECT_EQ(r.options.path, c.path);
    EXPECT_EQ(r.options.args, c.args);
  }
}

// Both one and two dashes work, the value can follow '=' or come as the next word, and only the
// first '=' splits, so -path=a=b gives a=b. A repeated option keeps its last value, and the word
// after a bare -path is its value even when it is -x or --.
INSTANTIATE_TEST_SUITE_P(
    Values, FlagsTest,
    testing::Values(
        FlagCase{{}, Outcome::kRun, "", {}, ""},
        FlagCase{{"-path", "/s"}, Outcome::kRun, "/s", {}, ""},
        FlagCase{{"--path=/s", "a"}, Outcome::kRun, "/s", {"a"}, ""},
        FlagCase{{"-path=/s", "a"}, Outcome::kRun, "/s", {"a"}, ""},
        FlagCase{{"--path", "/s", "a"}, Outcome::kRun, "/s", {"a"}, ""},
        FlagCase{{"-path=", "a"}, Outcome::kRun, "", {"a"}, ""},
        FlagCase{{"-path=a=b", "a"}, Outcome::kRun, "a=b", {"a"}, ""},
        FlagCase{{"-path", "A", "-path", "B", "a"}, Outcome::kRun, "B", {"a"}, ""},
        FlagCase{{"-path", "-x", "a"}, Outcome::kRun, "-x", {"a"}, ""},
        FlagCase{{"-path", "--", "a"}, Outcome::kRun, "--", {"a"}, ""}));

// Parsing stops at the first word that is not an option, including - and the empty word, and
// everything from there passes on unchanged. A leading -- also ends parsing but is dropped, so
// only the first of two is used up.
INSTANTIATE_TEST_SUITE_P(
    Positional, FlagsTest,
    testing::Values(
        FlagCase{{"a", "-path", "/s"}, Outcome::kRun, "", {"a", "-path", "/s"}, ""},
        FlagCase{{"--", "-1.2.3.4"}, Outcome::kRun, "", {"-1.2.3.4"}, ""},
        FlagCase{{"--", "--", "a"}, Outcome::kRun, "", {"--", "a"}, ""},
        FlagCase{{"-", "-path", "x"}, Outcome::kRun, "", {"-", "-path", "x"}, ""},
        FlagCase{{"", "-x"}, Outcome::kRun, "", {"", "-x"}, ""},
        FlagCase{{"-path", "/s", "a,b", "c"}, Outcome::kRun, "/s", {"a,b", "c"}, ""}));

// -h and -help, with either dash count and any value after '=', give kHelp and the usage, with no
// args kept.
INSTANTIATE_TEST_SUITE_P(
    Help, FlagsTest,
    testing::Values(FlagCase{{"-h", "a"}, Outcome::kHelp, "", {}, kUsage},
                    FlagCase{{"--help"}, Outcome::kHelp, "", {}, kUsage},
                    FlagCase{{"-help=yes"}, Outcome::kHelp, "", {}, kUsage},
                    FlagCase{{"-h=", "a"}, Outcome::kHelp, "", {}, kUsage},
                    // Options before it are parsed; a bad one wins.
                    FlagCase{{"-path", "/s", "-h"}, Outcome::kHelp, "", {}, kUsage},
                    FlagCase{{"-x", "-h"}, Outcome::kError, "", {}, "flag provided but not defined: -x\n" + kUsage}));

// A -path with nothing after it lacks its value, and unknown names are reported with one dash
// whatever was typed. Names match case-sensitively, and three dashes or an empty name before '='
// count as bad syntax.
INSTANTIATE_TEST_SUITE_P(
    Errors, FlagsTest,
    testing::Values(
        FlagCase{{"-path"}, Outcome::kError, "", {}, "flag needs an argument: -path\n" + kUsage},
        FlagCase{{"--path"}, Outcome::kError, "", {}, "flag needs an argument: -path\n" + kUsage},
        FlagCase{{"-x", "1.2.3.4"}, Outcome::kError, "", {}, "flag provided but not defined: -x\n" + kUsage},
        FlagCase{{"--x=1", "a"}, Outcome::kError, "", {}, "flag provided but not defined: -x\n" + kUsage},
        FlagCase{{"-Path", "/s"}, Outcome::kError, "", {}, "flag provided but not defined: -Path\n" + kUsage},
        FlagCase{{"-path=/s", "-p", "a"}, Outcome::kError, "", {}, "flag provided but not defined: -p\n" + kUsage},
        FlagCase{{"---path", "/s"}, Outcome::kError, "", {}, "bad flag syntax: ---path\n" + kUsage},
        FlagCase{{"-=x", "a"}, Outcome::kError, "", {}, "bad flag syntax: -=x\n" + kUsage},
        FlagCase{{"--=", "a"}, Outcome::kError, "", {}, "bad flag syntax: --=\n" + kUsage}));

}  // namespace
