// Our codec against libprotobuf's generated classes for the same schema, on
// identical content, in rounds. Each benchmark compares our side of one
// operation with one of libprotobuf's and is named <operation>/<content>/<their
// side>: "libprotobuf" (encoding into a fresh string), or, for decoding,
// "libprotobuf-fresh" (a new message each time) and "libprotobuf-reused" (one
// message, cleared by each parse). Our decoders always fill a new record.
//
// One repetition of a benchmark is one round: a batch of our operation and a
// batch of theirs, back to back, the side that goes first alternating from
// round to round. The round reports, per side, the CPU time and the heap
// allocations of one operation (ours_ns, theirs_ns, ours_allocs,
// theirs_allocs) and their ratio of times (ratio = ours / theirs). Over many
// repetitions, the median of `ratio` is the median of per-round ratios: the
// two sides of a ratio always ran within a few milliseconds of each other, so
// a change in the machine's load between rounds moves both.
//
// Flags besides Google Benchmark's: --batch_ms=N, the CPU time that one side's
// batch takes (default 20).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/alloc_count.h"
#include "internal/msgmodsec/message.h"
#include "msgmodsec/message.pb.h"
#include "tests/support/libprotobuf_bridge.h"

namespace {

using proto::Bytes;
using pbbridge::ToPb;

// ---------------------------------------------------------------------------
// The content.

// What vigilc sends for one address.
msgmodsec::RequestPhase ClientRequest() {
  return msgmodsec::RequestPhase{.ClientAddress = "10.0.0.1", .ServerPort = 80, .Body = std::string()};
}

// A request with every string set, two headers and a 1 KiB body.
msgmodsec::RequestPhase FullRequest() {
  std::string body(1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  return msgmodsec::RequestPhase{
      .Id = "5f0c2a7e-93b1-4d2e-8c4a-1e6b7d9f0a21",
      .ServerName = "www.example.com",
      .ClientAddress = "192.0.2.44",
      .ClientPort = 51234,
      .ServerAddress = "198.51.100.7",
      .ServerPort = 443,
      .HttpVersion = "HTTP/1.1",
      .Method = "POST",
      .UnparsedUri = "/api/v1/orders?id=1234&view=full",
      .Scheme = "https",
      .RealIp = "203.0.113.9",
      .Headers = {{"Host", "www.example.com"}, {"Content-Type", "application/json"}},
      .Body = std::move(body),
      .BodyFile = "/var/cache/vigild/body-000123",
      .Uri = "/api/v1/orders",
      .Filename = "/srv/www/api/v1/orders",
      .LocationName = "/api/",
      .LocationIsRe = true,
      .VerdictOnly = false,
      .RequestHost = "www.example.com",
  };
}

// The 21-byte verdict of the daemon on one address.
msgmodsec::Response Verdict() {
  return msgmodsec::Response{.StatusCode = 403, .Action = msgmodsec::DENY, .Ip = "10.0.0.1"};
}

// A redirect with three headers, two of them longer than a short string.
msgmodsec::Response ThreeHeaders() {
  return msgmodsec::Response{
      .Id = "r-42",
      .StatusCode = 302,
      .Action = msgmodsec::REDIRECT,
      .Ip = "10.0.0.1",
      .Headers = {{"Location", "https://www.example.com/login?next=%2Forders"},
                  {"Set-Cookie", "vigil=7d1e0c; Path=/; HttpOnly"},
                  {"Cache-Control", "no-store"}},
  };
}

msgmodsec::LogPhase Log() {
  return msgmodsec::LogPhase{
      .Id = "5f0c2a7e-93b1-4d2e-8c4a-1e6b7d9f0a21",
      .ServerStatusCode = 200,
      .HttpVersion = "HTTP/1.1",
      .Headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "512"}},
      .Body = std::string(512, 'x'),
  };
}

// ---------------------------------------------------------------------------
// Checks that both sides agree on the content before anything is timed, so
// that no benchmark measures a failing path.

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "codec_bench: %s\n", what);
  std::exit(1);
}

template <class Record>
Bytes Encode(const Record& r) {
  auto [bytes, err] = r.Marshal();
  if (err) Fail("encoding the content failed");
  return bytes;
}

// Our encoding of r, checked to decode with both codecs and to equal what
// libprotobuf writes for the same values.
template <class Record, class PbMessage>
Bytes Checked(const Record& r, const PbMessage& pb, std::size_t expectedSize = 0) {
  Bytes ours = Encode(r);
  if (expectedSize != 0 && ours.size() != expectedSize) Fail("unexpected encoded size");
  std::string theirs;
  if (!pb.SerializeToString(&theirs)) Fail("libprotobuf could not encode the content");
  if (theirs != std::string(ours.begin(), ours.end())) Fail("the two encodings differ");
  Record back;
  if (back.Unmarshal(ours)) Fail("our decoder refused the content");
  PbMessage parsed;
  if (!parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) Fail("libprotobuf refused the content");
  return ours;
}

// ---------------------------------------------------------------------------
// The rounds.

double batchNs = 20e6;

std::uint64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One side's batch: CPU time and allocations per operation.
struct Sample {
  double ns;
  double allocs;
};

template <class Op>
Sample RunBatch(Op& op, std::uint64_t n) {
  const std::uint64_t allocsBefore = bench::Allocations();
  const std::uint64_t start = ThreadCpuNs();
  for (std::uint64_t i = 0; i < n; ++i) op();
  const std::uint64_t stop = ThreadCpuNs();
  const double count = static_cast<double>(n);
  return {static_cast<double>(stop - start) / count, static_cast<double>(bench::Allocations() - allocsBefore) / count};
}

