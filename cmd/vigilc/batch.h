// One batch: the requests for the addresses of one command-line argument, sent
// to the daemon and answered with one report line per verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vigilc {

// The frame buffer of an exchange: all request frames of one connection go out
// from it in one write, and the answer comes back into it in one read.
inline constexpr std::size_t kBufferSize = 2048;

// Writes all of s to the descriptor, across as many writes as the system needs
// (one for a pipe or a terminal in practice). Each report line and each
// message is one call, so that texts of concurrent batches never mix.
void WriteAll(int fd, std::string_view s);

// Sends the batch with the given number and prints its outcome: one report
// line per verdict on standard output, one message per failure on standard
// error. The report lines of a batch are written together while printLock is
// held, and so is a failure to decode the answer; a failure to connect, send or
// receive before any verdict arrived is written without it.
//
// The request frames of a batch normally fill one buffer and go out over one
// connection. When they take more than kBufferSize bytes, they are cut at
// frame boundaries into several exchanges of at most kBufferSize bytes, sent in
// address order over one connection each, one after another; their verdicts
// are printed together under the batch's number, and the first failure ends the
// batch after the verdicts already received.
void sendBatch(std::int64_t number, const std::vector<std::string>& addresses, const std::string& path,
               std::mutex& printLock);

// The report line for one verdict, line feed included.
std::string ReportLine(std::int64_t number, std::string_view ip, std::int32_t status, std::int32_t action);

}  // namespace vigilc
