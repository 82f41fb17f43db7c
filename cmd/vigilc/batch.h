// One batch: the requests for the addresses of one command-line argument, sent
// to the daemon and answered with one report line per verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/vigilc/event_loop.h"
#include "cmd/vigilc/output.h"
#include "cmd/vigilc/unix_conn.h"

namespace vigilc {

// The frame buffer of an exchange: all request frames of one connection go out
// in one write of at most this many bytes, and the answer comes back in one
// read of at most this many.
inline constexpr std::size_t kBufferSize = 2048;

// What every batch of a run shares, all on the one thread of the loop.
struct Run {
  explicit Run(std::string_view socketPath) : path(socketPath), connections(loop) {}

  std::string_view path;  // the daemon's socket
  EventLoop loop;
  Connections connections;  // and the descriptors they hold
  std::size_t pending = 0;  // the wait-for-all counter: batches not yet ended
  ReportStream out;         // standard output
  // The loop's one buffer for answers: each answer is decoded within its
  // read step, before any other batch runs.
  ReadBuffer<kBufferSize> answers;
};

// The batch with the given number: its addresses are list cut at every comma.
// Prints its outcome: one report line per verdict on standard output, one
// message per failure on standard error. The report lines of a batch are
// written together, followed by a failure to decode or any later failure; a
// failure that no line went before is written as it happens. Counts
// run.pending down as its very last action.
//
// The request frames of a batch normally fill one buffer and go out over one
// connection. When they take more than kBufferSize bytes, they are cut at
// frame boundaries into several exchanges of at most kBufferSize bytes, sent in
// address order over one connection each, one after another; their verdicts
// are printed together under the batch's number, and the first failure ends the
// batch after the verdicts already received.
//
// A failure to allocate memory ends the batch like any other failure of the
// step it happens in, with the text "cannot allocate memory".
Job sendBatch(Run& run, std::int64_t number, std::string_view list);

// Appends the report line for one verdict, line feed included.
void AppendReportLine(std::string& out, std::int64_t number, std::string_view ip, std::int32_t status,
                      std::int32_t action);

}  // namespace vigilc
