/*
 * Splits the command words into the -path value and the positional lists, or into a help or error
 * outcome whose diagnostic ends in the usage text; words are read left to right until a positional
 * one or "--".
 */
#include "cmd/vigilc/flags.h"

#include <string_view>

namespace vigilc {

std::string UsageText(const std::string& program) {
  std::string s = "Usage of ";
  s += program;
  s += ":\n  -path string\n    \tPath to socket\n";
  return s;
}

ParseResult ParseCommandLine(const std::string& program, const std::vector<std::string>& words) {
  ParseResult result;
  auto fail = [&](std::string line) {
    result.outcome = ParseResult::Outcome::kError;
    result.diagnostic = std::move(line);
    result.diagnostic += '\n';
    result.diagnostic += UsageText(program);
    return result;
  };

  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view word = words[i];
    // A lone "-" is too short to be a flag: it and everything after it are positional.
    if (word.size() < 2 || word[0] != '-') break;  // first positional argument
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(word));
    ++i;

    bool hasValue = false;
    std::string_view value;
    // For "-path=/s" this yields name "path" and value "/s"; "-path=" counts as a given, empty
    // value.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "path") {
      if (!hasValue) {
        if (i == words.size()) return fail("flag needs an argument: -path");
        // The next word is taken as the value even when it starts with a dash; a repeated -path
        // keeps the last one.
        value = words[i++];
      }
      result.options.path.assign(value);
      continue;
    }
    if (name == "h" || name == "help") {
      result.outcome = ParseResult::Outcome::kHelp;
      result.diagnostic = UsageText(program);
      return result;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }

  result.options.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return result;
}

}  // namespace vigilc
