// vigilc: asks the vigild daemon, over its Unix socket, for its verdict on
// each address of each comma-separated list on the command line.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vigilc/batch.h"
#include "cmd/vigilc/flags.h"

namespace {

// A standard descriptor that the caller left closed is opened on /dev/null
// before anything else can open a descriptor: otherwise the first socket
// would take its number, and texts meant for the stream would go to the
// daemon. What was closed stays silent. Gives 0 or the error number.
int OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself, as the ones below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return errno;
    if (opened != fd) {
      ::close(opened);
      return EBADF;
    }
  }
  return 0;
}

// Every batch holds a connection open while it waits, and there is no limit on
// the number of batches: allow as many descriptors as the hard limit permits.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A failure of the run itself, before any batch has started or of the loop
// that runs them: one line, and the run ends with status 1.
int RunFailed(std::string_view what, int errnum) {
  vigilc::Text m(STDERR_FILENO);
  m << what;
  vigilc::AppendReason(m, errnum);
  m.push_back('\n');
  (void)m.Finish();
  return 1;
}

// Runs one batch per argument, numbered from 1, all at the same time on one
// event loop, and returns when every batch has ended: 0, or 1 when report
// lines could not be written.
int sendRequest(std::string_view path, const std::vector<std::string>& args) {
  vigilc::Run run(path);
  if (const int err = run.loop.Open()) return RunFailed("Could not start: ", err);
  std::vector<vigilc::Job> batches;
  try {
    batches.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
      batches.push_back(vigilc::sendBatch(run, static_cast<std::int64_t>(i + 1), args[i]));
  } catch (const std::bad_alloc&) {
    return RunFailed("Could not start: ", ENOMEM);
  }
  for (vigilc::Job& batch : batches) {
    ++run.pending;
    batch.Start();
  }
  batches.clear();
  if (const int err = run.loop.Run([&run] { return run.pending == 0; }))
    return RunFailed("Could not wait for the daemon: ", err);
  return run.out.status();
}

}  // namespace

int main(int argc, char** argv) {
  if (const int err = OpenStandardDescriptors()) return RunFailed("Could not start: ", err);
  try {
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const vigilc::ParseResult parsed = vigilc::ParseCommandLine(program, words);
    switch (parsed.outcome) {
      case vigilc::ParseResult::Outcome::kHelp: (void)vigilc::WriteLines(STDERR_FILENO, parsed.diagnostic); return 0;
      case vigilc::ParseResult::Outcome::kError: (void)vigilc::WriteLines(STDERR_FILENO, parsed.diagnostic); return 2;
      case vigilc::ParseResult::Outcome::kRun: break;
    }
    const vigilc::Options& options = parsed.options;
    if (options.args.empty()) {
      (void)vigilc::WriteLines(STDERR_FILENO, "No IP addresses to check. Exit\n");
      return 0;
    }
    RaiseDescriptorLimit();
    return sendRequest(options.path, options.args);
  } catch (const std::bad_alloc&) {
    return RunFailed("Could not start: ", ENOMEM);
  }
}
