// vigilc: asks the vigild daemon, over its Unix socket, for its verdict on
// each address of each comma-separated list on the command line.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/vigilc/batch.h"
#include "cmd/vigilc/flags.h"

namespace {

// Every batch holds a connection open while it waits, and there is no limit on
// the number of batches: allow as many descriptors as the hard limit permits.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::vector<std::string> SplitAtCommas(std::string_view arg) {
  std::vector<std::string> parts;
  for (;;) {
    const auto comma = arg.find(',');
    parts.emplace_back(arg.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    arg.remove_prefix(comma + 1);
  }
}

// Runs one batch per argument, all at the same time, numbered from 1, and
// returns when every batch has ended.
//
// When the system refuses another thread, the oldest running batch is waited
// for, which gives its thread's resources back, and the start is tried again;
// with no batch left to wait for, the batch runs on this thread. Every batch
// runs, however few threads the system allows.
void sendRequest(const std::string& path, const std::vector<std::string>& args) {
  std::mutex printLock;
  std::vector<std::vector<std::string>> batches;
  batches.reserve(args.size());
  for (const std::string& arg : args) batches.push_back(SplitAtCommas(arg));

  std::vector<std::thread> threads;
  threads.reserve(batches.size());
  std::size_t joined = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto number = static_cast<std::int64_t>(i + 1);
    for (;;) {
      try {
        threads.emplace_back(vigilc::sendBatch, number, std::cref(batches[i]), std::cref(path), std::ref(printLock));
        break;
      } catch (const std::system_error&) {
        if (joined < threads.size()) {
          threads[joined++].join();
          continue;
        }
        vigilc::sendBatch(number, batches[i], path, printLock);
        break;
      }
    }
  }
  for (std::size_t j = joined; j < threads.size(); ++j) threads[j].join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vigilc::ParseResult parsed = vigilc::ParseCommandLine(program, words);
  switch (parsed.outcome) {
    case vigilc::ParseResult::Outcome::kHelp:
      vigilc::WriteAll(STDERR_FILENO, parsed.diagnostic);
      return 0;
    case vigilc::ParseResult::Outcome::kError:
      vigilc::WriteAll(STDERR_FILENO, parsed.diagnostic);
      return 2;
    case vigilc::ParseResult::Outcome::kRun:
      break;
  }
  const vigilc::Options& options = parsed.options;
  if (options.args.empty()) {
    vigilc::WriteAll(STDERR_FILENO, "No IP addresses to check. Exit\n");
    return 0;
  }
  RaiseDescriptorLimit();
  sendRequest(options.path, options.args);
  return 0;
}
