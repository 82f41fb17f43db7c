// Every seed and every input that once failed, through the fuzz oracles; and
// each disagreement with libprotobuf that the oracles excuse, shown to be real.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/oracle.h"
#include "fuzz/schema.h"
#include "fuzz/wire_model.h"
#include "internal/msgmodsec/wire.h"
#include "msgmodsec/message.pb.h"

namespace fuzz {
void PrintTo(Target t, std::ostream* os) { *os << TargetName(t); }
}  // namespace fuzz

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

class Replay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(Replay, CorpusAndRegressionsHoldEveryOracle) {
  const std::string name(fuzz::TargetName(GetParam()));
  int seeds = 0;
  for (const char* dir : {"corpus", "regressions"}) {
    const std::filesystem::path path = std::filesystem::path(FUZZ_DIR) / dir / name;
    if (!std::filesystem::exists(path)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (!entry.is_regular_file()) continue;
      seeds += std::string_view(dir) == "corpus";
      EXPECT_EQ(fuzz::Check(GetParam(), ReadFile(entry.path())), "") << entry.path().filename();
    }
  }
  EXPECT_GT(seeds, 0) << "no corpus for " << name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(fuzz::kTargets),
                         [](const auto& info) { return std::string(fuzz::TargetName(info.param)); });

// libprotobuf's verdict on a whole message, required fields included.
template <class Pb>
bool PbAccepts(const Bytes& in) {
  Pb p;
  return p.ParsePartialFromArray(in.data(), static_cast<int>(in.size())) && p.IsInitialized();
}

// Each excused disagreement, on a small input: the wire model names it, our
// decoder and libprotobuf really part on it, each the way the table says.
TEST(Divergence, EachExcusedDisagreementIsReal) {
  struct Case {
    const char* what;
    const char* hex;  // a Header, except where `response` is set
    unsigned divergence;
    bool weAccept;
    bool response = false;
  };
  const Case cases[] = {
      {"known field, other wire type", "0a 00 12 00 08 01", fuzz::kWrongWireType, false},
      {"6-byte key", "8a 80 80 80 80 01 00 12 00", fuzz::kKeyBeyondTag, true},
      {"5-byte key above 2^32 names another field", "12 00 8a 80 80 80 10 00", fuzz::kKeyBeyondTag, false},
      {"6-byte length", "0a 80 80 80 80 80 00 12 00", fuzz::kLongLength, true},
      {"group closed by another number", "0a 00 12 00 1b 24", fuzz::kGroupMismatch, true},
      {"field 0 inside a group", "0a 00 12 00 1b 00 00 1c", fuzz::kFieldZeroSkipped, true},
      {"Action without a name", "18 07", fuzz::kUnnamedAction, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes in = FromHex(c.hex);
    const fuzz::Outcome model = fuzz::WalkMessage(c.response ? fuzz::kResponseSchema : fuzz::kHeaderSchema, in);
    EXPECT_EQ(model.divergences, c.divergence) << fuzz::DivergenceNames(model.divergences);
    EXPECT_EQ(model.error.empty(), c.weAccept) << model.error;
    EXPECT_NE(c.response ? PbAccepts<waf::Response>(in) : PbAccepts<waf::Header>(in), c.weAccept);
    EXPECT_EQ(fuzz::Check(c.response ? fuzz::Target::kResponse : fuzz::Target::kHeader, in), "");
  }

  // Groups nested 101 deep: past libprotobuf's recursion limit, not ours.
  Bytes deep(101, 0x1b);
  deep.insert(deep.end(), 101, 0x1c);
  deep.insert(deep.end(), {0x0a, 0x00, 0x12, 0x00});
  EXPECT_EQ(fuzz::WalkMessage(fuzz::kHeaderSchema, deep).divergences, fuzz::kGroupDepth);
  EXPECT_FALSE(PbAccepts<waf::Header>(deep));
  deep.erase(deep.begin());
  deep.erase(deep.begin() + 100);
  EXPECT_EQ(fuzz::WalkMessage(fuzz::kHeaderSchema, deep).divergences, 0u);
  EXPECT_TRUE(PbAccepts<waf::Header>(deep));

  // skipMessage against WireFormatLite::SkipField: a length of 2^32 is 0 for
  // libprotobuf's 32-bit length, and the first key may have field number 0.
  for (const auto& [hex, divergence, ourCount, theirs] :
       {std::tuple{"0a 80 80 80 80 10", fuzz::kLength32 | fuzz::kLongLength, std::int64_t{6} + (std::int64_t{1} << 32), true},
        std::tuple{"00 00", unsigned{fuzz::kFieldZeroSkipped}, std::int64_t{2}, false}}) {
    SCOPED_TRACE(hex);
    const Bytes in = FromHex(hex);
    EXPECT_EQ(fuzz::WalkSkip(in).divergences, divergence);
    auto [count, err] = msgmodsec::skipMessage(in);
    EXPECT_FALSE(err);
    EXPECT_EQ(count, ourCount);
    google::protobuf::io::CodedInputStream cis(in.data(), static_cast<int>(in.size()));
    std::uint32_t tag;
    EXPECT_EQ(cis.ReadVarint32(&tag) && google::protobuf::internal::WireFormatLite::SkipField(&cis, tag), theirs);
    EXPECT_EQ(fuzz::Check(fuzz::Target::kSkipMessage, in), "");
  }
}

}  // namespace
