// Our codec against libprotobuf's generated classes for the same schema, on
// identical content. Every benchmark is named <operation>/<content>/<side>:
// side "ours", "libprotobuf" (encoding into a fresh string), or, for decoding,
// "libprotobuf-fresh" (a new message each time) and "libprotobuf-reused" (one
// message, cleared by each parse). Our decoders always fill a new record.
// Each benchmark reports the heap allocations of one operation as the
// counter "allocs".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "internal/msgmodsec/message.h"
#include "msgmodsec/message.pb.h"
#include "tests/support/libprotobuf_bridge.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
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
// The loops.

// Runs op once per iteration and reports its allocations per iteration.
template <class Op>
void Measure(benchmark::State& state, Op op) {
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) op();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}

void OurMarshal(benchmark::State& state, const msgmodsec::RequestPhase& r) {
  Measure(state, [&] {
    auto result = r.Marshal();
    benchmark::DoNotOptimize(result.value.data());
    benchmark::DoNotOptimize(result.err);
  });
}

void PbSerialize(benchmark::State& state, const waf::RequestPhase& m) {
  Measure(state, [&] {
    std::string out;
    bool ok = m.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  });
}

template <class Record>
void OurUnmarshal(benchmark::State& state, const Bytes& in) {
  Measure(state, [&] {
    Record r;
    proto::Error err = r.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r);
  });
}

template <class PbMessage>
void PbParseFresh(benchmark::State& state, const Bytes& in) {
  Measure(state, [&] {
    PbMessage m;
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  });
}

template <class PbMessage>
void PbParseReused(benchmark::State& state, const Bytes& in) {
  PbMessage m;
  Measure(state, [&] {
    bool ok = m.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  });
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

template <class Record, class PbMessage>
void RegisterDecode(const std::string& name, const Bytes& in) {
  benchmark::RegisterBenchmark((name + "/ours").c_str(), OurUnmarshal<Record>, in);
  benchmark::RegisterBenchmark((name + "/libprotobuf-fresh").c_str(), PbParseFresh<PbMessage>, in);
  benchmark::RegisterBenchmark((name + "/libprotobuf-reused").c_str(), PbParseReused<PbMessage>, in);
}

void RegisterAll() {
  // Kept alive for the whole run: the benchmarks hold references to them.
  static const msgmodsec::RequestPhase client = ClientRequest();
  static const msgmodsec::RequestPhase full = FullRequest();
  static const waf::RequestPhase clientPb = ToPb(client);
  static const waf::RequestPhase fullPb = ToPb(full);
  const Bytes clientBytes = Checked(client, clientPb, 51);
  const Bytes fullBytes = Checked(full, fullPb);
  const Bytes verdictBytes = Checked(Verdict(), ToPb(Verdict()), 21);
  const Bytes threeHeadersBytes = Checked(ThreeHeaders(), ToPb(ThreeHeaders()));
  const Bytes logBytes = Checked(Log(), ToPb(Log()));

  benchmark::RegisterBenchmark("RequestPhase.Marshal/client-request/ours", OurMarshal, client);
  benchmark::RegisterBenchmark("RequestPhase.Marshal/client-request/libprotobuf", PbSerialize, clientPb);
  benchmark::RegisterBenchmark("RequestPhase.Marshal/full-request/ours", OurMarshal, full);
  benchmark::RegisterBenchmark("RequestPhase.Marshal/full-request/libprotobuf", PbSerialize, fullPb);
  RegisterDecode<msgmodsec::Response, waf::Response>("Response.Unmarshal/verdict", verdictBytes);
  RegisterDecode<msgmodsec::Response, waf::Response>("Response.Unmarshal/three-headers", threeHeadersBytes);
  RegisterDecode<msgmodsec::RequestPhase, waf::RequestPhase>("RequestPhase.Unmarshal/client-request", clientBytes);
  RegisterDecode<msgmodsec::RequestPhase, waf::RequestPhase>("RequestPhase.Unmarshal/full-request", fullBytes);
  RegisterDecode<msgmodsec::LogPhase, waf::LogPhase>("LogPhase.Unmarshal/two-headers", logBytes);
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
