// The command line of vigilc: the one option -path and the address lists.
//
// Parsing follows the rules of Go's flag package, texts included: options come
// first, with one or two dashes; "--" or the first word that is not an option
// ends them; -h and -help ask for the usage text.
#pragma once

#include <string>
#include <vector>

namespace vigilc {

struct Options {
  std::string path;               // -path, empty by default
  std::vector<std::string> args;  // the positional arguments, in order
};

struct ParseResult {
  enum class Outcome {
    kRun,    // options holds the command line
    kHelp,   // write diagnostic (the usage text) to standard error, exit 0
    kError,  // write diagnostic (error line and usage text) to standard error, exit 2
  };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string diagnostic;
};

// "Usage of <program>:\n" and the line pair of -path.
std::string UsageText(const std::string& program);

// Parses the words after the command name. program is the command name as
// invoked; it goes into the usage text.
ParseResult ParseCommandLine(const std::string& program, const std::vector<std::string>& words);

}  // namespace vigilc