// The number of operations that takes about batchNs of CPU time.
template <class Op>
std::uint64_t BatchSize(Op& op) {
  std::uint64_t n = 1;
  for (;;) {
    const std::uint64_t start = ThreadCpuNs();
    for (std::uint64_t i = 0; i < n; ++i) op();
    const double elapsed = static_cast<double>(ThreadCpuNs() - start);
    if (elapsed >= 2e6 || n >= (std::uint64_t{1} << 40)) {
      const double perOp = elapsed / static_cast<double>(n);
      return perOp > 0 ? static_cast<std::uint64_t>(batchNs / perOp) + 1 : n;
    }
    n *= 2;
  }
}

// Our operation against one of libprotobuf's; each repetition is a round.
template <class Ours, class Theirs>
struct Comparison {
  Ours ours;
  Theirs theirs;
  std::uint64_t nOurs = 0, nTheirs = 0;
  std::uint64_t round = 0;

  void Run(benchmark::State& state) {
    if (nOurs == 0) {
      nOurs = BatchSize(ours);
      nTheirs = BatchSize(theirs);
    }
    Sample o{}, t{};
    for (auto _ : state) {
      if (round++ % 2 == 0) {
        o = RunBatch(ours, nOurs);
        t = RunBatch(theirs, nTheirs);
      } else {
        t = RunBatch(theirs, nTheirs);
        o = RunBatch(ours, nOurs);
      }
    }
    state.counters["ours_ns"] = o.ns;
    state.counters["theirs_ns"] = t.ns;
    state.counters["ratio"] = o.ns / t.ns;
    state.counters["ours_allocs"] = o.allocs;
    state.counters["theirs_allocs"] = t.allocs;
  }
};

template <class Ours, class Theirs>
void Compare(const std::string& name, Ours ours, Theirs theirs) {
  // Lives for the whole run: the benchmark keeps using it.
  auto* c = new Comparison<Ours, Theirs>{std::move(ours), std::move(theirs)};
  benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { c->Run(state); })->Iterations(1);
}

// The operations, each one call with its result dropped.

auto OurMarshal(const msgmodsec::RequestPhase& r) {
  return [&r] {
    auto result = r.Marshal();
    benchmark::DoNotOptimize(result.value.data());
    benchmark::DoNotOptimize(result.err);
  };
}

auto PbSerialize(const waf::RequestPhase& m) {
  return [&m] {
    std::string out;
    bool ok = m.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  };
}

template <class Record>
auto OurUnmarshal(const Bytes& in) {
  return [&in] {
    Record r;
    proto::Error err = r.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  };
}

template <class PbMessage>
auto PbParseFresh(const Bytes& in) {
  return [&in] {
    PbMessage m;
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  };
}

// The message is the lambda's own, so that it outlives every round.
template <class PbMessage>
auto PbParseReused(const Bytes& in) {
  return [&in, m = PbMessage()]() mutable {
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  };
}

template <class Record, class PbMessage>
void CompareDecode(const std::string& name, const Bytes& in) {
  Compare(name + "/libprotobuf-fresh", OurUnmarshal<Record>(in), PbParseFresh<PbMessage>(in));
  Compare(name + "/libprotobuf-reused", OurUnmarshal<Record>(in), PbParseReused<PbMessage>(in));
}

void RegisterAll() {
  // Kept alive for the whole run: the benchmarks hold references to them.
  static const msgmodsec::RequestPhase client = ClientRequest();
  static const msgmodsec::RequestPhase full = FullRequest();
  static const waf::RequestPhase clientPb = ToPb(client);
  static const waf::RequestPhase fullPb = ToPb(full);
  static const Bytes clientBytes = Checked(client, clientPb, 51);
  static const Bytes fullBytes = Checked(full, fullPb);
  static const Bytes verdictBytes = Checked(Verdict(), ToPb(Verdict()), 21);
  static const Bytes threeHeadersBytes = Checked(ThreeHeaders(), ToPb(ThreeHeaders()));
  static const Bytes logBytes = Checked(Log(), ToPb(Log()));

  Compare("RequestPhase.Marshal/client-request/libprotobuf", OurMarshal(client), PbSerialize(clientPb));
  Compare("RequestPhase.Marshal/full-request/libprotobuf", OurMarshal(full), PbSerialize(fullPb));
  CompareDecode<msgmodsec::Response, waf::Response>("Response.Unmarshal/verdict", verdictBytes);
  CompareDecode<msgmodsec::Response, waf::Response>("Response.Unmarshal/three-headers", threeHeadersBytes);
  CompareDecode<msgmodsec::RequestPhase, waf::RequestPhase>("RequestPhase.Unmarshal/client-request", clientBytes);
  CompareDecode<msgmodsec::RequestPhase, waf::RequestPhase>("RequestPhase.Unmarshal/full-request", fullBytes);
  CompareDecode<msgmodsec::LogPhase, waf::LogPhase>("LogPhase.Unmarshal/two-headers", logBytes);
}

// Takes --batch_ms=N out of the arguments.
void ParseOwnFlags(int& argc, char** argv) {
  constexpr std::string_view kBatch = "--batch_ms=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kBatch.size()) == kBatch) {
      const double ms = std::atof(argv[i] + kBatch.size());
      if (!(ms > 0)) Fail("--batch_ms wants a positive number of milliseconds");
      batchNs = ms * 1e6;
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  ParseOwnFlags(argc, argv);
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
