// Our encoder against libprotobuf's: random records encode to exactly the bytes
// that libprotobuf serializes for the same values with every singular field
// set, and libprotobuf parses our bytes back to those values.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include <climits>

#include "tests/crosscheck/support.h"

namespace crosscheck {
namespace {

using google::protobuf::Message;
using google::protobuf::UnknownField;

constexpr int kRecords = 300;
constexpr std::uint64_t kSeed = 0x5eed'a000;

// Where libprotobuf's required-field rule and ours part: a record with Body
// absent is encoded without field "body", so it is incomplete.
bool Complete(const msgmodsec::Header&) { return true; }
bool Complete(const msgmodsec::Response&) { return true; }
bool Complete(const msgmodsec::RequestPhase& m) { return m.Body.has_value(); }
bool Complete(const msgmodsec::LogPhase& m) { return m.Body.has_value(); }

// Names of the singular fields that are not set; a message's unknown fields,
// its elements' included.
std::string UnsetSingularFields(const Message& m) {
  std::string names;
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (!f->is_repeated() && !m.GetReflection()->HasField(m, f)) names += (names.empty() ? "" : ",") + f->name();
  }
  return names;
}
int UnknownFieldCount(const Message& m) {
  const auto* r = m.GetReflection();
  int n = r->GetUnknownFields(m).field_count();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    for (int i = 0; i < r->FieldSize(m, f); ++i) n += UnknownFieldCount(r->GetRepeatedMessage(m, f, i));
  }
  return n;
}

template <class T>
class Encode : public ::testing::Test {};
TYPED_TEST_SUITE(Encode, AllMessages, MessageName);

TYPED_TEST(Encode, RandomRecordsGiveLibprotobufsBytesAndParseBack) {
  using Pb = typename TypeParam::Pb;
  for (int i = 0; i < kRecords; ++i) {
    const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(i);
    Gen g(seed);
    const auto rec = TypeParam::Random(g);
    const bool complete = Complete(rec);

    const auto [ours, err] = rec.Marshal();
    ASSERT_FALSE(err) << err.Text();
    SCOPED_TRACE(Trace(seed, View(ours)));
    EXPECT_EQ(rec.Size(), static_cast<std::int64_t>(ours.size()));

    const Pb pb = ToPb(rec);
    ASSERT_EQ(UnsetSingularFields(pb), complete ? "" : "body");
    const std::string theirs = complete ? pb.SerializeAsString() : pb.SerializePartialAsString();
    EXPECT_TRUE(SameBytes(View(ours), theirs));
    EXPECT_EQ(rec.Size(), static_cast<std::int64_t>(pb.ByteSizeLong()));

    Pb back;
    ASSERT_TRUE(complete ? back.ParseFromArray(ours.data(), static_cast<int>(ours.size()))
                         : back.ParsePartialFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_EQ(UnknownFieldCount(back), 0);
    EXPECT_EQ(UnsetSingularFields(back), complete ? "" : "body");
    ExpectSame(back, rec);

    // libprotobuf's bytes decode with ours; an absent Body is refused.
    typename TypeParam::Ours decoded;
    const auto decodeErr = decoded.Unmarshal(Span(theirs));
    if (complete) {
      EXPECT_FALSE(decodeErr) << decodeErr.Text();
      ExpectSame(back, decoded);
    } else {
      EXPECT_EQ(decodeErr.Text(), "proto: required field \"body\" not set");
    }
    if (::testing::Test::HasFailure()) return;  // one reproducer is enough
  }
}

// The common request is written another way than the others: both ways, on
// either side of every boundary between them, give libprotobuf's bytes.
TEST(EncodeCommonRequest, BothWaysGiveLibprotobufsBytes) {
  for (int i = 0; i < kRecords; ++i) {
    const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(i);
    Gen g(seed);
    const msgmodsec::RequestPhase rec = RandomCommonRequest(g);

    const auto [ours, err] = rec.Marshal();
    ASSERT_FALSE(err) << err.Text();
    SCOPED_TRACE(Trace(seed, View(ours)));
    const waf::RequestPhase pb = ToPb(rec);
    EXPECT_TRUE(SameBytes(View(ours), rec.Body ? pb.SerializeAsString() : pb.SerializePartialAsString()));
    EXPECT_EQ(rec.Size(), static_cast<std::int64_t>(ours.size()));
    if (::testing::Test::HasFailure()) return;  // one reproducer is enough
  }
}

// Action values without a name: libprotobuf's closed enum cannot hold them, so
// it writes them as a field it does not know and keeps them as such when it
// parses. Ours carries any 32-bit value as the field itself.
TEST(EncodeUnnamedAction, WrittenAsLibprotobufWritesAnInt32AndKeptAsUnknownByIt) {
  for (std::int32_t action : {6, 7, 31, 51, 1000, -1, -5, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE("Action " + std::to_string(action));
    ASSERT_FALSE(waf::Action_IsValid(action));
    msgmodsec::Response rec;
    rec.Id = "r1";
    rec.StatusCode = -403;
    rec.Action = static_cast<msgmodsec::Action>(action);
    rec.Ip = "10.0.0.1";
    rec.Headers = {{"k", "v"}};

    // libprotobuf's bytes: fields 1 and 2, field 3 by its own int32 writer, then fields 4 to 7.
    waf::Response before, after;
    before.set_id(rec.Id);
    before.set_status_code(rec.StatusCode);
    after.set_data("");
    after.set_ip(rec.Ip);
    after.set_splash_cookie("");
    auto* h = after.add_headers();
    h->set_key("k");
    h->set_value("v");
    std::string theirs = before.SerializePartialAsString();
    {
      google::protobuf::io::StringOutputStream sink(&theirs);
      google::protobuf::io::CodedOutputStream out(&sink);
      out.WriteTag(3 << 3 | 0);
      out.WriteVarint32SignExtended(action);
    }
    theirs += after.SerializePartialAsString();

    const auto [ours, err] = rec.Marshal();
    ASSERT_FALSE(err);
    SCOPED_TRACE(Hex(View(ours)));
    EXPECT_TRUE(SameBytes(View(ours), theirs));

    waf::Response back;
    ASSERT_TRUE(back.ParsePartialFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_FALSE(back.has_action());
    ASSERT_EQ(back.unknown_fields().field_count(), 1);
    const UnknownField& f = back.unknown_fields().field(0);
    EXPECT_EQ(f.number(), 3);
    ASSERT_EQ(f.type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(f.varint(), static_cast<std::uint64_t>(static_cast<std::int64_t>(action)));
    back.set_action(waf::ALLOW);
    msgmodsec::Response same = rec;
    same.Action = msgmodsec::ALLOW;
    ExpectSame(back, same);

    msgmodsec::Response decoded;
    const auto decodeErr = decoded.Unmarshal(Span(theirs));
    EXPECT_FALSE(decodeErr) << decodeErr.Text();
    EXPECT_EQ(static_cast<std::int32_t>(decoded.Action), action);
  }
}

}  // namespace
}  // namespace crosscheck
